#!/usr/bin/env bash
# One table of setting values drives both places a value is checked: the build's configure step
# (-DNAME=VALUE) and the gateway's start-up (NAME=VALUE in its environment). Each refused value must
# be refused by both, saying the expected words, at start-up in one line with exit status 78; each
# accepted value must be taken by both, the gateway showing it in force.
#
#   settings_test.sh SOURCE_DIR BUILD_DIR     (BUILD_DIR holds a built lorarelay)
set -u
export LC_ALL=C
source_dir=$1
gateway=$2/lorarelay
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The gateway alone is configured (LORARELAY_TOOLS=OFF): the settings check is all that runs.
# -U drops every value of the last case from the cache, which keeps what does not change between
# cases: the compiler and libraries found, and the settings check already built.
configure() {
  cmake -U 'LORARELAY_*' -S "$source_dir" -B "$work/b" -DLORARELAY_TOOLS=OFF "$@" >"$work/log" 2>&1
}
startup() { # name, value: the gateway's --help under that environment
  env "$1=$2" "$gateway" --help >"$work/out" 2>"$work/err"
}
shown() { perl -pe 's/([^\x20-\x7e])/sprintf("\\x%02x", ord($1))/ge'; }

check() { # words ("accepted" for a value that must be taken), name, value
  local words=$1 name=$2 value=$3 what
  if [ "$words" = accepted ]; then echo "$name" >>"$work/accepted"; else echo "$name" >>"$work/refused"; fi
  what="$name=$(printf '%s' "$value" | shown)"
  configure "-D$name=$value"
  local configured=$?
  startup "$name" "$value"
  local started=$?
  if [ "$words" = accepted ]; then
    [ $configured -eq 0 ] || { fail "configure refused $what:"; cat "$work/log"; return; }
    if [ "$name" = LORARELAY_BOARD_PRESET ] && [ "$value" != none ] && [ -n "$ownboard" ]; then
      echo "ok: configure accepted $what; its start-up is not tried: $ownboard"
      return
    fi
    [ $started -eq 0 ] || { fail "start-up refused $what:"; cat "$work/err"; return; }
    local inforce
    inforce=$(awk -v n="  $name" '$0 == n { getline; getline; print }' "$work/out")
    [ "$inforce" = "      build default \"$(printf '%s' "$(sed -n "s/^$name=//p" "$work/defaults")")\", in force \"$(printf '%s' "$value" | shown)\"" ] ||
      { fail "--help does not show $what in force: $inforce"; return; }
    echo "ok: accepted $what"
    return
  fi
  [ $configured -ne 0 ] || { fail "configure accepted $what"; return; }
  # CMake folds a long message over lines.
  tr -s '\n ' '  ' <"$work/log" | grep -aq -- "$words" || { fail "configure refused $what without saying \"$words\":"; cat "$work/log"; return; }
  [ $started -eq 78 ] || { fail "start-up ended with $started, not 78, for $what"; return; }
  [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q "^lorarelay: $name=\".*$words.*; fix it in the environment or in /etc/default/lorarelay$" "$work/err" ||
    { fail "start-up refused $what without one line saying \"$words\":"; cat "$work/err"; return; }
  [ ! -s "$work/out" ] || { fail "start-up printed to standard output for $what"; return; }
  echo "ok: refused $what"
}

# The build's own values, as --help shows them, for the accepted cases' "build default".
"$gateway" --help | awk '/^  LORARELAY_/ { n = $1; getline; getline; sub(/^ *build default "/, ""); sub(/", in force.*/, ""); print n "=" $0 }' >"$work/defaults"

# A build configured with board settings of its own holds them over a preset's, as values given,
# so where they clash a preset's start-up is refused in that build: its start-up cases run in a
# build with the table's board settings only.
ownboard=""
for pair in LORARELAY_SPI_DEVICE=spidev0.0 LORARELAY_PIN_SS=6 LORARELAY_PIN_DIO0=7 LORARELAY_PIN_RST=0 \
  LORARELAY_PIN_BUSY=none LORARELAY_PIN_DIO1=none LORARELAY_PIN_TXEN=none LORARELAY_PIN_RXEN=none \
  LORARELAY_TCXO=none LORARELAY_DIO2_SWITCH=off; do
  grep -qx "$pair" "$work/defaults" || ownboard="this build configures ${pair%%=*} otherwise"
done

long() { printf "%${1}s" | tr ' ' "$2"; }
label63=$(long 63 a)
name253="$label63.$label63.$label63.$(long 61 b)"

# CMake itself drops trailing blanks of a -D value, so the table has leading ones only.
# words the refusal must hold, or "accepted" | setting | value
while IFS='|' read -r words name value; do
  [ -n "$words" ] && check "$words" "$name" "$value"
done <<EOF
bytes long|LORARELAY_PLATFORM|123456789012345678901234
bytes long|LORARELAY_PLATFORM|Gateway München 1234567
accepted|LORARELAY_PLATFORM|12345678901234567890123
accepted|LORARELAY_PLATFORM|Gateway München
accepted|LORARELAY_PLATFORM|  spaces  inside
accepted|LORARELAY_EMAIL|
accepted|LORARELAY_EMAIL|$(long 39 e)
bytes long|LORARELAY_EMAIL|$(long 40 e)
accepted|LORARELAY_DESCRIPTION|$(long 63 d)
bytes long|LORARELAY_DESCRIPTION|$(long 64 d)
double quote|LORARELAY_EMAIL|a"b@example.org
backslash|LORARELAY_DESCRIPTION|back\slash
control character|LORARELAY_DESCRIPTION|tab$(printf '\t')here
control character|LORARELAY_PLATFORM|del$(printf '\177')
not valid UTF-8|LORARELAY_PLATFORM|Gate$(printf '\xff\xfe')way
not valid UTF-8|LORARELAY_EMAIL|$(printf '\xc3')
not valid UTF-8|LORARELAY_DESCRIPTION|overlong $(printf '\xc0\xaf')
not valid UTF-8|LORARELAY_DESCRIPTION|surrogate $(printf '\xed\xa0\x80')
not valid UTF-8|LORARELAY_DESCRIPTION|past U+10FFFF $(printf '\xf4\x90\x80\x80')
accepted|LORARELAY_DESCRIPTION|last plane $(printf '\xf4\x8f\xbf\xbf')
nor a host name|LORARELAY_SERVER1|127.0.0.256
nor a host name|LORARELAY_SERVER1|
nor a host name|LORARELAY_SERVER1| 127.0.0.1
nor a host name|LORARELAY_SERVER2|127.1
nor a host name|LORARELAY_SERVER2|127.0.0.01
nor a host name|LORARELAY_SERVER2|-lead.example.org
nor a host name|LORARELAY_SERVER2|under_score.example.org
nor a host name|LORARELAY_SERVER2|two..dots
nor a host name|LORARELAY_SERVER2|trailing.dot.
nor a host name|LORARELAY_SERVER2|server.example.org"; int x;
nor a host name|LORARELAY_SERVER2|$name253.c
longer than 63|LORARELAY_SERVER2|a${label63}.org
accepted|LORARELAY_SERVER2|$label63.org
accepted|LORARELAY_SERVER2|$name253
accepted|LORARELAY_SERVER2|localhost
accepted|LORARELAY_SERVER1|eu1.cloud.example.org
accepted|LORARELAY_SERVER2|198.51.100.7
accepted|LORARELAY_SERVER2|1.0.0.0
accepted|LORARELAY_SERVER2|223.255.255.255
nor a host name|LORARELAY_SERVER1|0x10
nor a host name|LORARELAY_SERVER2|0x7f.1
accepted|LORARELAY_SERVER2|0x10.example.org
names no host|LORARELAY_SERVER2|0.0.0.0
names no host|LORARELAY_SERVER2|0.1.2.3
broadcast|LORARELAY_SERVER2|255.255.255.255
multicast|LORARELAY_SERVER1|224.0.0.1
multicast|LORARELAY_SERVER2|239.255.255.250
reserved|LORARELAY_SERVER2|240.0.0.1
interface name|LORARELAY_IFACE|a-very-long-ifname
interface name|LORARELAY_IFACE|eth0"); int x; ("
interface name|LORARELAY_IFACE|eth\0
interface name|LORARELAY_IFACE|eth 0
interface name|LORARELAY_IFACE|
interface name|LORARELAY_IFACE|$(long 16 i)
accepted|LORARELAY_IFACE|$(long 15 i)
accepted|LORARELAY_IFACE|wlan0
accepted|LORARELAY_IFACE|eth0.1@x:y_z
whole number|LORARELAY_FREQ|868.1e6
whole number|LORARELAY_FREQ|0868100000
whole number|LORARELAY_FREQ|0
whole number|LORARELAY_FREQ|4294967296
whole number|LORARELAY_FREQ|
accepted|LORARELAY_FREQ|4294967295
accepted|LORARELAY_FREQ|433175000
whole number|LORARELAY_PORT|70000
whole number|LORARELAY_PORT|65536
whole number|LORARELAY_PORT|0
whole number|LORARELAY_PORT|01700
whole number|LORARELAY_PORT| 1700
accepted|LORARELAY_PORT|1
accepted|LORARELAY_PORT|65535
whole number|LORARELAY_SF|010
whole number|LORARELAY_SF|-1
whole number|LORARELAY_SF|16
whole number|LORARELAY_SF|seven
accepted|LORARELAY_SF|12
whole number|LORARELAY_PIN_SS|010
whole number|LORARELAY_PIN_SS|-1
whole number|LORARELAY_PIN_SS|64
whole number|LORARELAY_ALT|-0
whole number|LORARELAY_ALT|100001
whole number|LORARELAY_ALT|-100001
accepted|LORARELAY_ALT|-100000
accepted|LORARELAY_ALT|100000
decimal number|LORARELAY_LAT|north
decimal number|LORARELAY_LAT|010
decimal number|LORARELAY_LAT|90.0001
decimal number|LORARELAY_LAT|1.
decimal number|LORARELAY_LAT|
decimal number|LORARELAY_LON|-00.5
decimal number|LORARELAY_LON|-180.5
accepted|LORARELAY_LAT|-90
accepted|LORARELAY_LAT|-33.86
accepted|LORARELAY_LON|180
accepted|LORARELAY_LON|151.2
40-pin header|LORARELAY_PIN_DIO0|17
40-pin header|LORARELAY_PIN_DIO0|20
40-pin header|LORARELAY_PIN_RST|32
SPI bus uses|LORARELAY_PIN_SS|10
SPI bus uses|LORARELAY_PIN_SS|11
SPI bus uses|LORARELAY_PIN_DIO0|12
SPI bus uses|LORARELAY_PIN_RST|14
accepted|LORARELAY_PIN_SS|9
accepted|LORARELAY_PIN_RST|15
accepted|LORARELAY_PIN_SS|16
accepted|LORARELAY_PIN_SS|21
accepted|LORARELAY_PIN_RST|31
accepted|LORARELAY_PIN_DIO0|25
whole number|LORARELAY_PIN_SS|CE2
whole number|LORARELAY_PIN_SS|ce0
whole number|LORARELAY_PIN_SS|none
whole number|LORARELAY_PIN_RST|none
whole number|LORARELAY_PIN_DIO0|None
accepted|LORARELAY_PIN_SS|CE0
must be spidev0.0 or spidev0.1|LORARELAY_SPI_DEVICE|spidev1.0
must be spidev0.0 or spidev0.1|LORARELAY_SPI_DEVICE|/dev/spidev0.1
must be spidev0.0 or spidev0.1|LORARELAY_SPI_DEVICE|
accepted|LORARELAY_SPI_DEVICE|spidev0.1
accepted|LORARELAY_SPI_DEVICE|spidev0.0
whole number from 0 to 63 without leading zeros, or none|LORARELAY_PIN_BUSY|-1
whole number from 0 to 63 without leading zeros, or none|LORARELAY_PIN_DIO1|NONE
whole number from 0 to 63 without leading zeros, or none|LORARELAY_PIN_TXEN|CE0
40-pin header|LORARELAY_PIN_RXEN|18
SPI bus uses; wire the line to a free GPIO|LORARELAY_PIN_BUSY|10
SPI bus uses; wire the line to a free GPIO|LORARELAY_PIN_DIO1|13
SPI bus uses|LORARELAY_PIN_RXEN|14
accepted|LORARELAY_PIN_BUSY|none
accepted|LORARELAY_PIN_DIO1|none
accepted|LORARELAY_PIN_TXEN|none
accepted|LORARELAY_PIN_RXEN|none
voltage an SX126x gives its TCXO|LORARELAY_TCXO|1.9
voltage an SX126x gives its TCXO|LORARELAY_TCXO|1.80
voltage an SX126x gives its TCXO|LORARELAY_TCXO|3
voltage an SX126x gives its TCXO|LORARELAY_TCXO|1800
accepted|LORARELAY_TCXO|none
must be off or on|LORARELAY_DIO2_SWITCH|yes
accepted|LORARELAY_DIO2_SWITCH|off
must be none or the name of a board preset|LORARELAY_BOARD_PRESET|waveshare
must be none or the name of a board preset|LORARELAY_BOARD_PRESET|None
must be none or the name of a board preset|LORARELAY_BOARD_PRESET|
accepted|LORARELAY_BOARD_PRESET|none
accepted|LORARELAY_BOARD_PRESET|adafruit-rfm9x
accepted|LORARELAY_BOARD_PRESET|elecrow-rfm95
accepted|LORARELAY_BOARD_PRESET|waveshare-sx1262
accepted|LORARELAY_BOARD_PRESET|meshadv-pi
accepted|LORARELAY_BOARD_PRESET|meshadv-pi-33s
accepted|LORARELAY_BOARD_PRESET|meshadv-mini
accepted|LORARELAY_BOARD_PRESET|rak6421-slot1
accepted|LORARELAY_BOARD_PRESET|rak6421-slot2
accepted|LORARELAY_BOARD_PRESET|nebrahat
accepted|LORARELAY_BOARD_PRESET|zebrahat
accepted|LORARELAY_BOARD_PRESET|pimesh-v1
accepted|LORARELAY_BOARD_PRESET|pimesh-v2
must be off or on|LORARELAY_DOWNLINK|yes
must be off or on|LORARELAY_DOWNLINK|ON
must be off or on|LORARELAY_DOWNLINK|
accepted|LORARELAY_DOWNLINK|on
accepted|LORARELAY_DOWNLINK|off
whole number|LORARELAY_KEEPALIVE|0
whole number|LORARELAY_KEEPALIVE|3601
whole number|LORARELAY_KEEPALIVE|010
accepted|LORARELAY_KEEPALIVE|1
accepted|LORARELAY_KEEPALIVE|3600
whole number|LORARELAY_TX_POWER_MAX|23
whole number|LORARELAY_TX_POWER_MAX|1
accepted|LORARELAY_TX_POWER_MAX|2
accepted|LORARELAY_TX_POWER_MAX|20
must be boost|LORARELAY_PA|BOOST
must be boost|LORARELAY_PA|pa_boost
accepted|LORARELAY_PA|rfo
accepted|LORARELAY_PA|boost
or auto|LORARELAY_TX_FREQ_MIN|0
or auto|LORARELAY_TX_FREQ_MAX|Auto
accepted|LORARELAY_TX_FREQ_MIN|863000000
accepted|LORARELAY_TX_FREQ_MAX|auto
whole number from 1 to 60000|LORARELAY_TX_AIRTIME_MAX|60001
accepted|LORARELAY_TX_AIRTIME_MAX|20000
a percentage from 0.01 to 100|LORARELAY_TX_DUTY|0
a percentage from 0.01 to 100|LORARELAY_TX_DUTY|0.001
a percentage from 0.01 to 100|LORARELAY_TX_DUTY|100.01
a percentage from 0.01 to 100|LORARELAY_TX_DUTY|1%
a percentage from 0.01 to 100|LORARELAY_TX_DUTY|01
a percentage from 0.01 to 100|LORARELAY_TX_DUTY|1.
a percentage from 0.01 to 100|LORARELAY_TX_DUTY|Off
accepted|LORARELAY_TX_DUTY|0.01
accepted|LORARELAY_TX_DUTY|100
accepted|LORARELAY_TX_DUTY|0.1
accepted|LORARELAY_TX_DUTY|off
accepted|LORARELAY_TX_DUTY|auto
must be udp or station|LORARELAY_PROTOCOL|lns
must be udp or station|LORARELAY_PROTOCOL|
accepted|LORARELAY_PROTOCOL|station
accepted|LORARELAY_PROTOCOL|udp
must be an absolute path|LORARELAY_STATION_DIR|etc/lorarelay
must be an absolute path|LORARELAY_STATION_DIR|
must be an absolute path|LORARELAY_STATION_DIR|/$(long 246 d)
accepted|LORARELAY_STATION_DIR|/$(long 245 d)
accepted|LORARELAY_STATION_DIR|/var/lib/lorarelay station
EOF

# Values each taken alone that do not fit together: both places refuse them, start-up in one
# line naming both settings, with status 78.
while IFS='|' read -r words first second; do
  [ -n "$words" ] || continue
  configure "-D$first" "-D$second"
  configured=$?
  env "$first" "$second" "$gateway" --help >"$work/out" 2>"$work/err"
  started=$?
  what="$first $second"
  [ $configured -ne 0 ] && tr -s '\n ' '  ' <"$work/log" | grep -aq -- "$words" ||
    { fail "configure took $what, or refused it without saying \"$words\":"; cat "$work/log"; continue; }
  [ $started -eq 78 ] && [ "$(wc -l <"$work/err")" -eq 1 ] &&
    grep -q "^lorarelay: ${first%%=*}=\".*\" and ${second%%=*}=\".*$words" "$work/err" ||
    { fail "start-up did not refuse $what in one line naming both, saying \"$words\":"; cat "$work/err"; continue; }
  echo "ok: refused $what together"
done <<EOF
are one pin|LORARELAY_PIN_SS=5|LORARELAY_PIN_DIO0=5
are one pin|LORARELAY_PIN_DIO0=24|LORARELAY_PIN_RST=24
do not match: the chip select of spidev0.0 is CE0|LORARELAY_SPI_DEVICE=spidev0.0|LORARELAY_PIN_SS=CE1
do not match: the chip select of spidev0.1 is CE1|LORARELAY_SPI_DEVICE=spidev0.1|LORARELAY_PIN_SS=CE0
which interrupts on DIO0|LORARELAY_PIN_DIO0=none|LORARELAY_PIN_BUSY=none
interrupts on DIO1|LORARELAY_PIN_BUSY=28|LORARELAY_PIN_DIO1=none
TXEN belongs to the SX126x family|LORARELAY_PIN_BUSY=none|LORARELAY_PIN_TXEN=26
a TCXO on DIO3 belongs to the SX126x family|LORARELAY_PIN_BUSY=none|LORARELAY_TCXO=1.8
DIO2 as RF switch belongs to the SX126x family|LORARELAY_PIN_BUSY=none|LORARELAY_DIO2_SWITCH=on
a power above 20 dBm belongs to the SX126x family|LORARELAY_PIN_BUSY=none|LORARELAY_TX_POWER_MAX=21
are one pin|LORARELAY_PIN_BUSY=27|LORARELAY_PIN_DIO1=27
is not below its highest|LORARELAY_TX_FREQ_MIN=869000000|LORARELAY_TX_FREQ_MAX=868000000
not inside one band|LORARELAY_TX_FREQ_MIN=433050000|LORARELAY_TX_FREQ_MAX=870000000
EOF

# Values that fit together only with each other: both places take them, the gateway showing
# each in force.
while read -ra pairs; do
  [ "${#pairs[@]}" -gt 0 ] || continue
  args=()
  for pair in "${pairs[@]}"; do args+=("-D$pair"); done
  configure "${args[@]}" || { fail "configure refused ${pairs[*]}:"; cat "$work/log"; continue; }
  if [[ "${pairs[*]}" == *LORARELAY_BOARD_PRESET=* ]] && [ -n "$ownboard" ]; then
    echo "ok: configure accepted ${pairs[*]} together; its start-up is not tried: $ownboard"
    continue
  fi
  env "${pairs[@]}" "$gateway" --help >"$work/out" 2>"$work/err" || { fail "start-up refused ${pairs[*]}:"; cat "$work/err"; continue; }
  for pair in "${pairs[@]}"; do
    grep -A2 -x "  ${pair%%=*}" "$work/out" | grep -qF "in force \"${pair#*=}\"" || fail "--help does not show $pair in force"
  done
  echo "ok: accepted ${pairs[*]} together"
done <<EOF
LORARELAY_PIN_BUSY=28 LORARELAY_PIN_DIO1=27 LORARELAY_PIN_DIO0=none LORARELAY_PIN_TXEN=26 LORARELAY_PIN_RXEN=25 LORARELAY_TCXO=3.3 LORARELAY_DIO2_SWITCH=on
LORARELAY_SPI_DEVICE=spidev0.1 LORARELAY_PIN_SS=CE1
LORARELAY_PIN_BUSY=28 LORARELAY_PIN_DIO1=27 LORARELAY_PIN_DIO0=none LORARELAY_TX_POWER_MAX=22
LORARELAY_PIN_BUSY=28 LORARELAY_PIN_DIO1=27 LORARELAY_PIN_DIO0=none LORARELAY_TCXO=1.6
LORARELAY_PIN_BUSY=28 LORARELAY_PIN_DIO1=27 LORARELAY_PIN_DIO0=none LORARELAY_TCXO=1.7
LORARELAY_PIN_BUSY=28 LORARELAY_PIN_DIO1=27 LORARELAY_PIN_DIO0=none LORARELAY_TCXO=1.8
LORARELAY_PIN_BUSY=28 LORARELAY_PIN_DIO1=27 LORARELAY_PIN_DIO0=none LORARELAY_TCXO=2.2
LORARELAY_PIN_BUSY=28 LORARELAY_PIN_DIO1=27 LORARELAY_PIN_DIO0=none LORARELAY_TCXO=2.4
LORARELAY_PIN_BUSY=28 LORARELAY_PIN_DIO1=27 LORARELAY_PIN_DIO0=none LORARELAY_TCXO=2.7
LORARELAY_PIN_BUSY=28 LORARELAY_PIN_DIO1=27 LORARELAY_PIN_DIO0=none LORARELAY_TCXO=3.0
LORARELAY_BOARD_PRESET=meshadv-pi LORARELAY_PIN_RST=5 LORARELAY_TCXO=3.3
EOF

# A board preset's values are the board settings' in force where none is given, and its names and
# sources are listed by --help and in the README's table of boards.
if [ -z "$ownboard" ]; then
  env LORARELAY_BOARD_PRESET=rak6421-slot2 "$gateway" --help >"$work/out" 2>"$work/err" || fail "start-up refused the preset rak6421-slot2"
  for pair in LORARELAY_SPI_DEVICE=spidev0.1 LORARELAY_PIN_SS=CE1 LORARELAY_PIN_DIO0=none LORARELAY_PIN_RST=5 LORARELAY_PIN_BUSY=24 LORARELAY_PIN_DIO1=1 LORARELAY_PIN_TXEN=none LORARELAY_TCXO=1.8 LORARELAY_DIO2_SWITCH=on; do
    grep -A2 -x "  ${pair%%=*}" "$work/out" | grep -qF "in force \"${pair#*=}\"" || fail "--help with rak6421-slot2 does not show $pair in force"
  done
else
  echo "ok: a preset's values in force are not looked at: $ownboard"
fi
"$gateway" --help | sed -n '/^Board presets/,$p' | awk '/^  [a-z]/ { print $1 }' >"$work/presets"
[ "$(wc -l <"$work/presets")" -gt 0 ] || fail "--help lists no board preset"
while read -r preset; do
  grep -q "^| \`$preset\` | .*| .* |$" "$source_dir/README.md" || fail "the README's table of boards has no $preset"
  grep -qx "accepted|LORARELAY_BOARD_PRESET|$preset" "$0" || fail "no case above takes the preset $preset"
done <"$work/presets"

# Taken with a warning, at both places.
for case in "LORARELAY_SF|13|outside 7 to 12" "LORARELAY_FREQ|433|outside the 137 to 1020 MHz"; do
  IFS='|' read -r name value words <<<"$case"
  configure "-D$name=$value" && grep -q "$words" "$work/log" || fail "configure should take $name=$value with a warning"
  startup "$name" "$value" && grep -q "^lorarelay: warning: $name=$value is $words" "$work/err" ||
    fail "start-up should take $name=$value with a warning"
done
# Every setting --help lists has a value taken and a value refused above, and a row in the
# README's table of settings.
while IFS='=' read -r name _; do
  grep -qx "$name" "$work/accepted" || fail "no case above takes a value of $name"
  grep -qx "$name" "$work/refused" || fail "no case above refuses a value of $name"
  grep -q "^| .*\`$name\`.* |" "$source_dir/README.md" || fail "the README's table of settings has no $name"
done <"$work/defaults"
[ "$(wc -l <"$work/defaults")" -gt 0 ] || fail "--help lists no setting"
configure -DLORARELAY_BOARD=arduino
[ $? -ne 0 ] && grep -q "not a board" "$work/log" || fail "configure should refuse LORARELAY_BOARD=arduino"

[ "$failures" -eq 0 ] && echo "ok: configure time and start-up agree on every case"
