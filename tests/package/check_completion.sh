#!/usr/bin/env bash
# The bash completion of zentrelix-cli, loaded into a plain bash (without the
# bash-completion package) and asked as a user's Tab would ask it.
#
#   check_completion.sh COMPLETION_FILE
set -uo pipefail
# shellcheck source=/dev/null
source "$1"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir results reports
touch list.txt 'my list.txt' z.ini

failures=0
# expect "WANT" WORD... : the completions of the last word, sorted, joined by |.
expect() {
  local want=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _zentrelix_cli
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | paste -sd'|')
  if [ "$got" = "$want" ]; then
    echo "ok: [$*] -> $got"
  else
    echo "FAIL: [$*] -> '$got', expected '$want'"
    failures=$((failures + 1))
  fi
}

expect 'all|http|socks4|socks45|socks5' zentrelix-cli -m ''
expect 'socks4|socks45|socks5' zentrelix-cli -q -m so
expect '--|--all|--asn-db|--ca-file|--country|--db|--format|--geo-db|--help|--insecure|--integrity|--judge|--no-db|--not-country|--parse|--parse=extended|--retry-dead-hosts|--shard|--sort|--source|--sources-file|--unique-exit|--version' zentrelix-cli --
expect '--version' zentrelix-cli --v
expect '--|--all|--asn-db|--ca-file|--country|--db|--format|--geo-db|--help|--insecure|--integrity|--judge|--no-db|--not-country|--parse|--parse=extended|--retry-dead-hosts|--shard|--sort|--source|--sources-file|--unique-exit|--version|-T|-a|-h|-k|-m|-o|-q|-s|-t|-u' zentrelix-cli -t 5 -
expect 'csv|json|text' zentrelix-cli --format ''
expect 'latency' zentrelix-cli --sort l
expect '' zentrelix-cli --judge ''
expect 'reports|results' zentrelix-cli -o re
expect 'z.ini' zentrelix-cli -s z
expect 'z.ini' zentrelix-cli --ca-file z
expect 'z.ini' zentrelix-cli --sources-file z
expect '' zentrelix-cli --source ''
expect '' zentrelix-cli -t ''
expect '' zentrelix-cli -u ''
expect 'my list.txt' zentrelix-cli -q m
expect 'list.txt' zentrelix-cli l
# After -- every word is a file, even one that looks like an option.
expect '' zentrelix-cli -- --v
expect 'list.txt' zentrelix-cli -- l
# The judge server: the subcommand as the first word, then its own options.
expect 'judge' zentrelix-cli j
expect '--help|--listen|--max-connections' zentrelix-cli judge --
expect '--max-connections' zentrelix-cli judge --listen 127.0.0.1:8080 --m
expect '' zentrelix-cli judge --listen ''
expect '' zentrelix-cli judge --max-connections ''
# The runs of the store.
expect 'reports|results|runs' zentrelix-cli r
expect 'show' zentrelix-cli runs ''
expect '--all|--db|--format|--help' zentrelix-cli runs show 3 --
expect 'csv|json|text' zentrelix-cli runs show 3 --format ''
expect '' zentrelix-cli runs show ''
expect '' zentrelix-cli -q j

if complete -p zentrelix-cli | grep -q -- '-F _zentrelix_cli'; then
  echo "ok: registered for zentrelix-cli"
else
  echo "FAIL: not registered for zentrelix-cli"
  failures=$((failures + 1))
fi
if [ "$failures" -ne 0 ]; then
  echo "$failures completion check(s) failed"
  exit 1
fi
echo "all completion checks passed"
