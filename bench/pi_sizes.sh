#!/usr/bin/env bash
# The packages' sizes and the gateway's resident size, UDP and on the station path (connected
# over wss with a bearer token to the LNS stand-in, idle), natively and as the static ARMv6
# program under qemu-arm with the ARM1176. Under qemu-user the guest's resident size is that of the
# emulator's mappings inside the guest's 4 GiB address space (pages of 4 kB, as on the Pi), apart
# from the emulator's own memory and translated code. Runs in a network namespace of its own.
#
#   bash bench/pi_sizes.sh BUILD BUILD-ARMV6 [BUILD-ARM64]   (root, or unshare --user's rights)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inside ]; then
  for build in "$@"; do
    cmake --build "$build" --target package >/dev/null 2>&1
    deb=$(ls "$build"/lorarelay_"$(cat "$build/generated/version.txt")"_*.deb)
    echo "package $(basename "$deb"): $(stat -c %s "$deb") bytes, installed $(dpkg-deb -f "$deb" Installed-Size) kB"
  done
  exec unshare --net bash "$0" --inside "$(cd "$1" && pwd)" "$(cd "$2" && pwd)"
fi
native=$2 armv6=$3
ip link set lo up
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
mkdir "$work/certs" "$work/st"
bash "$here/../tests/lns/certs.sh" "$work/certs" >/dev/null 2>&1
echo wss://localhost:6090 >"$work/st/tc.uri"
cp "$work/certs/ca.crt" "$work/st/tc.trust"
printf 'Authorization: Bearer NNSXS.BENCH\n' >"$work/st/tc.key"
chmod 640 "$work/st/tc.key"
guestkb() { # qemu's pid, the program's file name
  python3 - "$1" "$2" <<'PY'
import sys
pid, program = sys.argv[1], sys.argv[2]
vmas = []
for line in open(f"/proc/{pid}/smaps"):
    parts = line.split()
    if len(parts) >= 5 and "-" in parts[0] and not parts[0].endswith(":"):
        lo = int(parts[0].split("-")[0], 16)
        vmas.append([lo, parts[5] if len(parts) > 5 else "", 0])
    elif parts[0] == "Rss:":
        vmas[-1][2] = int(parts[1])
# The static program's first segment is at guest address 0x10000.
base = min(v[0] for v in vmas if v[1].endswith("/" + program)) - 0x10000
print(sum(v[2] for v in vmas if base <= v[0] < base + (1 << 32)))
PY
}
for protocol in udp station; do
  env=(LORARELAY_IFACE=lo)
  lns=""
  if [ "$protocol" = station ]; then
    /usr/bin/python3 "$here/../tests/lns/standin.py" --cert "$work/certs/server.crt" \
      --key "$work/certs/server.key" --token NNSXS.BENCH >"$work/lns" 2>&1 &
    lns=$!
    sleep 1.5
    env+=(LORARELAY_PROTOCOL=station "LORARELAY_STATION_DIR=$work/st")
  fi
  for kind in native armv6; do
    if [ "$kind" = native ]; then
      env "${env[@]}" "$native/lorarelay-sim" >"$work/out" 2>&1 &
    else
      env "${env[@]}" qemu-arm -cpu arm1176 "$armv6/lorarelay-sim" >"$work/out" 2>&1 &
    fi
    gw=$!
    sleep 10
    if [ "$protocol" = station ] && ! grep -q 'LNS router_config' "$work/out"; then
      echo "FAIL: the $kind gateway did not connect: $(tail -n 3 "$work/out")"
      exit 1
    fi
    if [ "$kind" = native ]; then
      kb=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$gw/status")
    else
      kb=$(guestkb "$gw" lorarelay-sim)
    fi
    echo "resident $protocol $kind: $kb kB"
    kill "$gw"
    wait "$gw" 2>/dev/null || true
  done
  [ -z "$lns" ] || { kill "$lns"; wait "$lns" 2>/dev/null || true; }
done
