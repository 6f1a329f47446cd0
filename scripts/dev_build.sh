#!/usr/bin/env bash
# Developer build without installing: configures and builds the extension in
# BUILD_DIR (default build/dev) and prints the directory to put on PYTHONPATH.
#   PYTHONPATH=$(scripts/dev_build.sh) python -m pytest tests
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/dev}
shift || true
nb_dir=$(python3 -m nanobind --cmake_dir)
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -Dnanobind_DIR="$nb_dir" "$@" >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target _radozived >&2
echo "$build"
