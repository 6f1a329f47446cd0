#!/usr/bin/env bash
# Builds the extension with AddressSanitizer + UndefinedBehaviorSanitizer into
# build/asan and runs the whole pytest suite against it. Any invalid memory
# access or undefined behaviour aborts the run with a report.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build="$root/build/asan"
nb_dir=$(python3 -m nanobind --cmake_dir)
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=ON \
    -Dnanobind_DIR="$nb_dir" >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target _radozived >/dev/null
asan_lib=$(g++ -print-file-name=libasan.so)
ubsan_lib=$(g++ -print-file-name=libubsan.so)
# The interpreter itself is not instrumented: the runtimes are preloaded, and
# leak checking is off because CPython keeps interned objects until exit.
LD_PRELOAD="$asan_lib $ubsan_lib" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
PYTHONPATH="$build:$root/python${PYTHONPATH:+:$PYTHONPATH}" \
  python3 -m pytest -q -p no:cacheprovider tests "$@"
