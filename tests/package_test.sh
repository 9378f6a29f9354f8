#!/usr/bin/env bash
# Builds the Debian package of a build folder and checks it: its name, version (the one the build
# took from the sources) and architecture, a dependency on the C library the program really needs
# and on adduser, the stripped program, the systemd unit that starts it with the settings file, the
# settings file as a conffile and the same in every version, the maintainer scripts, the unit's
# exposure as systemd rates it, and lintian's verdict.
#
#   package_test.sh BUILD ARCH
set -euo pipefail
build=$1
arch=$2
fail() { echo "FAIL: $*"; exit 1; }
cmake --build "$build" --target package >/dev/null
version=$(sed -n 's/^#define LORARELAY_VERSION "\(.*\)"$/\1/p' "$build/generated/version.h")
[ -n "$version" ] || fail "$build/generated/version.h gives no version"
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
depends=adduser
[ -z "$newest" ] || depends="adduser, libc6 (>= $newest)"
# With the Basics Station client, its libraries' packages.
dynamic=$(readelf -d "$work/root/usr/bin/lorarelay")
websockets=$(grep -o 'libwebsockets\.so\.[0-9]*' <<<"$dynamic" | sed 's/.*\.so\./libwebsockets/' || true)
openssl=$(grep -o 'libssl\.so\.[0-9]*' <<<"$dynamic" | sed 's/.*\.so\./libssl/' || true)
cares=$(grep -o 'libcares\.so\.[0-9]*' <<<"$dynamic" | sed 's/.*\.so\./libc-ares/' || true)
[ -z "$websockets" ] || depends="$depends, $websockets"
[ -z "$openssl" ] || depends="$depends, $openssl"
[ -z "$cares" ] || depends="$depends, $cares"
# Every package has the Basics Station client: the program holds the client's line for the LNS's
# router_config (a program without it has only the refusal of LORARELAY_PROTOCOL=station).
grep -q 'LNS router_config' "$work/root/usr/bin/lorarelay" ||
  fail "the packaged program has no Basics Station client"
# The station's folder: root's, the gateway's group may read it, no one else.
grep -q 'install -d -o root -g lorarelay -m 0750 /etc/lorarelay' "$work/control/postinst" ||
  fail "postinst does not make /etc/lorarelay for root and the gateway's group alone"
grep -q "^ Depends: $depends$" <<<"$info" || fail "$deb should depend on $depends: $info"
! readelf -S "$work/root/usr/bin/lorarelay" | grep -q '\.debug_' || fail "the packaged program has debug sections"

grep -qx /etc/default/lorarelay "$work/control/conffiles" || fail "/etc/default/lorarelay is no conffile"
# The settings file says how to set a value and where the list is, and sets none itself.
cmp -s "$work/root/etc/default/lorarelay" "$(dirname "$0")/../packaging/lorarelay.default" ||
  fail "the settings file is not packaging/lorarelay.default"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$deb lacks its $script"
  sh -n "$work/control/$script" || fail "$script is not a valid shell script"
done
grep -q 'deb-systemd-invoke try-restart lorarelay.service' "$work/control/postinst" || fail "an upgrade does not restart the gateway"
grep -q 'deb-systemd-invoke stop lorarelay.service' "$work/control/prerm" || fail "a removal does not stop the gateway"
grep -q 'deb-systemd-invoke disable lorarelay.service' "$work/control/prerm" || fail "a removal does not disable the gateway"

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
# lintian: no error and no warning. Its info and pedantic tags are not failures; README.md's
# packaging notes name those that stay.
lintian --fail-on error,warning "$deb" >"$work/lintian" 2>&1 ||
  fail "lintian finds fault with $deb: $(grep -E '^[EW]:' "$work/lintian" || cat "$work/lintian")"
echo "ok: $(basename "$deb") holds the program, its unit (exposure $exposure) and settings file, depends on $depends, and lintian finds no error or warning"
