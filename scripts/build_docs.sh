#!/usr/bin/env bash
# The documentation site, offline, warnings as errors: docs/_build/html.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
python=${PYTHON:-python3}
export MPLBACKEND=Agg
# The pages document this tree's workflow package with the installed extension.
export PYTHONPATH="$root/python${PYTHONPATH:+:$PYTHONPATH}"
rm -rf docs/_build/html docs/_build/doctrees
"$python" -m sphinx -b html -W --keep-going -q -d docs/_build/doctrees docs docs/_build/html
# The worked examples in the guide are also run as doctests.
"$python" -m sphinx -b doctest -W --keep-going -q -d docs/_build/doctrees docs docs/_build/doctest
echo "docs: $root/docs/_build/html/index.html"
