#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12 or 13, then prepares .venv.
# Idempotent: packages already present are not installed again.
set -euo pipefail
cd "$(dirname "$0")/.."

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
case "$codename" in
  bookworm) boost=libboost1.81-dev ;;
  trixie) boost=libboost1.83-dev ;;
  *) boost=libboost-dev ;;
esac
packages=(g++ cmake ninja-build pkg-config ccache ca-certificates "$boost" libssl-dev nlohmann-json3-dev
          libarchive-dev libexpat1-dev zlib1g-dev libgtest-dev python3 python3-venv python3-dev
          wrk)  # wrk: the limit of bench/control_plane.py
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

python=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$python" -m venv .venv
fi
stamp=.venv/.requirements-stamp
if [ ! -f "$stamp" ] || [ requirements-test.txt -nt "$stamp" ]; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-test.txt
  touch "$stamp"
fi
