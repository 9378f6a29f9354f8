#!/usr/bin/env bash
# Shows the gateway's whole job on the simulated board, on this machine only: two stand-in network
# servers on 127.0.0.1:1700 and 127.0.0.2:1700, the gateway, and a virtual end-device that sends a
# few packets (one with a bad CRC, one on another spreading factor that must not be heard).
# Stops by itself after a few seconds. With LORARELAY_DOWNLINK=on in the environment it shows a
# round trip instead: an uplink, the servers' answer in RX1, the gateway transmitting it and the
# end-device hearing it in its window. It ends with one line summing up what became of each frame.
set -euo pipefail
build=${1:-build}
for program in lorarelay-sim lorarelay-monitor lorarelay-node; do
  [ -x "$build/$program" ] || { echo "demo: $build/$program is missing; build first: cmake -S . -B $build && cmake --build $build" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

# The demo's servers and air are on this machine: the gateway is pointed at them and at the
# end-device's channel, whatever the build's own settings are.
export LORARELAY_SERVER1=127.0.0.1 LORARELAY_SERVER2=127.0.0.2 LORARELAY_PORT=1700
export LORARELAY_FREQ=868100000 LORARELAY_SF=7

downlink=()
[ "${LORARELAY_DOWNLINK:-off}" = on ] && downlink=(--downlink rx1)
"$build/lorarelay-monitor" --seconds 8 "${downlink[@]}" 127.0.0.1 127.0.0.2 >"$work/servers" 2>&1 &
monitor=$!
waitfor() { # text in the servers' output, up to 5 s; fails with what they said
  for _ in $(seq 50); do
    grep -q "$1" "$work/servers" && return 0
    kill -0 "$monitor" 2>/dev/null || break
    sleep 0.1
  done
  echo "demo: $2" >&2
  cat "$work/servers" "$work"/gateway "$work"/radio >&2 2>/dev/null
  exit 1
}
waitfor 'listening on' "the stand-in servers cannot listen on 127.0.0.1:1700 and 127.0.0.2:1700"
"$build/lorarelay-sim" >"$work/gateway" 2>"$work/radio" &
# The gateway's first status report follows its start-up: from then on it is listening.
waitfor '"stat"' "the gateway sent no status report; here is what it and the servers said"

node() { "$build/lorarelay-node" "$@" | sed 's/^/end-device: /' | tee -a "$work/device"; }
if [ ${#downlink[@]} -gt 0 ]; then
  # One uplink and the device's receive windows; the gateway hears nothing while it transmits.
  node --text "join me" --rx
else
node --text "hello, gateway"
sleep 0.3
node --count 3 --interval 300 --size 8 --bad-crc 0.34
sleep 0.3
node --text "not on this SF" --sf 9
sleep 0.3
node --payload 0102030405060708090a0b0c0d0e0f10 --snr -4.5 --rssi -112
fi
wait %1 || true

echo
echo "== what the radio heard (simulated board) =="
cat "$work/radio"
echo
echo "== what the two servers received =="
cat "$work/servers"
echo
echo "== the gateway's console =="
cat "$work/gateway"

# What became of the frames, counted from what each program said above.
count() { grep -c -- "$1" "$2" || true; }
plural() { [ "$1" -eq 1 ] && echo "$1 $2" || echo "$1 $3"; }
sent=$(count '^end-device: sent ' "$work/device")
first=$(grep -A1 '^127\.0\.0\.1:1700: PUSH_DATA' "$work/servers" | grep -c '^  {"rxpk":' || true)
second=$(grep -A1 '^127\.0\.0\.2:1700: PUSH_DATA' "$work/servers" | grep -c '^  {"rxpk":' || true)
if [ "$first" -eq "$second" ]; then
  story="$first forwarded to both servers"
else
  story="$first forwarded to 127.0.0.1:1700, $second to 127.0.0.2:1700"
fi
crc=$(count '^CRC error$' "$work/gateway")
[ "$crc" -eq 0 ] || story+=", $(plural "$crc" "CRC error" "CRC errors") dropped"
# "not heard (another spreading factor): 14 bytes at SF9, ..." becomes "1 on SF9 not heard (...)".
while read -r n line; do
  story+=", $n on $line"
done < <(sed -n 's/^lorarelay-sim: not heard (\(.*\)): .* at \(SF[0-9]*\),.*/\2 not heard (\1)/p' "$work/radio" | sort | uniq -c)
if [ ${#downlink[@]} -gt 0 ]; then
  window=$(sed -n 's/^end-device: downlink in \(RX[12]\): .*/\1/p' "$work/device")
  late=$(count 'us after its moment' "$work/radio")
  if [ -n "$window" ]; then
    story+="; 1 downlink answered in $window"
  elif [ "$late" -gt 0 ]; then
    story+="; the downlink was not sent: the gateway was too busy to start it on time"
  else
    story+="; no downlink heard"
  fi
fi
echo
echo "== summary =="
echo "$(plural "$sent" "frame sent" "frames sent"): $story"
