#!/usr/bin/env bash
# All set-up, then the main job: a complete ENA analysis of the bundled sample
# data, written to OUT (default ./out) with its tables and plots.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh
out=${1:-$root/out}
python3 -m radozived demo --out "$out" --overwrite
