#!/usr/bin/env bash
# Packaging test: builds the .deb and .rpm packages from SOURCE_DIR, checks
# them (lintian, dpkg-deb -I, rpm -qpi, file lists), installs the .deb files
# with apt, starts the installed service and asks it for /api/hello, then
# purges the packages and checks that nothing is left.
#
#   packaging/test_packages.sh SOURCE_DIR WORK_DIR
#
# It installs packages system-wide, so it runs only when VL_PACKAGE_TEST=1
# (CI sets it); otherwise it exits 77, which ctest reports as skipped.
set -euo pipefail

if [ "${VL_PACKAGE_TEST:-}" != 1 ]; then
  echo "skipped: installs packages system-wide; set VL_PACKAGE_TEST=1 to run it (as root)"
  exit 77
fi
src=$(realpath "$1")
work=$(realpath -m "$2")
pkgs=(componentservice componentservice-samples componentservice-dev)
apt_opts=(-y -qq -o DPkg::Lock::Timeout=600)
export DEBIAN_FRONTEND=noninteractive
fail() { echo "FAIL: $*" >&2; exit 1; }

for p in "${pkgs[@]}"; do
  ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed ||
    fail "$p is installed on this machine already; the test would replace it"
done
sudo_was_installed=0
dpkg-query -W -f='${Status}' sudo 2>/dev/null | grep -q 'install ok installed' && sudo_was_installed=1

tmp=$(mktemp -d)
svc_pid=""
cleanup() {
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null
  for p in "${pkgs[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv 'not-installed'; then
      apt-get purge "${apt_opts[@]}" "$p" >/dev/null 2>&1 || true
    fi
  done
  if [ "$sudo_was_installed" = 0 ] && dpkg-query -W -f='${Status}' sudo 2>/dev/null | grep -q installed; then
    apt-get purge "${apt_opts[@]}" sudo >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# ---- Build -------------------------------------------------------------------
echo "== building packages in $work"
rm -rf "$work/packages"
cmake -S "$src" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_TESTS=OFF >/dev/null
cmake --build "$work" >/dev/null
(cd "$work" && cpack >/dev/null)
arch=$(dpkg --print-architecture)
rpm_arch=$(uname -m)
shopt -s nullglob
debs=("$work"/packages/*.deb)
rpms=("$work"/packages/*.rpm)
((${#debs[@]} == 3)) || fail "expected 3 .deb files, got: ${debs[*]}"
((${#rpms[@]} == 3)) || fail "expected 3 .rpm files, got: ${rpms[*]}"

# ---- Static checks -------------------------------------------------------------
for deb in "${debs[@]}"; do
  echo "== $(basename "$deb")"
  dpkg-deb -f "$deb"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: architecture is not $arch"
  case "$(dpkg-deb -f "$deb" Maintainer)" in *localhost* | "") fail "$deb: no real maintainer" ;; esac
  # Every ELF file stripped of its symbol table.
  dpkg-deb -x "$deb" "$tmp/x"
  while IFS= read -r -d '' f; do
    if file -b "$f" | grep -q '^ELF'; then
      file -b "$f" | grep -q 'not stripped' && fail "$deb: $f is not stripped"
    fi
  done < <(find "$tmp/x" -type f -print0)
  rm -rf "$tmp/x"
done
lintian --fail-on error,warning --display-info "${debs[@]}"

for rpm in "${rpms[@]}"; do
  echo "== $(basename "$rpm")"
  rpm -qpi "$rpm" 2>/dev/null
  [ "$(rpm -qp --qf '%{ARCH}' "$rpm" 2>/dev/null)" = "$rpm_arch" ] || fail "$rpm: architecture is not $rpm_arch"
done

main_deb=$(printf '%s\n' "${debs[@]}" | grep '/componentservice_')
main_rpm=$(printf '%s\n' "${rpms[@]}" | grep '/componentservice-1')
for list in "$(dpkg-deb -c "$main_deb")" "$(rpm -qpl "$main_rpm" 2>/dev/null)"; do
  grep -q 'usr/lib/componentservice/componentservice$' <<<"$list" || fail "service missing"
  grep -q 'usr/lib/componentservice/web/' <<<"$list" || fail "web/ missing"
  grep -q 'usr/lib/componentservice/components/updater$' <<<"$list" || fail "updater missing"
  grep -qE 'vlecho|vlproc' <<<"$list" && fail "sample components in the main package"
  grep -qE 'usr/include|/Log' <<<"$list" && fail "headers or a log folder in the main package"
done
dev_list=$(dpkg-deb -c "$(printf '%s\n' "${debs[@]}" | grep '/componentservice-dev_')")
grep -q 'usr/include/' <<<"$dev_list" || fail "no header in the development package"

# ---- Install, run, purge ---------------------------------------------------------
echo "== apt install"
apt-get install "${apt_opts[@]}" --no-install-recommends "${debs[@]}" >/dev/null
[ "$(readlink -f /usr/bin/componentservice)" = /usr/lib/componentservice/componentservice ] ||
  fail "/usr/bin/componentservice does not lead to the service"
systemd-analyze verify --man=no /usr/lib/systemd/user/componentservice.service

# The installed service as a desktop user would start it: not root (root could
# write into /usr/lib/componentservice), with a home of its own.
mkdir -p "$tmp/home"
chown nobody:nogroup "$tmp/home"
chmod 755 "$tmp"
setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_STATE_HOME="$tmp/home/.local/state" \
  /usr/bin/componentservice --listen 127.0.0.1:0 >"$tmp/out" 2>&1 &
svc_pid=$!
port=""
for _ in $(seq 1 200); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/out")
  [ -n "$port" ] && break
  kill -0 "$svc_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$port" ] || fail "the installed service did not start: $(cat "$tmp/out")"
hello=$(curl -sS --max-time 20 -w ' %{http_code}' "http://127.0.0.1:$port/api/hello")
echo "/api/hello: $hello"
[ "${hello##* }" = 200 ] || fail "/api/hello answered $hello"
kill "$svc_pid"
wait "$svc_pid" || fail "the service did not stop cleanly on SIGTERM"
svc_pid=""

echo "== apt purge"
apt-get purge "${apt_opts[@]}" "${pkgs[@]}" >/dev/null
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv 'not-installed' && fail "$p still known to dpkg"
done
for path in /usr/lib/componentservice /usr/bin/componentservice /etc/componentservice \
    /etc/xdg/autostart/componentservice.desktop /usr/lib/systemd/user/componentservice.service \
    /usr/share/doc/componentservice /usr/share/man/man1/componentservice.1.gz /opt/componentservice; do
  [ -e "$path" ] || [ -L "$path" ] && fail "$path left after purge"
done
echo "packages built, checked, installed, run and purged"
