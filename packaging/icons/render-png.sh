#!/usr/bin/env bash
# Renders the PNG sizes of the icon from zentrelix.svg. The PNGs are kept in
# the repository so that a build needs no SVG renderer; run this after
# changing the SVG (needs rsvg-convert from librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" zentrelix.svg -o "zentrelix-$size.png"
done
