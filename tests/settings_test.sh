#!/usr/bin/env bash
# The build refuses settings that would make a broken gateway, with a message naming the setting,
# and accepts the edge values that are fine.
set -u
export LC_ALL=C
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

configure() {
  rm -rf "$work/b"
  cmake -S "$source_dir" -B "$work/b" -DLORARELAY_TESTS=OFF "$@" >"$work/log" 2>&1
}

refused() { # expected words, then settings
  local words=$1
  shift
  if configure "$@"; then
    echo "FAIL: accepted $*"
    failures=$((failures + 1))
  elif ! grep -aq -- "$words" "$work/log"; then
    echo "FAIL: refused $* without saying \"$words\":"
    cat "$work/log"
    failures=$((failures + 1))
  else
    echo "ok: refused $*"
  fi
}

accepted() {
  if configure "$@"; then
    echo "ok: accepted $*"
  else
    echo "FAIL: refused $*:"
    cat "$work/log"
    failures=$((failures + 1))
  fi
}

# Each refusal: the words the message must hold, then the setting.
while IFS='|' read -r words setting; do
  [ -n "$words" ] && refused "$words" "$setting"
done <<EOF
characters long|-DLORARELAY_PLATFORM=123456789012345678901234
characters long|-DLORARELAY_PLATFORM=Gateway München 1234567
double quote|-DLORARELAY_EMAIL=a"b@example.org
backslash|-DLORARELAY_DESCRIPTION=back\slash
control character|-DLORARELAY_DESCRIPTION=tab$(printf '\t')here
not valid UTF-8|-DLORARELAY_PLATFORM=Gate$(printf '\xff\xfe')way
not valid UTF-8|-DLORARELAY_EMAIL=$(printf '\xc3')
not valid UTF-8|-DLORARELAY_DESCRIPTION=overlong $(printf '\xc0\xaf')
not valid UTF-8|-DLORARELAY_DESCRIPTION=surrogate $(printf '\xed\xa0\x80')
not valid UTF-8|-DLORARELAY_DESCRIPTION=past U+10FFFF $(printf '\xf4\x90\x80\x80')
nor a host name|-DLORARELAY_SERVER1=127.0.0.256
nor a host name|-DLORARELAY_SERVER2=127.1
nor a host name|-DLORARELAY_SERVER2=-lead.example.org
nor a host name|-DLORARELAY_SERVER2=under_score.example.org
nor a host name|-DLORARELAY_SERVER2=two..dots
nor a host name|-DLORARELAY_SERVER2=server.example.org"; int x;
longer than 63|-DLORARELAY_SERVER2=a123456789012345678901234567890123456789012345678901234567890123.org
names no host|-DLORARELAY_SERVER2=0.0.0.0
broadcast|-DLORARELAY_SERVER2=255.255.255.255
multicast|-DLORARELAY_SERVER1=224.0.0.1
multicast|-DLORARELAY_SERVER2=239.255.255.250
interface name|-DLORARELAY_IFACE=a-very-long-ifname
interface name|-DLORARELAY_IFACE=eth0"); int x; ("
interface name|-DLORARELAY_IFACE=eth\0
interface name|-DLORARELAY_IFACE=
whole number|-DLORARELAY_FREQ=868.1e6
whole number|-DLORARELAY_FREQ=0868100000
whole number|-DLORARELAY_PORT=70000
whole number|-DLORARELAY_PORT=01700
whole number|-DLORARELAY_SF=010
whole number|-DLORARELAY_PIN_SS=010
whole number|-DLORARELAY_ALT=-0
decimal number|-DLORARELAY_LAT=north
decimal number|-DLORARELAY_LAT=010
decimal number|-DLORARELAY_LON=-00.5
40-pin header|-DLORARELAY_PIN_DIO0=17
40-pin header|-DLORARELAY_PIN_RST=32
not a board|-DLORARELAY_BOARD=arduino
EOF
accepted -DLORARELAY_PLATFORM=12345678901234567890123 -DLORARELAY_LAT=-33.86 -DLORARELAY_LON=151.2
accepted "-DLORARELAY_DESCRIPTION=Gateway München" -DLORARELAY_LAT=0.5 -DLORARELAY_ALT=0
accepted -DLORARELAY_SERVER2=localhost -DLORARELAY_SERVER1=eu1.cloud.example.org -DLORARELAY_IFACE=wlan0
accepted -DLORARELAY_SERVER2=198.51.100.7 -DLORARELAY_PIN_SS=31 -DLORARELAY_IFACE=eth0.1@x:y_z
accepted -DLORARELAY_BOARD=sim -DLORARELAY_PIN_SS=21
if configure -DLORARELAY_SF=13 && grep -q 'outside 7 to 12' "$work/log"; then
  echo "ok: SF 13 is built with a warning"
else
  echo "FAIL: SF 13 should configure with a warning"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ]
