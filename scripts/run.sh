#!/usr/bin/env bash
# Installs what is missing, builds the program and starts the window.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# The free country and AS databases; the program runs without them, so a
# failed fetch (no network) only warns.
if [ -z "${ZENTRELIX_NO_GEODB:-}" ]; then
  ./scripts/fetch-geodb.sh || echo "run.sh: no country and AS databases fetched; runs go on without them" >&2
fi
build_dir=${ZENTRELIX_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target zentrelix
exec "$build_dir/src/app/zentrelix" "$@"
