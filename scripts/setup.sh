#!/usr/bin/env bash
# Installs every Debian package the build and the tests need (on macOS: the
# Homebrew formulae of scripts/packages-brew.txt). Idempotent: does nothing
# when everything is already installed.
set -euo pipefail
if [ "$(uname -s)" = Darwin ]; then
  command -v brew >/dev/null 2>&1 || { echo "setup: Homebrew is needed: https://brew.sh" >&2; exit 1; }
  list="$(dirname "$0")/packages-brew.txt"
  installed=$(brew list --formula -1)
  missing=()
  while read -r f; do
    case $f in ''|'#'*) continue ;; esac
    grep -qxF "$f" <<<"$installed" || missing+=("$f")
  done <"$list"
  if [ ${#missing[@]} -gt 0 ]; then
    HOMEBREW_NO_AUTO_UPDATE=${HOMEBREW_NO_AUTO_UPDATE:-1} brew install "${missing[@]}"
  fi
  exit 0
fi
PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config g++ clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libboost-dev libyaml-cpp-dev
  libsqlite3-dev zlib1g-dev libfmt-dev libsecret-1-dev libqrencode-dev libprotobuf-dev protobuf-compiler
  at-spi2-core libatspi2.0-dev libpng-dev libx11-dev xvfb xterm twm
  python3 file procps iproute2 util-linux coreutils findutils dbus-daemon
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node and npm run the ACP test agent; a node that came from elsewhere (with
# its own npm) is kept.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
