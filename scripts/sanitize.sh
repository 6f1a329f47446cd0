#!/usr/bin/env bash
# Builds the extension with AddressSanitizer + UndefinedBehaviorSanitizer into
# build/asan and runs the whole pytest suite against it. Any invalid memory
# access or undefined behaviour aborts the run with a report.
#   bash scripts/sanitize.sh [pytest args]   the test suite
#   bash scripts/sanitize.sh --fuzz [args]   scripts/native_fuzz.py instead: empty
#                                            shapes and seeded random arguments
#                                            for every function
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
if [ "${1:-}" = "--fuzz" ]; then
  shift
  command=(python3 "$root/scripts/native_fuzz.py" "$@")
else
  command=(python3 -m pytest -q -p no:cacheprovider tests "$@")
fi
# The interpreter itself is not instrumented: the runtimes are preloaded, and
# leak checking is off because CPython keeps interned objects until exit.
# Allocations above 4 GiB fail (MemoryError) instead of exhausting a shared
# machine when an argument asks for a huge result.
LD_PRELOAD="$asan_lib $ubsan_lib" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1:allocator_may_return_null=1:max_allocation_size_mb=4096 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
PYTHONPATH="$build:$root/python${PYTHONPATH:+:$PYTHONPATH}" \
  "${command[@]}"
