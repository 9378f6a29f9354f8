#!/usr/bin/env bash
# Builds the Debian package of a build folder and checks it: its name and architecture, the
# program and the systemd unit in it, and that the unit starts the installed program.
set -euo pipefail
build=$1
arch=$2
cmake --build "$build" --target package >/dev/null
deb=$(ls "$build"/lorarelay_*_"$arch".deb)
info=$(dpkg-deb --info "$deb")
grep -q "^ Architecture: $arch$" <<<"$info" || { echo "FAIL: $deb is not for $arch"; echo "$info"; exit 1; }
contents=$(dpkg-deb --contents "$deb")
for file in ./usr/bin/lorarelay ./usr/lib/systemd/system/lorarelay.service; do
  grep -q " $file$" <<<"$contents" || { echo "FAIL: $deb lacks $file"; echo "$contents"; exit 1; }
done
unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/lorarelay.service)
for line in 'ExecStart=/usr/bin/lorarelay' 'After=network-online.target' 'Wants=network-online.target' \
  'Restart=always' 'RestartSec=10' 'StandardOutput=journal'; do
  grep -qx "$line" <<<"$unit" || { echo "FAIL: the unit lacks $line"; echo "$unit"; exit 1; }
done
echo "ok: $(basename "$deb") holds the program and its unit"
