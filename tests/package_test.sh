#!/usr/bin/env bash
# Builds the Debian package of a build folder and checks it: its name, version and architecture,
# a dependency on the C library the program really needs, the program, the systemd unit that starts
# it with the settings file, the settings file as a conffile, the maintainer scripts, and the
# unit's exposure as systemd rates it.
#
#   package_test.sh BUILD ARCH
set -euo pipefail
build=$1
arch=$2
fail() { echo "FAIL: $*"; exit 1; }
cmake --build "$build" --target package >/dev/null
version=$(sed -n 's/^#define LORARELAY_VERSION "\(.*\)"$/\1/p' "$build/generated/defaults.h")
deb="$build/lorarelay_${version}_$arch.deb"
[ -f "$deb" ] || fail "no $deb"
info=$(dpkg-deb --info "$deb")
grep -q "^ Architecture: $arch$" <<<"$info" || fail "$deb is not for $arch: $info"
grep -q "^ Version: $version$" <<<"$info" || fail "$deb is not version $version: $info"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
[ -x "$work/root/usr/bin/lorarelay" ] || fail "$deb lacks /usr/bin/lorarelay"
# Depends: the newest GLIBC_ symbol version the program names; none for a static program.
newest=$(readelf --version-info --wide "$work/root/usr/bin/lorarelay" | { grep -o 'GLIBC_[0-9][0-9.]*' || true; } |
  sed 's/GLIBC_//' | sort -V | tail -n 1)
if [ -n "$newest" ]; then
  grep -q "^ Depends: libc6 (>= $newest)$" <<<"$info" || fail "$deb should depend on libc6 (>= $newest): $info"
else
  ! grep -q "^ Depends:" <<<"$info" || fail "the static $deb should depend on nothing: $info"
fi

grep -qx /etc/default/lorarelay "$work/control/conffiles" || fail "/etc/default/lorarelay is no conffile"
settings=$work/root/etc/default/lorarelay
for name in SERVER1 SERVER2 PORT FREQ SF IFACE LAT LON ALT PLATFORM EMAIL DESCRIPTION PIN_SS PIN_DIO0 PIN_RST; do
  grep -q "^#LORARELAY_$name=" "$settings" || fail "the settings file lacks LORARELAY_$name"
done
! grep -q '^LORARELAY_' "$settings" || fail "the settings file sets a value: each is to be commented out"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$deb lacks its $script"
  sh -n "$work/control/$script" || fail "$script is not a valid shell script"
done
grep -q 'systemctl try-restart lorarelay.service' "$work/control/postinst" || fail "an upgrade does not restart the gateway"
grep -q 'systemctl stop lorarelay.service' "$work/control/prerm" || fail "a removal does not stop the gateway"
grep -q 'systemctl disable lorarelay.service' "$work/control/prerm" || fail "a removal does not disable the gateway"

unit=$work/root/usr/lib/systemd/system/lorarelay.service
for line in 'ExecStart=/usr/bin/lorarelay' 'EnvironmentFile=-/etc/default/lorarelay' \
  'After=network-online.target' 'Wants=network-online.target' 'Restart=always' 'RestartSec=10' \
  'RestartPreventExitStatus=78' 'StandardOutput=journal' 'User=lorarelay'; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
exposure=$(systemd-analyze security --offline=true --root="$work/root" "$unit" 2>&1 |
  sed -n 's/.*Overall exposure level for lorarelay.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze gave no exposure level"
awk -v e="$exposure" 'BEGIN { exit !(e <= 4.0) }' || fail "the unit's exposure is $exposure, above 4.0"
depends=nothing
[ -z "$newest" ] || depends="libc6 (>= $newest)"
echo "ok: $(basename "$deb") holds the program, its unit (exposure $exposure) and settings file, and depends on $depends"
