#!/usr/bin/env bash
# One-time set-up, safe to repeat: Debian packages, pinned Python packages, and
# the extension built and installed from this checkout. Prints nothing when
# everything is already in place.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
python=${PYTHON:-python3}

need_apt=()
for pkg in libarmadillo-dev libopenblas-dev cmake g++ chromium chromium-driver; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt+=("$pkg")
done
if [ ${#need_apt[@]} -gt 0 ]; then
  echo "bootstrap: installing Debian packages: ${need_apt[*]}" >&2
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

if ! "$python" scripts/pins_ok.py requirements.txt; then
  echo "bootstrap: installing pinned Python packages" >&2
  "$python" -m pip install -q -r requirements.txt
fi

# Rebuild only when a source file changed since the last install.
stamp_dir="$root/build"
stamp="$stamp_dir/installed.sha"
current=$(cat pyproject.toml CMakeLists.txt $(git ls-files -co --exclude-standard include src bindings python 2>/dev/null || find include src bindings python -type f) 2>/dev/null | sha256sum | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$current" ] || ! (cd / && "$python" -c "import _radozived" 2>/dev/null); then
  echo "bootstrap: building and installing the extension" >&2
  "$python" -m pip install -q --no-build-isolation "$root"
  mkdir -p "$stamp_dir"
  echo "$current" > "$stamp"
fi
