#!/usr/bin/env bash
# Fetches the freely licensed country and AS databases from the npm
# registry into the user's data folder (or the folder given), where both
# front ends look for them. Idempotent: present files are kept unless
# --refresh is given.
#
#   country  geo-whois-asn-country.mmdb  @ip-location-db/geo-whois-asn-country-mmdb
#            data by the NRO, CC BY 4.0
#   AS       ip-location-db-asn.mmdb     made here from @ip-location-db/asn
#            data by Route Views, the NRO and DB-IP, CC BY 4.0
#
# Each package's licence files are checked before its data is used and are
# kept beside the database.
set -euo pipefail

refresh=0
if [ "${1:-}" = "--refresh" ]; then refresh=1; shift; fi
dest=${1:-${XDG_DATA_HOME:-$HOME/.local/share}/zentrelix}
here=$(cd "$(dirname "$0")" && pwd)
country=geo-whois-asn-country.mmdb
asn=ip-location-db-asn.mmdb

if [ "$refresh" -eq 0 ] && [ -s "$dest/$country" ] && [ -s "$dest/$asn" ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
need=()
command -v npm >/dev/null 2>&1 || need+=(npm)
perl -MMaxMind::DB::Writer::Tree -e 1 2>/dev/null || need+=(libmaxmind-db-writer-perl)
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
npm pack --silent --cache "$work/npm-cache" \
  @ip-location-db/geo-whois-asn-country-mmdb @ip-location-db/asn >/dev/null
mkdir country asn
tar -xzf ip-location-db-geo-whois-asn-country-mmdb-*.tgz -C country
tar -xzf ip-location-db-asn-*.tgz -C asn

# Use the data only under the licence its own files grant.
attribution() {
  local file=$1
  if ! grep -q "Creative Commons Attribution 4.0" "$file" 2>/dev/null; then
    echo "fetch-geodb: $file does not grant CC BY 4.0; nothing installed" >&2
    exit 1
  fi
}
attribution country/package/NRO_LICENSE
attribution asn/package/ROUTEVIEWS-LICENSE
attribution asn/package/DBIP-LICENSE
attribution asn/package/NRO_LICENSE

perl "$here/asn-csv-to-mmdb.pl" "asn/$asn" asn/package/asn-ipv4.csv asn/package/asn-ipv6.csv

mkdir -p "$dest"
{
  echo "geo-whois-asn-country.mmdb: @ip-location-db/geo-whois-asn-country-mmdb"
  echo "version $(sed -n 's/.*"version": "\(.*\)".*/\1/p' country/package/package.json)"
  cat country/package/NRO_LICENSE
  echo
} > "$dest/$country.LICENSE"
{
  echo "ip-location-db-asn.mmdb: made from @ip-location-db/asn"
  echo "version $(sed -n 's/.*"version": "\(.*\)".*/\1/p' asn/package/package.json)"
  for f in ROUTEVIEWS-LICENSE NRO_LICENSE DBIP-LICENSE MODIFICATIONS; do
    cat "asn/package/$f"
    echo
  done
} > "$dest/$asn.LICENSE"
# Replaced whole: a run that opens a database meanwhile reads the old one.
cp country/package/$country "$dest/.$country.new"
mv -f "$dest/.$country.new" "$dest/$country"
cp "asn/$asn" "$dest/.$asn.new"
mv -f "$dest/.$asn.new" "$dest/$asn"
echo "fetch-geodb: $dest/$country and $dest/$asn" >&2
