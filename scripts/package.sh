#!/usr/bin/env bash
# Installs what is missing, builds the two programs and makes the Debian
# packages zentrelix and zentrelix-cli with cpack, in build/packages/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build_dir=${ZENTRELIX_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target zentrelix zentrelix-cli zentrelix_packaged_files
(cd "$build_dir" && cpack)
ls -1 "$build_dir"/packages/*.deb
