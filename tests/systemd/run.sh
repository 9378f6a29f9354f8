#!/usr/bin/env bash
# The package on a booted Debian 12 with systemd as PID 1: a root made by debootstrap from Debian's
# packages only, booted with systemd-nspawn -b in a network of its own with nothing but loopback,
# where tests/systemd/guest.sh installs, runs, upgrades and removes the packages and checks each
# step (see there), and runs the README's commands for the Pi as they are written. The packages: BUILD's amd64 package of this commit (the Linux board), and from
# a clone of this commit, built with the simulated board, its package and, after one more commit
# in the clone and no new configure, the next one, whose version must be newer.
#
#   run.sh BUILD     (BUILD: the native amd64 build; root, or sudo; debootstrap, systemd-nspawn)
#
# The root is made once per package list and mirror and kept in /var/cache/lorarelay-ci/, where
# only a complete one is ever stored; each run boots a copy of it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
jobs=$(nproc)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
step() { echo "== $* =="; began=$(date +%s.%N); }
took() { awk -v b="$began" -v e="$(date +%s.%N)" 'BEGIN { printf "   (%.1f s)\n", e - b }'; }
started=$(date +%s.%N)

work=$($sudo mktemp -d /var/tmp/lorarelay-systemd.XXXXXX)
trap '$sudo rm -rf "$work"' EXIT
$sudo chown "$(id -u):$(id -g)" "$work"
mkdir -p "$work/ci/bin"

step "the packages: this commit's on the Linux board, and on the simulated board this commit's and the next"
cmake --build "$build" --target package >/dev/null
version=$(cat "$build/generated/version.txt")
cp "$build/lorarelay_${version}_amd64.deb" "$work/ci/hardware.deb"
git clone -q "$source" "$work/src"
[ -z "$(git -C "$source" status --porcelain --untracked-files=no)" ] ||
  echo "note: $source has uncommitted changes, which the simulated board's packages leave out"
# The sources of this commit, which the guest builds as a Pi builds its own package.
git -C "$work/src" archive --prefix=src/ HEAD | tar -x -C "$work/ci"
cmake -S "$work/src" -B "$work/sim" -DLORARELAY_BOARD=sim -DLORARELAY_TESTS=OFF >/dev/null
cmake --build "$work/sim" -j"$jobs" --target package >/dev/null
first=$(cat "$work/sim/generated/version.txt")
cp "$work/sim/lorarelay_${first}_amd64.deb" "$work/ci/sim.deb"
cp "$work/sim/lorarelay-monitor" "$work/sim/lorarelay-node" "$work/ci/bin/"
git -C "$work/src" -c user.name=lorarelay-ci -c user.email=ci@lorarelay.invalid \
  commit -q --allow-empty -m "A later commit"
cmake --build "$work/sim" -j"$jobs" --target package >/dev/null
later=$(cat "$work/sim/generated/version.txt")
cp "$work/sim/lorarelay_${later}_amd64.deb" "$work/ci/sim2.deb"
if ! dpkg --compare-versions "$later" gt "$first"; then
  echo "FAIL: the package made after a commit is $later, not newer than $first"
  exit 1
fi
echo "ok: a commit after configuring, and the package is $later, after $first"
printf '%s\n' "$version" "$first" "$later" >"$work/ci/versions"
cp "$here/guest.sh" "$work/ci/"
# The README's commands for the Pi: the fenced block after its marker, as typed.
awk '/<!-- tests\/systemd\/guest.sh runs this block -->/ { marked = 1; next }
  marked && /^```sh$/ { inside = 1; next } inside && /^```$/ { exit } inside' \
  "$source/README.md" >"$work/ci/readme-steps.sh"
[ -s "$work/ci/readme-steps.sh" ] || { echo "FAIL: the README has no block for the Pi marked for this test"; exit 1; }
# The station's case: the LNS stand-in and the test certificates.
cp "$source/tests/lns/standin.py" "$work/ci/"
mkdir "$work/ci/certs"
bash "$source/tests/lns/certs.sh" "$work/ci/certs"
took

step "a Debian 12 root from Debian's packages"
# The mirror this machine's apt uses.
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
  2>/dev/null | grep -E '^(deb |URIs:)' | grep -oE 'https?://[^ ]+' | grep -E '/debian/?$' | head -n 1 || true)
mirror=${mirror:-http://deb.debian.org/debian}
# libwebsockets17, libssl3 and libc-ares2: the Basics Station client's libraries, which the native
# packages need; python3-websockets for the LNS stand-in of the station's case; what the README
# has a Pi install to build its own package, for the build on the machine itself.
packages=systemd,systemd-sysv,dbus,adduser,procps,libwebsockets17,libssl3,libc-ares2,python3-websockets
packages+=,cmake,g++,make,pkg-config,rapidjson-dev,libwebsockets-dev,libssl-dev,libc-ares-dev
key=$(printf '%s\n' bookworm minbase "$packages" "$mirror" | sha256sum | cut -c 1-16)
cache=/var/cache/lorarelay-ci
root=$cache/bookworm-$key
$sudo mkdir -p "$cache"
$sudo touch "$cache/lock"
# One run at a time makes the root; the others wait for it and take it.
(
  flock 9
  if [ ! -d "$root" ]; then
    echo "debootstrap from $mirror: $packages"
    $sudo rm -rf "$root.new"
    $sudo debootstrap --variant=minbase --include="$packages" bookworm "$root.new" "$mirror" \
      >"$work/debootstrap.log" 2>&1 || { tail -n 20 "$work/debootstrap.log"; exit 1; }
    $sudo mv "$root.new" "$root"
  else
    echo "cached: $root"
  fi
) 9<"$cache/lock"
$sudo cp -a "$root" "$work/root"
took

step "booting it with systemd-nspawn -b; the guest's checks"
$sudo tee "$work/root/etc/systemd/system/lorarelay-ci.service" >/dev/null <<'EOF'
[Unit]
Description=lorarelay's checks on a booted system (tests/systemd/guest.sh)
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/bin/bash /ci/guest.sh
StandardOutput=append:/ci/log
StandardError=append:/ci/log
TimeoutStartSec=420
ExecStopPost=/bin/systemctl poweroff --no-block
EOF
$sudo ln -s /etc/systemd/system/lorarelay-ci.service \
  "$work/root/etc/systemd/system/multi-user.target.wants/lorarelay-ci.service"
# --register=no and --keep-unit: no machined and no new scope on the host, whose PID 1 need not
# be systemd; --private-network: the guest's own loopback and nothing else.
booted=0
$sudo timeout 480 systemd-nspawn -q -D "$work/root" -b --register=no --keep-unit \
  --private-network --bind="$work/ci:/ci" --console=pipe </dev/null >"$work/console" 2>&1 || booted=$?
cat "$work/ci/log" 2>/dev/null || true
took
if [ "$booted" -ne 0 ] || ! grep -q '^guest: done, 0 failures$' "$work/ci/log" 2>/dev/null; then
  echo "== the container's console (systemd-nspawn ended with $booted) =="
  tail -n 40 "$work/console"
  echo "FAIL: the package on a booted Debian with systemd"
  exit 1
fi
awk -v b="$started" -v e="$(date +%s.%N)" \
  'BEGIN { printf "ok: the package on a booted Debian 12 with systemd, in %.0f s\n", e - b }'
