#!/usr/bin/env bash
# The one list of what building, running and testing need, all from Debian's
# packages (plus the npm packages pinned by tests/browser/package-lock.json).
# Installs only what is missing; safe to run again.
#
#   scripts/deps.sh build   compilers and libraries for `make run`
#   scripts/deps.sh test    build + everything the test suite drives
#   scripts/deps.sh bench   test + load generators and peers for bench/
#   scripts/deps.sh cross ARCH
#                           cross compiler, qemu and the target's libraries for
#                           `make cross ARCH=arm64|mips64el` (docs/platforms.md)
#   scripts/deps.sh package lintian and rpm for the packaging test
set -euo pipefail

BUILD_PKGS=(build-essential cmake ninja-build pkg-config libcjson-dev libinih-dev qtbase5-dev qtbase5-dev-tools
            libsodium-dev libssl-dev)
TEST_PKGS=(clang libclang-rt-14-dev clang-format clang-tidy libgtest-dev libgmock-dev googletest curl python3 python3-websockets
           util-linux procps psmisc chromium xvfb xauth xdotool x11-apps imagemagick fonts-dejavu-core
           fonts-droid-fallback strace node-typescript minisign openssl)
BENCH_PKGS=(wrk hyperfine nginx-light libbenchmark-dev)
PACKAGE_PKGS=(lintian rpm file systemd)
# The service's readiness notification (sd_notify).
BUILD_PKGS+=(libsystemd-dev)
# Cross builds: the host's compilers, moc/uic and test clients, the target's
# libraries (as <pkg>:<arch>) and qemu to run the results.
CROSS_HOST_PKGS=(cmake ninja-build pkg-config qtbase5-dev-tools qemu-user curl python3
                 python3-websockets util-linux procps psmisc minisign openssl)
CROSS_TARGET_PKGS=(libc6-dev libstdc++-12-dev libcjson-dev libinih-dev libsodium-dev libssl-dev
                   qtbase5-dev libgtest-dev libgmock-dev libsystemd-dev)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# The target's libraries unpacked into a folder of their own, for an
# architecture whose multiarch packages cannot be installed beside the native
# ones (Multi-Arch: same packages must have one version on every architecture,
# and the target's archive may lag the host's security updates). apt resolves
# and downloads them as if the target were the only architecture and nothing
# were installed; dpkg-deb unpacks them. Nothing of the host's is changed.
make_sysroot() {
  local arch=$1 triple=$2 dir
  dir=$(realpath -m "$3")  # apt takes relative folders as below its own
  shift 3
  local stamp="$arch $*"
  if [ -f "$dir/.complete" ] && [ "$(cat "$dir/.complete")" = "$stamp" ]; then return; fi
  echo "unpacking the $arch libraries into $dir (not co-installable as multiarch packages)"
  rm -rf "$dir"
  mkdir -p "$dir/.apt/archives/partial"
  : >"$dir/.apt/status"
  apt-get -q -y --download-only --no-install-recommends \
    -o Debug::NoLocking=1 -o APT::Architecture="$arch" -o APT::Architectures::="$arch" \
    -o Dir::State::status="$dir/.apt/status" -o Dir::Cache::archives="$dir/.apt/archives" \
    -o Dir::Cache::pkgcache="" -o Dir::Cache::srcpkgcache="" \
    install "$@" >"$dir/.apt/log" || { cat "$dir/.apt/log" >&2; return 1; }
  for deb in "$dir"/.apt/archives/*.deb; do dpkg-deb -x "$deb" "$dir"; done
  # Absolute links point into the host; make them point within the folder.
  find "$dir" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$dir$(readlink "$link")")" "$link"
  done
  # moc, uic and rcc run on the host; the cross compiler's own C++ library and
  # runtime stay where crossbuild-essential put them.
  for tool in moc uic rcc; do ln -sfn "/usr/lib/qt5/bin/$tool" "$dir/usr/lib/qt5/bin/$tool"; done
  ln -sfn "/usr/$triple" "$dir/usr/$triple"
  rm -rf "$dir/.apt/archives"
  echo "$stamp" >"$dir/.complete"
}

cross() {
  local arch=$1 triple
  case "$arch" in
    arm64) triple=aarch64-linux-gnu ;;
    mips64el) triple=mips64el-linux-gnuabi64 ;;
    *) echo "usage: $0 cross arm64|mips64el" >&2; exit 2 ;;
  esac
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $sudo dpkg --add-architecture "$arch"
    $sudo apt-get update -qq
  fi
  local host=("${CROSS_HOST_PKGS[@]}" "crossbuild-essential-$arch") target=() p
  for p in "${CROSS_TARGET_PKGS[@]}"; do target+=("$p:$arch"); done
  local missing=()
  for p in "${host[@]}" "${target[@]}"; do installed "$p" || missing+=("$p"); done
  ((${#missing[@]})) || return 0
  # Multiarch when apt can install the target's packages without removing or
  # downgrading any of the host's (upgrades to the same security update are
  # fine); otherwise the host's part as packages and the target's unpacked.
  local sim
  sim=$(apt-get -s install --no-install-recommends "${missing[@]}" 2>&1) || sim="E: $sim"
  if grep -qE '^(E:|Remv )' <<<"$sim"; then
    missing=()
    for p in "${host[@]}"; do installed "$p" || missing+=("$p"); done
    if ((${#missing[@]})); then
      echo "installing: ${missing[*]}"
      $sudo apt-get update -qq
      $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
    make_sysroot "$arch" "$triple" "build/sysroot-$arch" "${CROSS_TARGET_PKGS[@]}"
    return 0
  fi
  echo "installing: ${missing[*]}"
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

case "${1:-build}" in
  cross) cross "${2:-}"; exit 0 ;;
esac

want=("${BUILD_PKGS[@]}")
case "${1:-build}" in
  build) ;;
  test) want+=("${TEST_PKGS[@]}") ;;
  bench) want+=("${TEST_PKGS[@]}" "${BENCH_PKGS[@]}") ;;
  package) want+=("${PACKAGE_PKGS[@]}") ;;
  *) echo "usage: $0 [build|test|bench|package|cross ARCH]" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  installed "$p" || missing+=("$p")
done
# Node.js may come with its own npm (then Debian's npm package conflicts with it).
if [ "${1:-build}" = test ] || [ "${1:-build}" = bench ]; then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser tests drive Debian's chromium through playwright-core from npm.
# Again whenever the lock file changed since the last install.
if { [ "${1:-build}" = test ] || [ "${1:-build}" = bench ]; } && [ -f tests/browser/package.json ] &&
   { [ ! -d tests/browser/node_modules ] ||
     [ tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; }; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
