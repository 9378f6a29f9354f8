#!/usr/bin/env bash
# Runs every benchmark and prints one table: each figure with its ratio and its target, measured
# side by side in this one run (the machines are shared and noisy, so only ratios compare).
#
#   bash bench/run.sh [BUILD] [--quick]     (needs valgrind, clang; --quick: fewer frames, for CI)
#
# First the process scenarios that check the gateway loses nothing, side by side; then each speed
# figure alone, repeated, as min / median / max. Speed figures are reported against their targets;
# the run fails only where the gateway lost, duplicated or overwrote a frame, miscounted, or
# allocated after start-up. The SPI use, latency, RX1 start and idle rows are measured on each chip
# of the tests' table (tests/support/chips.h), a row each that begins with the chip's name; the
# others on its first chip.
set -euo pipefail
build=${1:-build}
quick=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
cmake --build "$build" --target bench_codec bench_pass pass_count air_bench lorarelay-sim \
  alloc_tests sleep_loop >/dev/null
# The Basics Station rows where the build has the client.
station=no
if cmake --build "$build" --target station_bench >/dev/null 2>&1; then
  station=yes
fi
build=$(cd "$build" && pwd)
# The quick run (CI's) measures one chip a family, the full run every chip of the table.
if [ "$quick" = --quick ]; then
  chips=$("$build/bench/pass_count" chips long)
else
  chips=$("$build/bench/pass_count" chips)
fi
first=$(head -n 1 <<<"$chips")
# The codec as clang compiles it, at the project's flags: a build of its own, the codec bench alone.
clangbuild=$build-clang
CC=clang CXX=clang++ cmake -S "$here/.." -B "$clangbuild" -DLORARELAY_FUZZ=OFF >/dev/null
cmake --build "$clangbuild" --target bench_codec >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each scenario binds port 1700 and 1681, so each gets a network of its own.
private="unshare --net"
# Root may make a network namespace yet not bring its loopback up (no CAP_NET_ADMIN): then a
# user namespace, as for an ordinary user.
$private sh -c "ip link set lo up" 2>/dev/null || private="unshare --user --map-root-user --net"
inprivate() { $private sh -c 'ip link set lo up && exec "$@"' sh "$@"; }

if [ "$quick" = --quick ]; then
  latency=30 idle=2 zero=200 thirteen=100 slow=5 rounds=10 reps=3 deafrounds=5 flood=2 strangers=2 duty=6 storm=12 stationreps=1
  soak=30 soakperiod=5 behind=3 holeframes=60 holedown=10
else
  latency=400 idle=10 zero=2000 thirteen=2000 slow=40 rounds=200 reps=3 storm=60 deafrounds=60 flood=3 strangers=5 duty=8 stationreps=3
  soak=600 soakperiod=20 behind=20 holeframes=150 holedown=20
fi

echo "== loss, side by side =="
cd "$build"
inprivate bench/air_bench loss 7 0 $zero >"$work/loss0" 2>"$work/loss0.err" &
inprivate bench/air_bench loss 7 13 $thirteen >"$work/loss13" 2>"$work/loss13.err" &
inprivate bench/air_bench loss 12 0 $slow >"$work/loss12" 2>"$work/loss12.err" &
scenarios=$(jobs -p)
allocations=ok
tests/alloc_tests >"$work/alloc" 2>&1 || allocations=failed
failed=0
for job in $scenarios; do
  wait "$job" || failed=1
done
cat "$work"/loss*.err >&2 || true

echo "== speed, one figure at a time =="
aggregate="--benchmark_repetitions=$reps --benchmark_enable_random_interleaving=true --benchmark_out_format=csv"
bench/bench_codec $aggregate --benchmark_out="$work/codec-gcc.csv" >/dev/null 2>&1
"$clangbuild/bench/bench_codec" $aggregate --benchmark_out="$work/codec-clang.csv" >/dev/null 2>&1
inprivate bench/bench_pass $aggregate --benchmark_out="$work/pass.csv" >/dev/null 2>&1
for chip in $chips; do
  inprivate bench/pass_count bus "$chip" 2>"$work/bus.$chip" >/dev/null
done
count() { # mode, passes: instructions counted by callgrind
  inprivate valgrind --tool=callgrind --callgrind-out-file=/dev/null bench/pass_count "$1" "$2" 2>&1 |
    sed -n 's/.*Collected : //p'
}
packet_ir=$(( ($(count packet 1100) - $(count packet 100)) / 1000 ))
idle_ir=$(( ($(count idle 11000) - $(count idle 1000)) / 10000 ))
for r in $(seq "$reps"); do
  for chip in $chips; do
    for bytes in 13 128; do
      inprivate bench/air_bench latency $latency $bytes "$chip" >"$work/latency$bytes.$chip.$r" 2>>"$work/speed.err" || failed=1
    done
    inprivate bench/air_bench idle $idle "$chip" >"$work/idle.$chip.$r" 2>>"$work/speed.err" || failed=1
    inprivate bench/air_bench downlink $rounds "$chip" >"$work/downlink.$chip.$r" 2>>"$work/speed.err" || failed=1
  done
  inprivate bench/air_bench downlink $rounds 128 255 busy >"$work/busy.$r" 2>>"$work/speed.err" || failed=1
  inprivate bench/air_bench deaf $deafrounds >"$work/deaf.$r" 2>>"$work/speed.err" || failed=1
  inprivate bench/air_bench flood $flood >"$work/flood.$r" 2>>"$work/speed.err" || failed=1
  inprivate bench/air_bench strangers $strangers >"$work/strangers.$r" 2>>"$work/speed.err" || failed=1
  inprivate bench/air_bench duty $duty >"$work/duty.$r" 2>>"$work/speed.err" || failed=1
  # The station's rows take a minute a repetition: CI's quick run has one.
  if [ $station = yes ] && [ "$r" -le "$stationreps" ]; then
    for kind in ws wss; do
      inprivate bench/station_bench latency $latency 13 $kind >"$work/station$kind.$r" 2>>"$work/speed.err" || failed=1
    done
    inprivate bench/station_bench idle $idle >"$work/stationidle.$r" 2>>"$work/speed.err" || failed=1
    inprivate bench/station_bench downlink $rounds >"$work/stationdown.$r" 2>>"$work/speed.err" || failed=1
    inprivate bench/station_bench messages $behind >"$work/stationmessages.$r" 2>>"$work/speed.err" || failed=1
  fi
done
# The LNS restarted every 3 s while a frame arrives every 100 ms: none may be lost. Then the soak:
# restarts, kills and dropped connections in turn, the gateway's resident size sampled throughout
# (bench/README.md has a one-hour run).
if [ $station = yes ]; then
  inprivate bench/station_bench storm $storm 3 >"$work/storm" 2>>"$work/speed.err" || failed=1
  # A link that dies without a close: frames heard every 200 ms, the link down for a while.
  inprivate bench/station_bench blackhole $holeframes $holedown >"$work/blackhole" 2>>"$work/speed.err" || failed=1
  inprivate bench/station_bench soak $soak $soakperiod >"$work/soak" 2>"$work/soak.err" ||
    { failed=1; cat "$work/soak.err" >>"$work/speed.err"; }
fi

# The figures: "name value" lines of the scenarios, the repetitions of google-benchmark's CSV.
value() { awk -v k="$1" '$1 == k { print $2 }' "$work"/loss*; }
bus() { awk -v k="$2" '$1 == k { print $2 }' "$work/bus.$1"; } # chip, name
each() { awk -v k="$1" '$1 == k { print $2 }' "$work/$2".*; } # one value per repetition
reps_of() { grep "^\"$1\"," "$2" | cut -d, -f3; }              # real time, ns
stats() { sort -g | awk '{ v[NR] = $1 } END { printf "%s %s %s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }
min() { cut -d' ' -f1 <<<"$1"; }
med() { cut -d' ' -f2 <<<"$1"; }
max() { cut -d' ' -f3 <<<"$1"; }
spread() { awk -v s="$1" -v d="$2" -v f="$3" 'BEGIN { split(s, v, " "); printf f " (" f "-" f ")", v[2] / d, v[1] / d, v[3] / d }'; }

row() { printf '| %-50s | %-34s | %-16s | %-26s |\n' "$1" "$2" "$3" "$4"; }
verdict() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b) ? "met" : "over target" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) printf "n/a"; else printf "%.2fx", a / b }'; } # n/a: 0 to divide by
echo
echo "Speed figures: median (min-max) of $reps runs, each alone. A row that begins with a chip's"
echo "name is measured on that chip (tests/support/chips.h), the others on the $first."
echo
row "figure" "value" "ratio" "target"
row "---" "---" "---" "---"
for compiler in gcc clang; do
  for n in 1 13 51 128 255; do
    ours=$(reps_of "Ours/$n" "$work/codec-$compiler.csv" | stats)
    theirs=$(reps_of "OpenSsl/$n" "$work/codec-$compiler.csv" | stats)
    # A ratio per repetition, the k-th of each side paired; the repetitions run interleaved at
    # random, so neither side has a quieter stretch of the machine to itself.
    ratios=$(paste <(reps_of "Ours/$n" "$work/codec-$compiler.csv") \
      <(reps_of "OpenSsl/$n" "$work/codec-$compiler.csv") | awk '{ printf "%.3f\n", $1 / $2 }' | stats)
    target=reported
    [ "$n" = 1 ] || target="<= 1.0x: $(verdict "$(med "$ratios")" 1)"
    row "bin_to_b64, $n bytes, $compiler, against OpenSSL" "$(spread "$ours" 1 %.0f) / $(spread "$theirs" 1 %.0f) ns" "$(spread "$ratios" 1 %.2f)x" "$target"
  done
done
pass=$(reps_of PacketPass/manual_time "$work/pass.csv" | stats)
sends=$(reps_of TwoSends/manual_time "$work/pass.csv" | stats)
row "packet pass (128 bytes), console into a pipe" "$(spread "$pass" 1000 %.1f) / $(spread "$sends" 1000 %.1f) us" "$(ratio "$(med "$pass")" "$(med "$sends")") 2 sendto()" "reported"
row "packet pass, instructions (callgrind)" "$packet_ir" "" "reported"
row "idle loop pass, instructions (callgrind)" "$idle_ir" "" "reported"
for n in 0 13 51 128 255; do
  for chip in $chips; do
    wire=$(bus $chip bus_${n}_wire)
    floor=$(bus $chip bus_${n}_floor) # the packet's bytes alone at the bus's clock
    transfers=$(bus $chip bus_${n}_transfers)
    [ "$n" = 0 ] && r="" || r="$(ratio "$wire" "$floor") floor"
    target=reported
    if [ "$n" -ge 128 ]; then
      target="<= 6, <= 1.15x: $(awk -v t="$transfers" -v w="$wire" -v f="$floor" 'BEGIN { print (t <= 6 && w <= 1.15 * f) ? "met" : "over target" }')"
    fi
    row "$chip: SPI for one $n-byte packet: transfers, bytes, wire" "$transfers, $(bus $chip bus_${n}_bytes) B, $wire us (floor $floor)" "$r" "$target"
    row "$chip:   with ${n} B: the same, with 20 us a transfer" "$(bus $chip bus_${n}_time) us" "" "reported"
  done
done
for n in 13 128; do
  for chip in $chips; do
    floor=$(awk -v t="$(bus $chip bus_${n}_time)" 'BEGIN { printf "%.3f", t / 1000 }') # ms: the fetch on the bus
    for p in p50 p99; do
      s=$(each latency_${n}_$p latency$n.$chip | stats)
      [ $p = p50 ] && allow=0.1 || allow=0.3
      target="<= $floor + $allow: $(verdict "$(med "$s")" "$(awk -v f="$floor" -v a=$allow 'BEGIN { print f + a }')")"
      row "$chip: latency $p, $n bytes, air to first server ($latency frames)" "$(spread "$s" 1 %.3f) ms" "bus floor $floor ms" "$target"
    done
    row "$chip:   the modelled end of air against the end reckoned from the frame's hand-over, p50 / p99" "$(spread "$(each latency_${n}_air_p50 latency$n.$chip | stats)" 1 %.3f) / $(spread "$(each latency_${n}_air_p99 latency$n.$chip | stats)" 1 %.3f) ms" "" "reported"
  done
done
for chip in $chips; do
  cpu=$(each idle_cpu idle.$chip | stats)
  floorcpu=$(each idle_sleeper_cpu idle.$chip | stats)
  ratios=$(paste <(each idle_cpu idle.$chip) <(each idle_sleeper_cpu idle.$chip) | awk '{ printf "%.3f\n", $1 / $2 }' | stats)
  [ "$chip" = "$first" ] && gw=$cpu # the idle the station row compares with
  row "$chip: idle CPU ($idle s), gateway / a 1 ms sleep loop" "$(spread "$cpu" 1 %.2f) / $(spread "$floorcpu" 1 %.2f) %" "$(spread "$ratios" 1 %.3f)x" "<= 0.05x: $(verdict "$(med "$ratios")" 0.05)"
done
for chip in $chips; do
  woken=$(each idle_wakeups idle.$chip | stats)
  row "$chip: idle wake-ups (voluntary_ctxt_switches)" "$(spread "$woken" 1 %.2f) /s" "" "<= 2: $(verdict "$(med "$woken")" 2)"
done
for run in $(for chip in $chips; do echo "downlink.$chip"; done) busy; do
  if [ $run = busy ]; then
    what="128-byte uplinks, the second just before, 255-byte answer" label="$first: "
  else
    what="13-byte uplink, 17-byte answer" label="${run#downlink.}: "
  fi
  err=$(each downlink_abs_p99 $run | stats)
  [ $run = "downlink.$first" ] && udperr=$err # the plain round trips, which the station row compares with
  row "${label}RX1 start against its moment, |error| p99 ($rounds round trips, $what)" "$(spread "$err" 1 %.3f) ms" "" "<= 0.1 ms: $(verdict "$(med "$err")" 0.1)"
  row "  the same, median error (late > 0)" "$(spread "$(each downlink_error_p50 $run | stats)" 1 %.3f) ms" "" "reported"
  tm=$(each downlink_tmst_abs_p99 $run | stats)
  row "  the uplink's tmst against the modelled end of its reception, |error| p99" "$(spread "$tm" 1 %.1f) us" "" "<= 20 us: $(verdict "$(med "$tm")" 20)"
  row "  the start against tmst + 1 s, p99" "$(spread "$(each downlink_start_p99 $run | stats)" 1 %.3f) ms" "" "reported"
  row "  the start against the end reckoned from the frame's hand-over + 1 s, |error| p99" "$(spread "$(each downlink_reckoned_abs_p99 $run | stats)" 1 %.3f) ms" "" "reported"
  row "  the modelled end against the end reckoned from the frame's hand-over, p99" "$(spread "$(each downlink_air_p99 $run | stats)" 1 %.3f) ms" "" "reported"
  cpu=$(each downlink_gateway_cpu $run | stats)
  row "  uplinks forwarded, the gateway's CPU per round trip" "$(each downlink_forwarded $run | head -n 1), $(spread "$cpu" 1 %.2f) ms" "" "<= 3 ms: $(verdict "$(med "$cpu")" 3)"
  row "    the process's CPU, less the simulated bus's reading of the clock" "$(spread "$(each downlink_cpu $run | stats)" 1 %.2f) - $(spread "$(each downlink_busspin $run | stats)" 1 %.2f) ms" "" "reported"
  row "  late starts refused, most in a repetition" "$(each downlink_refused $run | sort -n | tail -n 1) of $(each downlink_rounds $run | head -n 1)" "" "reported"
done
deafms=$(each deaf_p50 deaf | stats)
onair=$(each deaf_onair deaf | head -n 1)
row "deaf time around a 17-byte SF7 transmission, p50 (${deafrounds} in a steady mix)" "$(spread "$deafms" 1 %.1f) ms" "$(ratio "$(med "$deafms")" "$onair") floor" "floor: on air, $onair ms"
row "  uplinks lost per transmission (one every 100 ms)" "$(spread "$(each deaf_lost deaf | stats)" 1 %.2f)" "floor $(each deaf_floor deaf | head -n 1)" "reported"
row "flood for ${flood} s, datagrams/s from a server and a stranger" "$(spread "$(each flood_rate flood | stats)" 1 %.0f)" "" "reported"
floodok=met
paste <(each flood_forwarded flood) <(each flood_heard flood) | awk '$1 != $2 { bad = 1 } END { exit bad }' || floodok=failed
row "  uplinks forwarded / sent (unheard: deaf to the transmission)" "$(each flood_forwarded flood | head -n 1)/$(( $(each flood_sent flood | head -n 1) + 1 )) (unheard $(each flood_unheard flood | head -n 1))" "" "every one heard: $floodok"
row "  the accepted transmission's start error" "$(spread "$(each flood_error flood | stats)" 1 %.3f) ms" "" "sent, on time"
row "  standard error: gateway lines, bytes" "$(each flood_lines flood | head -n 1), $(each flood_stderr flood | head -n 1) B" "" "a few lines"
row "strangers' flood for ${strangers} s, datagrams/s to both servers' sockets" "$(spread "$(each strangers_rate strangers | stats)" 1 %.0f)" "" "reported"
strangersok=met
each strangers_ontime strangers | awk '$1 != 4 { bad = 1 } END { exit bad }' || strangersok=failed
row "  server 2's downlinks acknowledged, on time (within 1 ms)" "$(each strangers_acked strangers | head -n 1), $(each strangers_ontime strangers | sort -n | head -n 1) of 4" "" "4 of 4: $strangersok"
row "  their start error, worst" "$(spread "$(each strangers_error strangers | stats)" 1 %.3f) ms" "" "reported"
row "  the gateway's CPU during the flood" "$(spread "$(each strangers_cpu strangers | stats)" 1 %.1f) %" "" "reported"
dutyok=met
paste <(each duty_onair duty) <(each duty_allowed duty) | awk '$1 > $2 { bad = 1 } END { exit bad }' || dutyok=failed
row "class C flood for ${duty} s at 869.525 MHz, one every 20 ms, LORARELAY_TX_DUTY=0.1: on air" "$(spread "$(each duty_onair duty | stats)" 1 %.3f) s of $(each duty_allowed duty | head -n 1) s" "" "at most the share: $dutyok"
row "  transmissions sent, refused with DUTY_CYCLE_OVERFLOW" "$(each duty_sent duty | head -n 1), $(each duty_refused duty | head -n 1)" "" "reported"
for run in sf7_0 sf7_13 sf12_0; do
  sent=$(value loss_${run}_sent)
  got="$(value loss_${run}_server1)/$(value loss_${run}_server2)"
  extra="dup $(value loss_${run}_duplicates), overwritten $(value loss_${run}_overwritten)"
  stat="$(value loss_${run}_stat_rxnb)/$(value loss_${run}_stat_rxok)/$(value loss_${run}_stat_rxfw)"
  ok=met
  for k in server1 server2 stat_rxnb stat_rxok stat_rxfw; do
    [ "$(value loss_${run}_$k)" = "$sent" ] || ok=failed
  done
  [ "$(value loss_${run}_duplicates)" = 0 ] && [ "$(value loss_${run}_overwritten)" = 0 ] || ok=failed
  [ "$ok" = met ] || failed=1
  row "loss ${run/_/, } bytes, $sent frames back to back" "$got forwarded, $extra" "stat $stat" "all, once each: $ok"
done
start=$(value loss_sf7_13_peak_rss_start)
end=$(value loss_sf7_13_peak_rss_end)
if [ $station = yes ]; then
  udp=$(each latency_13_p50 latency13.$first | stats)
  for kind in ws wss; do
    for p in p50 p99; do
      v=$(each station_${kind}_13_$p station$kind | stats)
      [ $p = p50 ] && r="$(ratio "$(med "$v")" "$(med "$udp")") UDP's p50" || r=""
      row "station $p, 13 bytes, air to LNS over $kind ($latency frames)" "$(spread "$v" 1 %.3f) ms" "$r" "reported"
    done
  done
  sdown=$(each station_downlink_abs_p99 stationdown | stats)
  row "station downlink start against RX1's opening, |error| p99 ($rounds round trips)" "$(spread "$sdown" 1 %.3f) ms" "$(ratio "$(med "$sdown")" "$(med "$udperr")") UDP's" "<= 0.6 ms: $(verdict "$(med "$sdown")" 0.6)"
  row "  round trips whose start the gateway could not meet" "$(each station_downlink_missed stationdown | awk '{ s += $1 } END { print s + 0 }') of $((rounds * stationreps))" "" "reported"
  scpu=$(each station_idle_cpu stationidle | stats)
  row "station idle CPU ($idle s, wss), against UDP's idle" "$(spread "$scpu" 1 %.2f) / $(spread "$gw" 1 %.2f) %" "$(ratio "$(med "$scpu")" "$(med "$gw")")" "reported"
  small=$(each station_message_small_ms stationmessages | stats)
  big=$(each station_message_1mb_ms stationmessages | stats)
  row "station: a getxtime answered alone / behind a 1 MB message (refused)" "$(spread "$small" 1 %.1f) / $(spread "$big" 1 %.1f) ms" "$(ratio "$(med "$big")" "$(med "$small")")" "reported"
  row "  class A dnmsgs behind 64 kB of other messages, sent on time" "$(awk '$1 == "station_behind64k_ontime" { s += $2; n += $4 } END { print s " of " n }' "$work"/stationmessages.*)" "" "reported"
  srss=$(each station_idle_rss stationidle | stats)
  row "station resident size, connected over wss" "$(med "$srss") kB" "" "reported"
  sv() { awk -v k="$1" '$1 == k { print $2 }' "$work/storm"; }
  ok=met
  [ "$(sv storm_received)" = "$(sv storm_sent)" ] && [ "$(sv storm_duplicates)" = 0 ] || { ok=failed; failed=1; }
  row "reconnect storm, ${storm} s, LNS restarted every 3 s" "$(sv storm_received)/$(sv storm_sent) frames, dup $(sv storm_duplicates)" "$(sv storm_restarts) restarts" "all, once each: $ok"
  row "  resident size, start / end of the storm" "$(sv storm_rss_start) kB / $(sv storm_rss_end) kB" "$(ratio "$(sv storm_rss_end)" "$(sv storm_rss_start)")" "reported"
  hv() { awk -v k="$1" '$1 == k { print $2 }' "$work/blackhole"; }
  ok=met
  [ "$(hv station_blackhole_lost)" = "$(hv station_blackhole_counted)" ] || ok=failed
  [ "$(hv station_blackhole_lost)" -le "$(hv station_blackhole_counted)" ] || failed=1
  row "link dead without a close for ${holedown} s, a frame every 200 ms" "$(hv station_blackhole_sent) sent, $(hv station_blackhole_lost) lost" "$(hv station_blackhole_counted) counted" "each lost one counted: $ok"
  kv() { awk -v k="$1" '$1 == k { print $2 }' "$work/soak"; }
  ok=met
  [ "$(kv soak_received)" = "$(kv soak_sent)" ] && [ "$(kv soak_duplicates)" = 0 ] || ok=failed
  trips=$(awk '$1 == "soak_downlinks" { print $2 "/" $4 }' "$work/soak")
  row "soak ${soak} s: LNS restarted/killed/cut every ${soakperiod} s" "$(kv soak_received)/$(kv soak_sent) frames, dup $(kv soak_duplicates)" "$(kv soak_restarts)/$(kv soak_killed)/$(kv soak_dropped), dnmsg $trips" "all, once each: $ok"
  row "  resident size, start / end / most" "$(kv soak_rss_start) / $(kv soak_rss_end) / $(kv soak_rss_max) kB" "" "reported"
  row "  resident size's slope over the second half" "$(kv soak_rss_slope) kB/h" "$(kv soak_samples) samples" "reported"
fi
row "peak resident size, start / after the 13-byte run" "$start kB / $end kB" "$(ratio "$end" "$start")" "reported"
row "heap allocations after start-up" "$( [ $allocations = ok ] && echo 0 || echo some)" "" "none: $allocations"
[ "$allocations" = ok ] || failed=1
[ "$failed" = 0 ] || cat "$work/speed.err" >&2
echo
echo "The run took $((SECONDS / 60)) min $((SECONDS % 60)) s."
exit $failed
