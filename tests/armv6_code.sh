#!/usr/bin/env bash
# Whether an ARM program is ARMv6 code with VFPv2 alone, as the Pi 1 and Zero (ARM1176) run it:
# its build attributes say so, and its disassembly has no instruction of a later architecture
# (ARMv6K, ARMv6T2, ARMv7: movw/movt, barriers, the byte, halfword and doubleword exclusives,
# bitfields, divides, hints), of NEON or VFPv3 (immediates, d16-d31). The one exception is
# libgcc's unwinder, whose routines for d16-d31 run only for frames that saved those registers,
# which VFPv2 code never has.
#
#   bash tests/armv6_code.sh PROGRAM
set -euo pipefail
program=$1
attributes=$(arm-linux-gnueabi-readelf -A "$program")
grep -q 'Tag_CPU_arch: v6$' <<<"$attributes" || { echo "FAIL: $program is not ARMv6 code: $(grep Tag_CPU_arch: <<<"$attributes")"; exit 1; }
if grep -E 'Tag_Advanced_SIMD_arch|Tag_FP_arch: VFPv[3-9]' <<<"$attributes"; then
  echo "FAIL: $program is built for NEON or VFPv3"
  exit 1
fi
later='\t(movw|movt|dmb|dsb|isb|ldrex[bhd]|strex[bhd]|clrex|bfi|bfc|ubfx|sbfx|rbit|mls|sdiv|udiv|pldw|sev|wfe|wfi|yield)\b'
simd='\tv\w+\.(i8|i16|i32|i64|s8|s16|u8|u16)\b|\tv\w+(\.\w+)*\s.*\bq[0-9]|\bd(1[6-9]|2[0-9]|3[01])\b|\tvmov\.f(32|64)\s+[sd][0-9]+, #'
# Each instruction after the name of the function it is in.
found=$(arm-linux-gnueabi-objdump -d --no-show-raw-insn "$program" |
  awk '/^[0-9a-f]+ <.*>:$/ { f = $2; next } { print f ":" $0 }' | grep -P "$later|$simd" |
  grep -v -E '^<__gnu_Unwind_(Restore|Save)_VFP_D_16_to_31>:' || true)
if [ -n "$found" ]; then
  echo "FAIL: $program has instructions the ARM1176 lacks:"
  head -n 20 <<<"$found"
  exit 1
fi
echo "ok: $program is ARMv6 code with VFPv2 (Tag_CPU_arch: v6, no later instruction in its disassembly)"
