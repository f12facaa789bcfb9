#!/usr/bin/env bash
# Builds the two Debian packages from an existing build with cpack (nothing
# is compiled again) and checks them as Debian's tools and a user would:
# contents, control fields, zentrelix-cli's dependencies free of Qt and X,
# the desktop entry, the AppStream metadata, lintian, the packaged programs'
# --version, and the manual page and completion against the options that
# zentrelix-cli --help names.
#
#   check_packages.sh BUILD_DIR OUT_DIR VERSION DEB_REVISION
set -uo pipefail

build=$1
out=$2
version=$3
revision=$4

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

for tool in cpack dpkg dpkg-deb dpkg-shlibdeps file lintian desktop-file-validate appstreamcli; do
  if ! command -v "$tool" >/dev/null; then
    echo "FAIL: $tool is missing (scripts/install-deps.sh installs it)"
    exit 1
  fi
done

rm -rf "$out"
mkdir -p "$out"
if ! (cd "$build" && cpack --config "$build/CPackConfig.cmake" -B "$out") >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi

arch=$(dpkg --print-architecture)
app="$out/zentrelix_${version}-${revision}_${arch}.deb"
cli="$out/zentrelix-cli_${version}-${revision}_${arch}.deb"
for deb in "$app" "$cli"; do
  [ -f "$deb" ] || { ls -l "$out"; echo "FAIL: no $deb"; exit 1; }
done

# --- contents --------------------------------------------------------------
contents() { dpkg-deb -c "$1" | awk '{print $NF}' | sed 's|^\./|/|'; }
for deb in "$app" "$cli"; do
  echo "== $(basename "$deb")"
  dpkg-deb -c "$deb"
done

expect_files() {
  local deb=$1
  shift
  local listing
  listing=$(contents "$deb")
  for path in "$@"; do
    if grep -qxF -- "$path" <<<"$listing"; then
      pass "$(basename "$deb") has $path"
    else
      fail "$(basename "$deb") lacks $path"
    fi
  done
  if grep -v '^/usr/' <<<"$listing" | grep -qv '^/$'; then
    fail "$(basename "$deb") installs outside /usr: $(grep -v '^/usr/' <<<"$listing" | tr '\n' ' ')"
  fi
}

icons=()
for size in 16 24 32 48 64 128 256; do
  icons+=("/usr/share/icons/hicolor/${size}x${size}/apps/zentrelix.png")
done
expect_files "$cli" \
  /usr/bin/zentrelix-cli \
  /usr/share/man/man1/zentrelix-cli.1.gz \
  /usr/share/bash-completion/completions/zentrelix-cli \
  /usr/lib/systemd/system/zentrelix-judge.service \
  /usr/share/doc/zentrelix-cli/copyright \
  /usr/share/doc/zentrelix-cli/changelog.Debian.gz
expect_files "$app" \
  /usr/bin/zentrelix \
  /usr/share/man/man1/zentrelix.1.gz \
  /usr/share/applications/zentrelix.desktop \
  /usr/share/icons/hicolor/scalable/apps/zentrelix.svg \
  "${icons[@]}" \
  /usr/share/doc/zentrelix/README.md \
  /usr/share/doc/zentrelix/CONTRIBUTING.md \
  /usr/share/doc/zentrelix/docs/window-idle.png \
  /usr/share/doc/zentrelix/docs/cli.md \
  /usr/share/doc/zentrelix/docs/settings.md \
  /usr/share/doc/zentrelix/docs/benchmarks.md \
  /usr/share/doc/zentrelix/docs/design.md \
  /usr/share/doc/zentrelix/copyright \
  /usr/share/doc/zentrelix/changelog.Debian.gz
if contents "$cli" | grep -q '/usr/bin/zentrelix$'; then fail "zentrelix-cli holds the window"; fi
if contents "$app" | grep -q '/usr/bin/zentrelix-cli$'; then fail "zentrelix holds the command line"; fi

# --- control fields --------------------------------------------------------
for deb in "$app" "$cli"; do
  echo "== dpkg-deb -I $(basename "$deb")"
  dpkg-deb -I "$deb"
done

field() { dpkg-deb -f "$1" "$2"; }
check_field() {
  local deb=$1 name=$2 want=$3 got
  got=$(field "$deb" "$name")
  if [ "$got" = "$want" ]; then
    pass "$(basename "$deb") $name: $got"
  else
    fail "$(basename "$deb") $name is '$got', not '$want'"
  fi
}
for deb in "$app" "$cli"; do
  check_field "$deb" Version "$version-$revision"
  check_field "$deb" Architecture "$arch"
  check_field "$deb" Section net
  maintainer=$(field "$deb" Maintainer)
  [[ $maintainer =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "$(basename "$deb") Maintainer '$maintainer'"
  description=$(field "$deb" Description)
  [ "$(wc -l <<<"$description")" -ge 3 ] || fail "$(basename "$deb") has no long description"
done
check_field "$app" Package zentrelix
check_field "$cli" Package zentrelix-cli

cli_depends=$(field "$cli" Depends)
app_depends=$(field "$app" Depends)
echo "zentrelix-cli Depends: $cli_depends"
echo "zentrelix Depends: $app_depends"
grep -q 'libc6' <<<"$cli_depends" || fail "zentrelix-cli Depends lacks libc6: computed from the binary?"
# A server without a display must be able to install it.
if grep -qiE 'qt|x11|libx|xcb|xkb|wayland|libgl|libegl|opengl|fontconfig|freetype' <<<"$cli_depends"; then
  fail "zentrelix-cli depends on a Qt or X library: $cli_depends"
else
  pass "zentrelix-cli depends on no Qt or X library"
fi
for lib in libqt6core6 libqt6gui6 libqt6widgets6; do
  grep -q "$lib" <<<"$app_depends" || fail "zentrelix Depends lacks $lib"
done

# --- the packaged files ----------------------------------------------------
tree="$out/tree"
mkdir -p "$tree"
dpkg-deb -x "$app" "$tree"
dpkg-deb -x "$cli" "$tree"

# The judge server's unit starts the packaged program and is installed
# only: no maintainer script of the package enables or starts it.
unit="$tree/usr/lib/systemd/system/zentrelix-judge.service"
grep -qx 'ExecStart=/usr/bin/zentrelix-cli judge --listen 127.0.0.1:8080' "$unit" ||
  fail "zentrelix-judge.service does not start /usr/bin/zentrelix-cli judge on 127.0.0.1:8080"
grep -qx 'DynamicUser=yes' "$unit" || fail "zentrelix-judge.service runs as a fixed user"
control="$out/control-cli"
rm -rf "$control"
dpkg-deb -e "$cli" "$control"
if grep -qsE 'systemctl|deb-systemd' "$control"/postinst "$control"/preinst; then
  fail "zentrelix-cli's maintainer scripts enable or start a unit"
else
  pass "zentrelix-judge.service is installed, not enabled"
fi
if command -v systemd-analyze >/dev/null; then
  # The unit's program is checked where the package puts it, in the tree.
  sed "s|^ExecStart=/usr/bin/|ExecStart=$tree/usr/bin/|" "$unit" >"$out/zentrelix-judge.service"
  if systemd-analyze verify --man=no "$out/zentrelix-judge.service"; then
    pass "systemd-analyze verify zentrelix-judge.service"
  else
    fail "systemd-analyze verify zentrelix-judge.service"
  fi
fi

if desktop-file-validate "$tree/usr/share/applications/zentrelix.desktop"; then
  pass "desktop-file-validate"
else
  fail "desktop-file-validate"
fi
metainfo=("$tree"/usr/share/metainfo/*.metainfo.xml)
if [ ! -f "${metainfo[0]}" ]; then
  fail "zentrelix has no metainfo file"
elif appstreamcli validate --no-net "${metainfo[0]}" && appstreamcli validate-tree --no-net "$tree"; then
  pass "appstreamcli validate"
else
  fail "appstreamcli validate"
fi
grep -q '<launchable type="desktop-id">zentrelix.desktop</launchable>' "${metainfo[0]}" ||
  fail "the metainfo does not name zentrelix.desktop"

# The stripped programs of the packages still run, without a display.
got=$(env -i PATH=/usr/bin:/bin "$tree/usr/bin/zentrelix-cli" --version)
[ "$got" = "zentrelix-cli $version" ] || fail "packaged zentrelix-cli --version says '$got'"
got=$(env -i PATH=/usr/bin:/bin "$tree/usr/bin/zentrelix" --version)
[ "$got" = "zentrelix $version" ] || fail "packaged zentrelix --version says '$got'"

# Every option and mode zentrelix-cli names in its usage is in its manual
# page and its completion.
usage=$("$tree/usr/bin/zentrelix-cli" --help)
manual=$(zcat "$tree/usr/share/man/man1/zentrelix-cli.1.gz")
completion=$(cat "$tree/usr/share/bash-completion/completions/zentrelix-cli")
options=$(grep -oE '^ +-(-[a-z-]+|[A-Za-z])' <<<"$usage" | tr -d ' ' | sort -u)
[ -n "$options" ] || fail "no options found in zentrelix-cli --help"
for option in $options; do
  roff=${option//-/\\-}
  grep -qF -- "$roff" <<<"$manual" || fail "zentrelix-cli(1) does not describe $option"
  grep -qE -- "(^|[ '])$option([ ']|$)" <<<"$completion" || fail "the completion lacks $option"
done
modes=$(grep -oE '\-m [a-z0-9|]+' <<<"$usage" | head -1 | cut -d' ' -f2 | tr '|' ' ')
[ -n "$modes" ] || fail "no modes found in zentrelix-cli --help"
for mode in $modes; do
  grep -qw -- "$mode" <<<"$manual" || fail "zentrelix-cli(1) does not name the mode $mode"
  grep -qE -- "modes='[^']*\\b$mode\\b" <<<"$completion" || fail "the completion lacks the mode $mode"
done
window_manual=$(zcat "$tree/usr/share/man/man1/zentrelix.1.gz")
for option in --help --version; do
  grep -qF -- "${option//-/\\-}" <<<"$window_manual" || fail "zentrelix(1) does not describe $option"
done
pass "manual pages and completion cover $(wc -w <<<"$options") options and $(wc -w <<<"$modes") modes"

# --- lintian ---------------------------------------------------------------
echo "== lintian"
lintian_out=$(lintian --fail-on error --display-info "$app" "$cli" 2>&1)
lintian_status=$?
grep -v 'running with root privileges' <<<"$lintian_out"
if [ "$lintian_status" -eq 0 ]; then
  pass "lintian: no errors"
else
  fail "lintian reports errors (status $lintian_status)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all package checks passed"
