#!/usr/bin/env bash
# Cross build and test for another architecture, run under qemu user emulation:
#
#   scripts/cross.sh ARCH [build|test|package]...   (default: build test)
#
# ARCH is arm64 or mips64el. Installs what is missing (scripts/deps.sh cross),
# builds into build/cross-ARCH (service, updater, sample components, tests)
# and runs the unit and integration tests. `package` makes the .deb and .rpm
# into build/cross-ARCH/packages. docs/platforms.md describes the setup.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:-}
shift || true
steps=("$@")
((${#steps[@]})) || steps=(build test)

# ELF e_machine of each target (byte 18 of the header), for the binfmt entry.
case "$arch" in
  arm64) triple=aarch64-linux-gnu qemu=qemu-aarch64 machine='\xb7\x00' ;;
  mips64el) triple=mips64el-linux-gnuabi64 qemu=qemu-mips64el machine='\x08\x00' ;;
  *) echo "usage: $0 arm64|mips64el [build|test|package]..." >&2; exit 2 ;;
esac
dir=build/cross-$arch
jobs=${JOBS:-$(nproc)}

# Tests left out under emulation, with the reason printed beside the results
# (and the packaging test, which installs the host's packages).
# The browser and X11 tests drive host-side GUI tooling (Chromium with node,
# Xvfb with xdotool) that the cross setup does not install. updater.download
# and updater.mainwindow start programs with QProcess, whose first step,
# clone(CLONE_PIDFD), qemu-user 7.2 refuses with EINVAL (real kernels have it
# since 5.2); Qt then keeps -1 as the child's pid, and a QProcess destroyed
# while it believes the child runs calls kill(-1, SIGKILL).
skip_regex='^packaging$|^browser\.|^updater\.end_to_end$|^updater\.download$|^updater\.mainwindow$|^updater\.minisign$|^updater\.tls$|^kit\.out_of_tree$'
skip_note="skipped under emulation: browser.* (headless Chromium driven by node), \
updater.end_to_end (X11: Xvfb and xdotool), updater.download, updater.mainwindow, \
updater.minisign and updater.tls (QProcess needs clone(CLONE_PIDFD), which qemu-user 7.2 \
does not emulate), kit.out_of_tree (builds the examples with this machine's compiler); \
and, with VL_UNDER_EMULATION=1, the cases that need posix_spawn to report a failed exec \
(qemu-user runs the child as a plain fork, so the failure comes back as exit status 127)"
# qemu-mips64el 7.2 attaches at most two shared-memory segments per process
# (the third shmat fails with ENOMEM; qemu-aarch64 has no such limit). The
# process-kit tests hold both sides of a call, four attachments, in one
# process; a real component holds two.
if [ "$arch" = mips64el ]; then
  skip_regex+='|^VLProcTest\.'
  skip_note+="; on mips64el, VLProcTest.* (qemu-mips64el 7.2 attaches at most two shared-memory \
segments per process, these tests need four)"
fi

configure() {
  scripts/deps.sh cross "$arch"
  local sysroot=""
  [ -f "build/sysroot-$arch/.complete" ] && ! dpkg-query -W -f='${Status}' "libcjson-dev:$arch" 2>/dev/null |
    grep -q 'install ok installed' && sysroot=$PWD/build/sysroot-$arch
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$triple.cmake" -DVL_CROSS_SYSROOT="$sysroot" "$@"
}

# The kernel runs a target binary that a test starts (the service started by a
# Python test, a process component started by the service) only through a
# binfmt_misc entry. Linux 6.7 and later give each user namespace a
# binfmt_misc of its own: the entry is made there, for this run only, and the
# host's registrations are left as they are. Elsewhere a host-wide entry (the
# qemu-user-binfmt package) does the same. The tests run in a PID namespace of
# their own, so that a stray kill(-1) under emulation reaches only them.
run_ctest() {
  local sysroot
  sysroot=$(sed -n 's/^VL_CROSS_SYSROOT:PATH=//p' "$dir/CMakeCache.txt")
  local entry=":vl-$arch:M::\\x7fELF\\x02\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00$machine"
  entry+=":\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff"
  entry+=":/usr/bin/$qemu:P"  # P: the program sees its own argv[0]
  local ctest_cmd="cd '$dir' && ctest --output-on-failure -j $jobs --timeout 600 -E '$skip_regex' ${CTEST_ARGS:-}"
  echo "$skip_note"
  export QEMU_LD_PREFIX=${sysroot:-/}
  export VL_UNDER_EMULATION=1
  if unshare --user --map-root-user --mount \
      sh -c 'mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc' 2>/dev/null; then
    unshare --user --map-root-user --mount --pid --fork --mount-proc bash -c "
      set -e
      mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
      printf '%s' '$entry' >/proc/sys/fs/binfmt_misc/register
      $ctest_cmd"
  elif grep -qs enabled "/proc/sys/fs/binfmt_misc/$qemu"; then
    bash -c "$ctest_cmd"
  else
    echo "cannot run $arch programs started by other programs: needs Linux 6.7 or later" \
      "(binfmt_misc in a user namespace) or the qemu-user-binfmt package" >&2
    return 1
  fi
  echo "$skip_note"
}

for step in "${steps[@]}"; do
  case "$step" in
    build)
      configure -DVL_KIT_SUBDIR=
      cmake --build "$dir" -j "$jobs"
      ;;
    test) run_ctest ;;
    package)
      configure -DVL_KIT_SUBDIR=usr/
      cmake --build "$dir" -j "$jobs"
      (cd "$dir" && cpack -B "$PWD/packages")
      ;;
    *) echo "unknown step: $step" >&2; exit 2 ;;
  esac
done
