#!/usr/bin/env bash
# The arm64 lorarelay on a real kernel: Debian 12's own arm64 kernel boots in QEMU's Raspberry Pi
# 3 B (raspi3b, no network device) from an initramfs, and its pinctrl-bcm2835 GPIO driver, GPIO
# character device, spi-bcm2835 and spidev serve the gateway. Everything comes from Debian's
# packages at run time; the guest's init (tests/realkernel/init) runs the cases and this script
# checks what it printed. A second boot declares the same GPIO block a Pi 4's
# (tests/realkernel/rpi3b-bcm2711.dts), so the driver serves it as pinctrl-bcm2711. A third, on
# QEMU's virt machine, gives the Linux board real edges: its PL061 GPIO line 3 is the power button,
# which this script presses through QEMU's monitor.
#
#   run.sh BUILD_DIR     (BUILD_DIR: an arm64 build holding lorarelay and lorarelay-edgeprobe;
#                         root or sudo for apt)
#
# QEMU 7.2 emulates the GPIO block but not the SPI0 controller, whose transfers time out: with no
# transceiver to talk to, the gateway ends as it does when none answers.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
presser=""
trap '[ -z "$presser" ] || kill "$presser" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

echo "== fetching the kernel, busybox and gpiod for arm64 =="
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
  $sudo apt-get update -qq
fi
bash "$here/../../.ci/deps" qemu-system-arm device-tree-compiler cpio
kernel=$(apt-cache depends linux-image-arm64:arm64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*-arm64\).*/\1/p' | head -n 1)
[ -n "$kernel" ] || { echo "FAIL: no arm64 kernel package found"; exit 1; }
# With the libraries of the Basics Station client and theirs.
(cd "$work" && apt-get download -qq "$kernel:arm64" busybox-static:arm64 gpiod:arm64 libgpiod2:arm64 \
  libc6:arm64 libwebsockets17:arm64 libssl3:arm64 libc-ares2:arm64 libcap2:arm64 zlib1g:arm64 \
  2>/dev/null)
mkdir "$work/pkg"
for deb in "$work"/*.deb; do
  dpkg-deb -x "$deb" "$work/pkg"
done
release=${kernel#linux-image-}

echo "== the device tree and the initramfs =="
dtc -q -I dtb -O dts -o "$work/base.dts" "$work/pkg/usr/lib/linux-image-$release/broadcom/bcm2837-rpi-3-b.dtb"
cp "$here/rpi3b.dts" "$here/rpi3b-bcm2711.dts" "$work/"
for tree in rpi3b rpi3b-bcm2711; do
  dtc -q -I dts -O dtb -o "$work/$tree.dtb" "$work/$tree.dts"
done

root=$work/root
mkdir -p "$root"/{bin,usr/bin,lib/aarch64-linux-gnu,modules,proc,sys,dev,tmp,etc}
cp "$work/pkg/bin/busybox" "$root/bin/"
cp "$work/pkg/usr/bin/gpioset" "$root/usr/bin/"
# The libraries lorarelay, its probe and gpioset need, and those they need in turn, from the arm64
# packages, with the loader where programs look for it.
copied=""
needs="$build/lorarelay $build/lorarelay-edgeprobe $work/pkg/usr/bin/gpioset"
while [ -n "$needs" ]; do
  more=""
  for lib in $(readelf -d $needs | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u) ld-linux-aarch64.so.1; do
    case " $copied " in *" $lib "*) continue ;; esac
    found=$(find "$work/pkg/lib" "$work/pkg/usr/lib" -name "$lib" | head -n 1)
    [ -n "$found" ] || { echo "FAIL: $lib, which lorarelay or gpioset needs, is in none of the packages"; exit 1; }
    cp -L "$found" "$root/lib/aarch64-linux-gnu/"
    copied="$copied $lib"
    more="$more $root/lib/aarch64-linux-gnu/$lib"
  done
  needs=$more
done
ln -s aarch64-linux-gnu/ld-linux-aarch64.so.1 "$root/lib/ld-linux-aarch64.so.1"
modules=$work/pkg/lib/modules/$release/kernel
cp "$modules/drivers/spi/spi-bcm2835.ko" "$modules/drivers/watchdog/bcm2835_wdt.ko" "$root/modules/"
cp "$build/lorarelay" "$build/lorarelay-edgeprobe" "$root/"
cp "$here/init" "$root/init"
chmod 755 "$root/init"
printf 'root:x:0:0::/:/bin/sh\npi:x:1000:1000::/tmp:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\npi:x:1000:\n' >"$root/etc/group"
(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 >"$work/initramfs.gz"

boot() { # what, the guest's output, the machine's options...
  local what=$1 out=$2 start
  shift 2
  echo "== booting $kernel on $what =="
  start=$(date +%s)
  # Straight to a file, which the presses below watch as the guest writes it.
  timeout 300 qemu-system-aarch64 "$@" -m 1G -no-reboot -nographic -serial stdio \
    -kernel "$work/pkg/boot/vmlinuz-$release" -initrd "$work/initramfs.gz" \
    -append "console=ttyAMA0 rdinit=/init panic=-1 quiet loglevel=3" </dev/null >"$out.raw" || true
  echo "the guest ran for $(($(date +%s) - start)) s"
  tr -d '\r' <"$out.raw" >"$out"
  grep -q '^=== end$' "$out" || { cat "$out"; echo "FAIL: the guest did not run to its end"; exit 1; }
}
# Presses the virt machine's power button a second after the guest's output gains each line
# given, in turn: the button holds the PL061's line 3 high for 100 ms. The monitor's pipe is opened
# for reading too, which never waits, whether QEMU still reads it or not.
press() { # the guest's raw output, lines...
  local out=$1 line
  shift
  for line in "$@"; do
    for _ in $(seq 600); do
      grep -q "^$line" "$out" 2>/dev/null && break
      sleep 0.1
    done
    sleep 1
    echo system_powerdown 1<>"$work/monitor.in"
  done
}
boot "raspi3b with rpi3b.dtb" "$work/guest" -M raspi3b -monitor none -dtb "$work/rpi3b.dtb"
boot "raspi3b with rpi3b-bcm2711.dtb" "$work/guest-bcm2711" -M raspi3b -monitor none \
  -dtb "$work/rpi3b-bcm2711.dtb"
# QEMU's monitor reads monitor.in and writes monitor.out, which no one reads.
mkfifo "$work/monitor.in" "$work/monitor.out"
press "$work/guest-virt.raw" "waiting 10000 ms" "sleeping 3000 ms" >/dev/null 2>&1 &
presser=$!
boot "virt, its power button on GPIO line 3" "$work/guest-virt" -M virt -cpu cortex-a53 \
  -monitor "pipe:$work/monitor"
kill "$presser" 2>/dev/null || true
presser=""
guest=$work/guest

part() { awk -v want="=== $1" '$0 == want { on = 1; next } /^=== / { on = 0 } on' "$guest"; }
expect() { # what, part, extended regular expression its text must match
  if part "$2" | grep -qE -- "$3"; then
    echo "ok: $1"
  else
    fail "$1: no line matching \"$3\" in $2:"
    part "$2"
  fi
}
lines() { part "$1" | grep -c . || true; }
# The consumer and direction debugfs shows for a line (by its name in the device tree), on the chip
# with the label given.
held() { # part, line name, chip label
  part "$1" | awk -v line="$2" -v label="$3:" '/^gpiochip/ { chip = $NF } chip == label && $2 == "(" line { sub(/.*\|/, ""); sub(/ *\) /, " "); print $1, $2 }'
}
# What depends on the GPIO driver, checked on each boot: the SPI driver's chip selects, the
# gateway's three lines on the chip with the given label, DIO0's edge request, and the waits of the
# probe (lorarelay-edgeprobe), which runs the Linux board's edge request and waits as the gateway's
# start-up and loop make them. Each wait of MS ms ends with 0, no sooner than MS ms after it began
# on the board's clock and within a second more, where a length taken in other units would show.
# No edge can come: nothing drives GPIO 4, and QEMU's GPIO block keeps no edge detection (its
# GPREN0 reads 0 from QEMU's monitor while the kernel has set GPIO 4's bit) and has no interrupt.
driver() { # chip label
  local chip=$1 line name took ms
  expect "$chip: the kernel's SPI driver holds CE0 (GPIO 8) whenever spidev0.0 exists" held-by-the-kernel 'SPI_CE0_N +\|spi0 CS0'
  expect "$chip: and CE1 (GPIO 7)" held-by-the-kernel 'SPI_CE1_N +\|spi0 CS1'
  for line in "GPIO25 out" "GPIO_GCLK in" "GPIO17 out"; do
    name=${line% *}
    [ "$(held "gateway gpio" "$name" "$chip")" = "lorarelay ${line#* }" ] &&
      echo "ok: $chip: $name is held by lorarelay as ${line#* }put" ||
      { fail "$chip: $name is not held by lorarelay as ${line#* }put:"; part "gateway gpio"; }
  done
  # DIO0's request gains rising-edge detection at start-up, so the line is an interrupt while the
  # gateway runs.
  expect "$chip: DIO0 (GPIO 4) is requested with edge detection (IRQ in debugfs)" "gateway gpio" 'GPIO_GCLK +\|lorarelay +\) in +[a-z?]+ +IRQ'
  expect "$chip: with no transceiver (QEMU's SPI0 answers nothing) the gateway ends with status 1" "gateway status" '^1$'

  expect "$chip: the probe sets the board up" "probe stdout" '^set-up: 0$'
  expect "$chip: and DIO0's edge request is accepted" "probe stdout" '^edge request: 0$'
  [ "$(held "probe gpio" GPIO_GCLK "$chip")" = "lorarelay in" ] &&
    expect "$chip: DIO0 is an input and an interrupt while the probe waits" "probe gpio" 'GPIO_GCLK +\|lorarelay +\) in +[a-z?]+ +IRQ' ||
    { fail "$chip: DIO0 is not held by the probe as input:"; part "probe gpio"; }
  for ms in 20 200 2000; do
    took=$(part "probe stdout" | sed -n "s/^wait $ms ms: 0 after \([0-9]*\) us, DIO0 [a-z]*$/\1/p")
    if [ -n "$took" ] && [ "$took" -ge $((ms * 1000)) ] && [ "$took" -lt $((ms * 1000 + 1000000)) ]; then
      echo "ok: $chip: a wait of $ms ms on DIO0's request ends with no edge after $took us"
    else
      fail "$chip: the wait of $ms ms did not end with no edge after $ms to $((ms + 1000)) ms:"
      part "probe stdout"
    fi
  done
  expect "$chip: and the probe ends with status 0" "probe status" '^0$'
  [ "$(lines "probe stderr")" -eq 0 ] || { fail "$chip: the probe said something on standard error:"; part "probe stderr"; }
}

echo "== what the guest shows =="
driver pinctrl-bcm2835

# The trace as tokens: N and R for the levels set on NSS (GPIO 25) and RST (GPIO 17), M for an SPI
# message. The kernel numbers lines from the chip's base, which debugfs gives.
base=$(part held-by-the-kernel | sed -n 's/^gpiochip[0-9]*: GPIOs \([0-9]*\)-.*pinctrl-bcm2835:$/\1/p')
tokens=$(part trace | awk -v nss=$((base + 25)) -v rst=$((base + 17)) '
  $5 == "gpio_value:" && $6 == nss { printf "N%s ", $8 }
  $5 == "gpio_value:" && $6 == rst { printf "R%s ", $8 }
  $5 == "spi_message_start:" { printf "M " }')
# Requested as outputs (driven low), NSS set high at once; the first reset pulse (high: an SX1272's)
# and a version read framed by NSS falling and rising; the second pulse (low: an SX1276's) and
# the second read.
order="N0 N1 R0 R1 R0 N0 M N1 R0 R1 N0 M N1 "
[ "$tokens" = "$order" ] &&
  echo "ok: NSS is high before the first SPI message; reset pulses and version reads in order" ||
  fail "the trace's order is \"$tokens\", not \"$order\""

expect "standard output as always" "gateway stdout" '^Version: 0x0$'
[ "$(part "gateway stdout")" = "$(printf 'Unrecognized transceiver.\nVersion: 0x0')" ] || fail "other lines on standard output"
expect "the failing transfers are named once" "gateway stderr" '^lorarelay: an SPI transfer on /dev/spidev0.0 failed: Connection timed out; check'
expect "and that SPI is not there to ask a transceiver" "gateway stderr" '^lorarelay: SPI channel 0 \(/dev/spidev0.0\) is not available, so no transceiver could be asked; enable SPI'
[ "$(lines "gateway stderr")" -eq 2 ] || fail "gateway: not two lines on standard error"

expect "a line held by gpioset is named" "busy stderr" '^lorarelay: cannot request GPIO 25 \(wiringPi pin 6\) on /dev/gpiochip0: Device or resource busy; the line is held by'
expect "no spidev0.0 is named" "nospidev stderr" '^lorarelay: cannot open /dev/spidev0.0: No such file or directory; enable SPI'
expect "and SPI, not the wiring, given as the reason" "nospidev stderr" '^lorarelay: SPI channel 0 \(/dev/spidev0.0\) is not available'
[ "$(lines "nospidev stderr")" -eq 2 ] || fail "no spidev: not two lines on standard error"
expect "a user without rights to the GPIO chip is told so" "otheruser stderr" '^lorarelay: cannot open /dev/gpiochip0: Permission denied; .*gpio group'
expect "and without rights to spidev" "otheruser stderr" '^lorarelay: cannot open /dev/spidev0.0: Permission denied; .*spi group'
expect "CE0 as NSS is refused before any line is requested" "ce0 stderr" '^lorarelay: LORARELAY_PIN_SS="10" is wiringPi pin 10 \(GPIO 8, SPI CE0\), which the SPI bus uses'
expect "with status 78" "ce0 status" '^78$'

echo "== the SX1262 preset: its lines, BUSY read before the command, DIO1's edges =="
# Waveshare's SX1262 HAT: NSS GPIO 21 and RESET 18 outputs, BUSY 20 an input, DIO1 16 an input
# with edge detection; DIO0 (GPIO 4) is not asked for.
for line in "GPIO21 out" "GPIO18 out" "GPIO20 in" "GPIO16 in"; do
  name=${line% *}
  [ "$(held "sx1262 gpio" "$name" pinctrl-bcm2835)" = "lorarelay ${line#* }" ] &&
    echo "ok: SX1262: $name is held by lorarelay as ${line#* }put" ||
    { fail "SX1262: $name is not held by lorarelay as ${line#* }put:"; part "sx1262 gpio"; }
done
expect "SX1262: DIO1 (GPIO 16) is requested with edge detection" "sx1262 gpio" 'GPIO16 +\|lorarelay +\) in +[a-z?]+ +IRQ'
! part "sx1262 gpio" | grep -q 'GPIO_GCLK *|lorarelay' && echo "ok: SX1262: DIO0 (GPIO 4) is not requested" ||
  fail "SX1262: DIO0 is requested on an SX126x board"
expect "SX1262: with no transceiver the gateway ends with status 1" "sx1262 status" '^1$'
[ "$(part "sx1262 stdout")" = "$(printf 'Unrecognized transceiver.\nVersion: 0x0')" ] &&
  echo "ok: SX1262: no transceiver is said as on an SX127x board" || { fail "SX1262: other lines on standard output:"; part "sx1262 stdout"; }
expect "SX1262: and SPI named as the reason" "sx1262 stderr" '^lorarelay: SPI channel 0 \(/dev/spidev0.0\) is not available'
# N and R the levels set on NSS (GPIO 21) and RESET (GPIO 18), B a reading of BUSY (GPIO 20), M an
# SPI message: the reset pulse, then BUSY read low, then GetStatus framed by NSS.
tokens=$(part sx1262-trace | awk -v nss=$((base + 21)) -v rst=$((base + 18)) -v busy=$((base + 20)) '
  $5 == "gpio_value:" && $6 == nss && $7 == "set" { printf "N%s ", $8 }
  $5 == "gpio_value:" && $6 == rst && $7 == "set" { printf "R%s ", $8 }
  $5 == "gpio_value:" && $6 == busy && $7 == "get" { printf "B%s ", $8 }
  $5 == "spi_message_start:" { printf "M " }')
grep -qE '^N0 N1 (R0 )+R1 (B0 )+N0 M N1 $' <<<"$tokens" &&
  echo "ok: SX1262: NSS high, the reset pulse, BUSY read low, then GetStatus framed by NSS" ||
  fail "SX1262: the trace's order is \"$tokens\""
expect "SX1262: the probe sets the board up on DIO1's line" "probe-dio1 stdout" '^set-up: 0$'
expect "SX1262: and DIO1's edge request is accepted" "probe-dio1 stdout" '^edge request: 0$'
expect "SX1262: DIO1 is an input and an interrupt while the probe waits" "probe-dio1 gpio" 'GPIO16 +\|lorarelay +\) in +[a-z?]+ +IRQ'
for ms in 20 200 2000; do
  took=$(part "probe-dio1 stdout" | sed -n "s/^wait $ms ms: 0 after \([0-9]*\) us, DIO0 [a-z]*$/\1/p")
  if [ -n "$took" ] && [ "$took" -ge $((ms * 1000)) ] && [ "$took" -lt $((ms * 1000 + 1000000)) ]; then
    echo "ok: SX1262: a wait of $ms ms on DIO1's request ends with no edge after $took us"
  else
    fail "SX1262: the wait of $ms ms on DIO1 did not end with no edge after $ms to $((ms + 1000)) ms:"
    part "probe-dio1 stdout"
  fi
done

echo "== what the guest shows with the GPIO block as a Pi 4's =="
guest=$work/guest-bcm2711
driver pinctrl-bcm2711

echo "== what the guest shows on virt, the power button pressed while the probe waits and sleeps =="
guest=$work/guest-virt
expect "PL061: the probe sets the board up" "button stdout" '^set-up: 0$'
expect "PL061: on the PL061's chip" "button gpio" ' 9030000\.pl061:$'
expect "PL061: where the power button's line is requested with edge detection" "button gpio" '\|lorarelay +\) in +[a-z?]+ +IRQ'
expect "PL061: and the edge request is accepted" "button stdout" '^edge request: 0$'
# The edge's time, the kernel's time stamp on the board's clock, from the wait's start: within the
# wait it ended, and before the wait where it came while the probe slept; in no other wait.
edge() { # wait's length in ms
  part "button stdout" | sed -n "s/^wait $1 ms: 1 after \([0-9]*\) us, the edge \(-*[0-9]*\) us after the wait began, DIO0 [a-z]*$/\1 \2/p"
}
read -r took at <<<"$(edge 10000)" || true
[ -n "$at" ] && [ "$at" -ge 0 ] && [ "$at" -le "$took" ] && [ "$took" -lt 10000000 ] &&
  echo "ok: PL061: the press ends the wait with the edge, $at us after the wait began, $took us" ||
  { fail "PL061: the press did not end the wait with its edge in it:"; part "button stdout"; }
read -r took at <<<"$(edge 0)" || true
[ -n "$at" ] && [ "$at" -lt 0 ] && [ "$at" -gt -4000000 ] &&
  echo "ok: PL061: the press while the probe slept is kept for the next wait, the edge $((-at)) us before it" ||
  { fail "PL061: the press while the probe slept was not reported by the next wait, from the sleep:"; part "button stdout"; }
expect "PL061: and reported once" "button stdout" '^wait 50 ms: 0 after'
expect "PL061: the probe ends with status 0" "button status" '^0$'
[ "$(lines "button stderr")" -eq 0 ] || { fail "PL061: the probe said something on standard error:"; part "button stderr"; }

if [ "$failures" -ne 0 ]; then
  echo "== the guest's output =="
  cat "$work/guest" "$work/guest-bcm2711" "$work/guest-virt"
  exit 1
fi
echo "ok: the gateway on the real kernel"
