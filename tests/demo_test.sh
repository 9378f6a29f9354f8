#!/usr/bin/env bash
# The README's demo shows the whole job: both servers get the status report and every heard good
# packet, the bad-CRC frame is announced and not forwarded, the other spreading factor is not heard.
# It uses the fixed ports 1700 and 1681, so it runs in a private network namespace, or is skipped.
set -u
source_dir=$1
build_dir=$2
# As root a network namespace; as an ordinary user a user namespace with one, where permitted.
private="unshare --net"
# Root may make a network namespace yet not bring its loopback up (a container without
# CAP_NET_ADMIN): then a user namespace, as for an ordinary user.
$private sh -c "ip link set lo up" 2>/dev/null || private="unshare --user --map-root-user --net"
if ! $private sh -c "ip link set lo up" 2>/dev/null; then
  echo "skipped: needs a private network namespace (root, or unprivileged user namespaces)"
  exit 77
fi
out=$($private sh -c "ip link set lo up && bash '$source_dir/tools/demo.sh' '$build_dir'" 2>&1)
status=$?
failures=0
expect() { # count, pattern, what
  local got
  got=$(grep -c -- "$2" <<<"$out")
  if [ "$got" -ne "$1" ]; then
    echo "FAIL: $3: expected $1 lines matching \"$2\", got $got"
    failures=$((failures + 1))
  fi
}
[ "$status" -eq 0 ] || { echo "FAIL: the demo exited with $status"; failures=$((failures + 1)); }
expect 2 '^  {"stat":' 'the first status report, at both servers'
expect 8 '^  {"rxpk":' 'four good packets, at both servers'
expect 1 '^CRC error$' 'the bad frame on the console'
expect 1 '^lorarelay-sim: not heard (another spreading factor)' 'the frame on SF9'
# The servers' side names each datagram's kind and shows a payload that is text as text too.
expect 5 '^127\.0\.0\.1:1700: PUSH_DATA, version 1, token 0x' 'the kind by name'
expect 2 '^  data: 68656c6c6f2c2067617465776179 "hello, gateway"$' 'the text payload as text'
expect 2 '^  data: 0102030405060708090a0b0c0d0e0f10$' 'a payload that is no text, as hex alone'
# The last line sums up what became of every frame.
summary='6 frames sent: 4 forwarded to both servers, 1 CRC error dropped, 1 on SF9 not heard (another spreading factor)'
[ "$(tail -n 1 <<<"$out")" = "$summary" ] ||
  { echo "FAIL: the demo does not end with \"$summary\""; failures=$((failures + 1)); }
# With downlink on: one round trip, the answer heard in RX1. A machine too busy to run the gateway
# on time makes it refuse to start the answer late, which it says: the round trip is tried again,
# twice at most.
for attempt in 1 2 3; do
  out_dl=$($private sh -c "ip link set lo up && LORARELAY_DOWNLINK=on bash '$source_dir/tools/demo.sh' '$build_dir'" 2>&1)
  status=$?
  grep -q -- '; not sent (' <<<"$out_dl" || break
  echo "note: the gateway refused a start it was too busy to meet (attempt $attempt)"
done
[ "$status" -eq 0 ] || { echo "FAIL: the demo with downlink on exited with $status"; failures=$((failures + 1)); }
for line in '^127\.0\.0\.1:1700: PULL_DATA, version 2, ' '^127\.0\.0\.1:1700: TX_ACK, version 2, ' \
  '^  data: 6a6f696e206d65 "join me"$' '^1 frame sent: 1 forwarded to both servers; 1 downlink answered in RX1$' \
  '^end-device: downlink in RX1: 13 bytes of Base64 "ZG93bmxpbmsgdGV4dA==", SF7BW125, 868.0999' \
  'sent PULL_RESP' '{"txpk_ack":{"error":"NONE"}}' '^txpk sent: 13 bytes' 'transmitted 13 bytes at SF7'; do
  grep -q -- "$line" <<<"$out_dl" || { echo "FAIL: the downlink demo shows no \"$line\""; failures=$((failures + 1)); }
done
# With port 1700 taken, the demo fails and says why.
taken=$($private sh -c "ip link set lo up && { '$build_dir/lorarelay-monitor' --seconds 5 127.0.0.1 >/dev/null 2>&1 & sleep 0.5; bash '$source_dir/tools/demo.sh' '$build_dir'; }" 2>&1)
status=$?
[ "$status" -ne 0 ] || { echo "FAIL: the demo exited 0 with its servers' port taken"; failures=$((failures + 1)); }
grep -q "cannot listen on 127.0.0.1:1700: Address already in use" <<<"$taken" ||
  { echo "FAIL: the demo did not pass on the monitor's message: $taken"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] || { echo "$out"; echo "$out_dl"; exit 1; }
echo "ok: the demo shows the gateway's whole job"
