#!/usr/bin/env bash
# All set-up, then the whole test suite: the installed extension, then the
# same suite against a sanitizer build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh
echo "== test suite (installed extension)"
(cd "$root" && python3 -m pytest -q -p no:cacheprovider tests)
echo "== test suite (AddressSanitizer + UndefinedBehaviorSanitizer build)"
bash scripts/sanitize.sh
bash scripts/sanitize.sh --fuzz
