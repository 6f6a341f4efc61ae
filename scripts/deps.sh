#!/usr/bin/env bash
# The one list of what building, running and testing need, all from Debian's
# packages (plus the npm packages pinned by tests/browser/package-lock.json).
# Installs only what is missing; safe to run again.
#
#   scripts/deps.sh build   compilers and libraries for `make run`
#   scripts/deps.sh test    build + everything the test suite drives
#   scripts/deps.sh bench   test + load generators and peers for bench/
set -euo pipefail

BUILD_PKGS=(build-essential cmake ninja-build pkg-config libcjson-dev libinih-dev qtbase5-dev qtbase5-dev-tools
            libsodium-dev libssl-dev)
TEST_PKGS=(clang libclang-rt-14-dev libgtest-dev libgmock-dev googletest curl python3 python3-websockets
           util-linux procps psmisc chromium xvfb xauth xdotool x11-apps imagemagick fonts-dejavu-core
           fonts-droid-fallback strace node-typescript minisign openssl)
BENCH_PKGS=(wrk hyperfine nginx-light libbenchmark-dev)

want=("${BUILD_PKGS[@]}")
case "${1:-build}" in
  build) ;;
  test) want+=("${TEST_PKGS[@]}") ;;
  bench) want+=("${TEST_PKGS[@]}" "${BENCH_PKGS[@]}") ;;
  *) echo "usage: $0 [build|test|bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js may come with its own npm (then Debian's npm package conflicts with it).
if [ "${1:-build}" != build ]; then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser tests drive Debian's chromium through playwright-core from npm.
# Again whenever the lock file changed since the last install.
if [ "${1:-build}" != build ] && [ -f tests/browser/package.json ] &&
   { [ ! -d tests/browser/node_modules ] ||
     [ tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; }; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
