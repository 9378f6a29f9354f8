#!/usr/bin/env bash
# The build refuses settings that would make a broken gateway, with a message naming the setting,
# and accepts the edge values that are fine.
set -u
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
  elif ! grep -q -- "$words" "$work/log"; then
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

refused 'characters long' -DLORARELAY_PLATFORM=123456789012345678901234
refused 'double quote' '-DLORARELAY_EMAIL=a"b@example.org'
refused 'backslash' '-DLORARELAY_DESCRIPTION=back\slash'
refused 'control character' "-DLORARELAY_DESCRIPTION=tab$(printf '\t')here"
refused 'dotted-quad' -DLORARELAY_SERVER2=localhost
refused 'dotted-quad' -DLORARELAY_SERVER1=127.0.0.256
refused 'dotted-quad' -DLORARELAY_SERVER2=127.1
refused 'interface name' -DLORARELAY_IFACE=a-very-long-ifname
refused 'whole number' -DLORARELAY_FREQ=868.1e6
refused 'decimal number' -DLORARELAY_LAT=north
refused 'whole number' -DLORARELAY_PORT=70000
accepted -DLORARELAY_PLATFORM=12345678901234567890123 -DLORARELAY_LAT=-33.86 -DLORARELAY_LON=151.2
if configure -DLORARELAY_SF=13 && grep -q 'outside 7 to 12' "$work/log"; then
  echo "ok: SF 13 is built with a warning"
else
  echo "FAIL: SF 13 should configure with a warning"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ]
