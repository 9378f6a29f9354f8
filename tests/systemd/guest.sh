#!/bin/bash
# Runs inside the booted Debian root (tests/systemd/run.sh), as a unit started by systemd, PID 1:
# installs, runs, upgrades and removes the packages in /ci and says "ok: ..." or "FAIL: ..." for
# each check, then "guest: done, N failures". /ci holds:
#   hardware.deb      the amd64 package of the commit (the Linux board)
#   sim.deb, sim2.deb the same commit on the simulated board, and a later commit
#   bin/              lorarelay-monitor and lorarelay-node of the simulated board's build
#   versions          the three packages' versions, one a line, in that order
#   readme-steps.sh   the README's commands that install, set and start the gateway on a Pi
set -uo pipefail
failures=0
ok() { echo "ok: $*"; }
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
check() { # description, command...
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
show() { systemctl show -p "$1" --value lorarelay.service; }
# The program's own lines since a cursor, what it wrote on standard output and error, by the
# identifier systemd gives its stream. (journalctl is not given matches with --after-cursor: it
# then skips the first matching entry whenever the cursor's own entry does not match.)
cursor() { journalctl --show-cursor -n 0 -q | sed -n 's/^-- cursor: //p'; }
said() {
  journalctl --sync
  journalctl -q -o short --after-cursor="$1" | sed -n 's/^[^[]* lorarelay\[[0-9]*\]: //p'
}
# The end-device's round trip with the text given, into $heard. A machine too busy to run the
# gateway on time makes it refuse to start the answer late, which it says: the round trip is then
# tried again, twice at most; a round trip that fails otherwise shows the gateway's lines.
roundtrip() {
  local attempt c
  for attempt in 1 2 3; do
    c=$(cursor)
    heard=$(/ci/bin/lorarelay-node --text "$1" --rx)
    grep -q '^downlink in RX1: ' <<<"$heard" && return
    # Within 5 s of the last such line, the refusal is counted in a line said once they are over.
    if ! waitfor 6 sh -c 'journalctl --sync; journalctl -q -o cat --after-cursor="$0" |
      grep -Eq "; not sent \(|more transmissions not sent for a late start"' "$c"; then
      said "$c" | sed 's/^/  journal: /'
      return
    fi
    echo "  note: the gateway refused a start it was too busy to meet (attempt $attempt)"
  done
}
# Waits up to $2 s for a condition given as a command.
waitfor() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
mapfile -t versions </ci/versions
export DEBIAN_FRONTEND=noninteractive

echo "== a fresh root: install =="
# Raspberry Pi OS gives the GPIO and SPI devices to these groups; the package joins them.
groupadd --system gpio
groupadd --system spi
installed=$(dpkg -i /ci/hardware.deb 2>&1)
echo "$installed" | sed 's/^/  dpkg: /'
extra=$(grep -vE '^(Selecting previously unselected package lorarelay\.|\(Reading database|Preparing to unpack|Unpacking lorarelay|Setting up lorarelay)' <<<"$installed" || true)
check "the first install says nothing of its own (no adduser warning)" [ -z "$extra" ]
check "the user lorarelay is a system user with no home and no shell" \
  sh -c 'getent passwd lorarelay | grep -q "^lorarelay:x:[0-9]\{3\}:[0-9]*::/nonexistent:/usr/sbin/nologin$"'
check "in the groups lorarelay, gpio and spi" sh -c '[ "$(id -nG lorarelay | tr " " "\n" | sort | xargs)" = "gpio lorarelay spi" ]'
check "the unit is installed but not enabled" sh -c '[ "$(systemctl is-enabled lorarelay.service)" = disabled ]'
check "nor started" sh -c '! systemctl -q is-active lorarelay.service'
check "/etc/default/lorarelay is a conffile" sh -c 'dpkg-query -W -f="\${Conffiles}" lorarelay | grep -q "^ /etc/default/lorarelay [0-9a-f]\{32\}$"'
check "lorarelay --version prints the package's version" \
  sh -c '[ "$(lorarelay --version)" = "lorarelay '"${versions[0]}"'" ]'

echo "== no GPIO or SPI device: the gateway ends with status 1 and is started again after 10 s =="
c=$(cursor)
systemctl start lorarelay.service
waitfor 20 sh -c '[ "$(systemctl show -p NRestarts --value lorarelay.service)" -ge 1 ] &&
  [ "$(journalctl -q -o cat -u lorarelay.service _TRANSPORT=stdout | grep -c "^Version: 0x0$")" -ge 2 ]' ||
  fail "no restart within 20 s"
lines=$(said "$c")
echo "$lines" | sed 's/^/  journal: /'
for line in "lorarelay: cannot open /dev/gpiochip0: No such file or directory" \
  "lorarelay: cannot open /dev/spidev0.0: No such file or directory; enable SPI" \
  "Unrecognized transceiver." "Version: 0x0" \
  "lorarelay: SPI channel 0 (/dev/spidev0.0) is not available"; do
  check "the journal has \"$line\"" grep -qF "$line" <<<"$lines"
done
check "it ended with status 1 (exited, not killed)" \
  sh -c '[ "$(systemctl show -p ExecMainCode --value lorarelay.service)" = 1 ] && [ "$(systemctl show -p ExecMainStatus --value lorarelay.service)" = 1 ]'
starts=$(journalctl -q -o short-monotonic --after-cursor="$c" |
  sed -n 's/^\[ *\([0-9.]*\)\] [^ ]* lorarelay\[[0-9]*\]: Version: 0x0$/\1/p')
gap=$(awk 'NR == 1 { first = $1 } NR == 2 { printf "%.1f", $1 - first }' <<<"$starts")
check "started again ${gap:-never} s after it ended (RestartSec=10)" \
  awk -v g="${gap:-0}" 'BEGIN { exit !(g >= 10 && g < 15) }'
systemctl stop lorarelay.service
check "never a SIGSYS (31/SYS) nor a sandbox status (2xx)" \
  sh -c '! journalctl -q -o cat -u lorarelay.service | grep -E "status=(31/SYS|2[0-9][0-9]/)"'

echo "== a refused value in /etc/default/lorarelay: one line, status 78, no restart =="
cp /etc/default/lorarelay /tmp/settings
echo "LORARELAY_PORT=70000" >>/etc/default/lorarelay
systemctl reset-failed lorarelay.service 2>/dev/null || true
c=$(cursor)
systemctl start lorarelay.service
waitfor 10 sh -c '[ "$(systemctl show -p ActiveState --value lorarelay.service)" = failed ]' ||
  fail "the gateway did not end after a refused value"
sleep 11
lines=$(said "$c")
echo "$lines" | sed 's/^/  journal: /'
check "one journal line, naming LORARELAY_PORT" \
  sh -c '[ "$(printf "%s\n" "$0" | wc -l)" -eq 1 ] && printf "%s\n" "$0" | grep -q "^lorarelay: LORARELAY_PORT=\"70000\""' "$lines"
[ -n "$lines" ] || { echo "cursor $c"; journalctl -q -o short-monotonic -n 12 --no-pager; }
check "status 78" sh -c '[ "$(systemctl show -p ExecMainStatus --value lorarelay.service)" = 78 ]'
check "not started again after 11 s" \
  sh -c '[ "$(systemctl show -p NRestarts --value lorarelay.service)" = 0 ] && [ "$(systemctl show -p ActiveState --value lorarelay.service)" = failed ]'
cp /tmp/settings /etc/default/lorarelay
systemctl reset-failed lorarelay.service

echo "== systemd-analyze security in the booted system =="
exposure=$(systemd-analyze security lorarelay.service 2>&1 | tee /tmp/security |
  sed -n 's/.*Overall exposure level for lorarelay.service: \([0-9.]*\).*/\1/p')
check "the unit's exposure is ${exposure:-unknown}, at most 4.0" \
  awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 4.0) }'
[ -n "$exposure" ] || cat /tmp/security

echo "== the simulated board's package: the main loop under the unit's sandbox =="
dpkg --purge lorarelay >/dev/null
dpkg -i /ci/sim.deb >/dev/null
/ci/bin/lorarelay-monitor --json 127.0.0.1 127.0.0.2 >/tmp/monitor 2>&1 &
monitor=$!
waitfor 5 grep -q 'listening on' /tmp/monitor || fail "the monitor does not listen"
c=$(cursor)
systemctl start lorarelay.service
waitfor 10 sh -c 'journalctl -q -o cat -u lorarelay.service _TRANSPORT=stdout | grep -q "^Listening at SF7"' ||
  fail "the gateway on the simulated board did not start listening"
/ci/bin/lorarelay-node --count 3 --interval 200 --text "through the sandbox" | sed 's/^/  node: /'
data=$(printf 'through the sandbox' | base64)
waitfor 5 sh -c '[ "$(grep -c "\"data\":\"'"$data"'\"" /tmp/monitor)" -ge 6 ]'
check "three frames forwarded to each of the two servers" \
  sh -c '[ "$(grep -c "\"data\":\"'"$data"'\"" /tmp/monitor)" -eq 6 ]'
check "the gateway runs as the user lorarelay" \
  sh -c '[ "$(ps -o user= -p "$(systemctl show -p MainPID --value lorarelay.service)")" = lorarelay ]'
check "and is still running" systemctl -q is-active lorarelay.service
c=$(cursor)
systemctl stop lorarelay.service
check "systemctl stop: the gateway says it stops on SIGTERM" \
  sh -c '[ "$(journalctl -q -o cat -u lorarelay.service --after-cursor="'"$c"'" _TRANSPORT=stdout | tail -n 1)" = "stopping on SIGTERM" ]'
check "and ends with status 0, which the unit takes as success" \
  sh -c '[ "$(systemctl show -p ExecMainStatus --value lorarelay.service)" = 0 ] && [ "$(systemctl show -p Result --value lorarelay.service)" = success ]'
kill "$monitor"
wait "$monitor" 2>/dev/null

echo "== downlink on: a round trip =="
echo "LORARELAY_DOWNLINK=on" >>/etc/default/lorarelay
/ci/bin/lorarelay-monitor --downlink rx1 127.0.0.1 127.0.0.2 >/tmp/monitor 2>&1 &
monitor=$!
waitfor 5 grep -q 'listening on' /tmp/monitor || fail "the monitor does not listen"
systemctl restart lorarelay.service
waitfor 10 sh -c 'journalctl -q -o cat -u lorarelay.service | grep -q "downlink path is up"' ||
  fail "no server's downlink path came up"
roundtrip "join me"
echo "$heard" | sed 's/^/  node: /'
check "the end-device heard the downlink in RX1" grep -q '^downlink in RX1: ' <<<"$heard"
waitfor 5 grep -q '"txpk_ack":{"error":"NONE"}' /tmp/monitor
check "and the server had its TX_ACK without error" grep -q '"txpk_ack":{"error":"NONE"}' /tmp/monitor

echo "== Basics Station under the unit's sandbox: wss, the test's CA, a bearer token =="
check "/etc/lorarelay is root's and the group lorarelay's, mode 750" \
  sh -c '[ "$(stat -c "%U:%G %a" /etc/lorarelay)" = "root:lorarelay 750" ]'
grep -q localhost /etc/hosts 2>/dev/null || echo "127.0.0.1 localhost" >>/etc/hosts
echo wss://localhost:6090 >/etc/lorarelay/tc.uri
cp /ci/certs/ca.crt /etc/lorarelay/tc.trust
printf 'Authorization: Bearer NNSXS.CI\n' >/etc/lorarelay/tc.key
chown root:lorarelay /etc/lorarelay/tc.*
chmod 640 /etc/lorarelay/tc.*
python3 /ci/standin.py --cert /ci/certs/server.crt --key /ci/certs/server.key --token NNSXS.CI \
  >/tmp/lns 2>&1 &
lns=$!
waitfor 5 grep -q '"listening"' /tmp/lns || fail "the LNS stand-in does not listen"
cp /etc/default/lorarelay /tmp/settings
echo "LORARELAY_PROTOCOL=station" >>/etc/default/lorarelay
systemctl restart lorarelay.service
waitfor 10 sh -c 'journalctl -q -o cat -u lorarelay.service | grep -q "^LNS router_config"' ||
  fail "the gateway took no router_config from the LNS"
/ci/bin/lorarelay-node --payload 40040302010001000105aabbccdd11223344 | sed 's/^/  node: /'
waitfor 5 grep -q '"msgtype": "updf"' /tmp/lns
check "the LNS had the frame as updf, over wss with the token" \
  sh -c 'grep -q "\"msgtype\": \"updf\"" /tmp/lns && grep -q "\"authorization\": \"Bearer NNSXS.CI\"" /tmp/lns'
check "and the gateway is still running" systemctl -q is-active lorarelay.service
kill "$lns"
wait "$lns" 2>/dev/null
cp /tmp/settings /etc/default/lorarelay
systemctl restart lorarelay.service

echo "== upgrade to a later commit's package, settings edited, gateway running, no terminal =="
before=$(sha256sum /etc/default/lorarelay)
pid=$(show MainPID)
upgraded=$(apt-get install -y /ci/sim2.deb </dev/null 2>&1)
status=$?
echo "$upgraded" | sed 's/^/  apt-get: /'
check "apt-get install -y ./sim2.deb </dev/null succeeds" [ "$status" -eq 0 ]
check "without a conffile question" sh -c '! printf "%s\n" "$0" | grep -qi "conffile\|configuration file"' "$upgraded"
check "the edited settings file is kept" [ "$(sha256sum /etc/default/lorarelay)" = "$before" ]
check "the package is the later version, ${versions[2]}" \
  [ "$(dpkg-query -W -f='${Version}' lorarelay)" = "${versions[2]}" ]
newpid=$(show MainPID)
check "the running gateway was restarted (main process $pid, now $newpid)" \
  sh -c '[ "$1" != 0 ] && [ "$1" != "$0" ]' "$pid" "$newpid"
check "on the new program" sh -c '[ "$(readlink /proc/$0/exe)" = /usr/bin/lorarelay ]' "$newpid"
check "which says the new version" sh -c '[ "$(lorarelay --version)" = "lorarelay '"${versions[2]}"'" ]'
waitfor 10 sh -c 'journalctl -q -o cat -u lorarelay.service _PID='"$newpid"' | grep -q "^Listening at SF7"'
roundtrip "after the upgrade"
check "and still carries a round trip" grep -q '^downlink in RX1: ' <<<"$heard"
kill "$monitor"
wait "$monitor" 2>/dev/null

echo "== remove, then purge =="
systemctl enable lorarelay.service 2>/dev/null
apt-get remove -y lorarelay </dev/null >/tmp/remove 2>&1 || { fail "apt-get remove failed"; cat /tmp/remove; }
check "removed: the gateway is stopped" sh -c '! pgrep -u lorarelay >/dev/null && ! systemctl -q is-active lorarelay.service'
check "and disabled" sh -c '[ ! -e /etc/systemd/system/multi-user.target.wants/lorarelay.service ]'
check "the settings file stays until purge" [ -f /etc/default/lorarelay ]
apt-get purge -y lorarelay </dev/null >/tmp/purge 2>&1 || { fail "apt-get purge failed"; cat /tmp/purge; }
check "purged: the settings file is gone" [ ! -e /etc/default/lorarelay ]
check "and the package" sh -c '! dpkg-query -W -f="\${Status}" lorarelay 2>/dev/null | grep -q installed'

echo "== the README's commands for a Pi, as typed: install, settings, start =="
# The server's name is the README's, found here on loopback, where a stand-in answers as the
# network server; the other server stays 127.0.0.1, where nothing listens. The package is the
# simulated board's, in place of the Pi's.
echo "127.0.0.2 eu1.cloud.thethings.network" >>/etc/hosts
/ci/bin/lorarelay-monitor --json --downlink rx1 127.0.0.2 >/tmp/monitor 2>&1 &
monitor=$!
waitfor 5 grep -q 'listening on' /tmp/monitor || fail "the monitor does not listen"
mkdir -p /tmp/pi
cp /ci/sim.deb /tmp/pi/lorarelay_"${versions[1]}"_armhf.deb
c=$(cursor)
steps=$(cd /tmp/pi && bash -ec 'sudo() { "$@"; }; . /ci/readme-steps.sh' 2>&1 </dev/null; echo "status $?")
echo "$steps" | sed 's/^/  steps: /'
check "the commands end with status 0" grep -q '^status 0$' <<<"$steps"
check "the gateway is enabled and running" sh -c 'systemctl -q is-enabled lorarelay.service && systemctl -q is-active lorarelay.service'
saidsince() { said "$1" | grep -qF "$2"; }
waitfor 10 saidsince "$c" "server 2 (127.0.0.2:1700) acknowledged PULL_DATA: its downlink path is up"
lines=$(said "$c")
for line in "Listening at SF7 on 868.100000 Mhz." \
  "lorarelay: server 2 (127.0.0.2:1700) acknowledged PULL_DATA: its downlink path is up"; do
  check "the journal has \"$line\"" grep -qF "$line" <<<"$lines"
done
roundtrip "an OTAA join"
echo "$heard" | sed 's/^/  node: /'
check "a frame reached the server by its name, and its answer the device in RX1" \
  bash -c 'grep -q "\"data\":\"$(printf "an OTAA join" | base64)\"" /tmp/monitor && grep -q "^downlink in RX1: " <<<"$0"' "$heard"
check "and nothing was said of the server on 127.0.0.1, where nothing listens" \
  sh -c '! journalctl -q -o cat -u lorarelay.service --after-cursor="$0" | grep -q "server 1"' "$c"
kill "$monitor"
wait "$monitor" 2>/dev/null
apt-get purge -y lorarelay </dev/null >/dev/null 2>&1

echo "== a build on the machine itself, installed as its own package (README: On a Raspberry Pi) =="
# With the user and its folder gone, as on a system that never had the package.
deluser --quiet lorarelay >/dev/null 2>&1
delgroup --quiet lorarelay >/dev/null 2>&1
rm -rf /etc/lorarelay
if cmake -S /ci/src -B /tmp/build -DLORARELAY_TOOLS=OFF >/tmp/build.log 2>&1 &&
  cmake --build /tmp/build -j"$(nproc)" --target package >>/tmp/build.log 2>&1; then
  ok "cmake --build build --target package builds the package on the machine"
else
  fail "the build on the machine"
  tail -n 20 /tmp/build.log
fi
built=$(ls /tmp/build/lorarelay_*.deb 2>/dev/null | head -n 1)
apt-get install -y "$built" </dev/null >/tmp/own 2>&1 || { fail "apt-get install of $built failed"; cat /tmp/own; }
check "its program has the Basics Station client" sh -c 'ldd /usr/bin/lorarelay | grep -q libwebsockets'
check "it makes the user lorarelay" sh -c "id lorarelay >/dev/null"
for group in gpio spi; do
  check "in the group $group" sh -c 'id -nG lorarelay | tr " " "\n" | grep -qx "$0"' "$group"
done
check "and /etc/lorarelay, root's and the group lorarelay's, mode 750" \
  sh -c '[ "$(stat -c "%U %G %a" /etc/lorarelay)" = "root lorarelay 750" ]'
check "the unit is installed, naming /usr/bin/lorarelay" \
  grep -qx 'ExecStart=/usr/bin/lorarelay' /usr/lib/systemd/system/lorarelay.service
apt-get purge -y lorarelay </dev/null >/tmp/purge 2>&1 || { fail "apt-get purge failed"; cat /tmp/purge; }

echo "guest: done, $failures failures"
