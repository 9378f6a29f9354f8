#!/usr/bin/env bash
# Runs every benchmark and prints one table: each figure with its ratio and its target, measured
# side by side in this one run (the machines are shared and noisy, so only ratios compare).
#
#   bash bench/run.sh [BUILD] [--quick]     (needs valgrind; --quick: fewer frames, for CI)
#
# Speed figures are reported against their targets; the run fails only where the gateway lost,
# duplicated or overwrote a frame, miscounted, or allocated after start-up.
set -euo pipefail
build=${1:-build}
quick=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
cmake --build "$build" --target bench_codec bench_pass pass_count air_bench lorarelay-sim \
  alloc_tests >/dev/null
build=$(cd "$build" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each scenario binds port 1700 and 1681, so each gets a network of its own.
private="unshare --net"
$private true 2>/dev/null || private="unshare --user --map-root-user --net"
inprivate() { $private sh -c 'ip link set lo up && exec "$@"' sh "$@"; }

if [ "$quick" = --quick ]; then
  latency=100 idle=3 zero=200 thirteen=100 slow=5 reps=3
else
  latency=600 idle=10 zero=2000 thirteen=2000 slow=40 reps=5
fi

# The process scenarios run side by side, each on its own simulated air.
cd "$build"
inprivate bench/air_bench latency $latency >"$work/latency" 2>"$work/latency.err" &
inprivate bench/air_bench idle $idle >"$work/idle" 2>"$work/idle.err" &
inprivate bench/air_bench loss 7 0 $zero >"$work/loss0" 2>"$work/loss0.err" &
inprivate bench/air_bench loss 7 13 $thirteen >"$work/loss13" 2>"$work/loss13.err" &
inprivate bench/air_bench loss 12 0 $slow >"$work/loss12" 2>"$work/loss12.err" &
scenarios=$(jobs -p)

aggregate="--benchmark_repetitions=$reps --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true --benchmark_out_format=csv"
bench/bench_codec $aggregate --benchmark_out="$work/codec.csv" >/dev/null 2>&1
inprivate bench/bench_pass $aggregate --benchmark_out="$work/pass.csv" >/dev/null 2>&1
count() { # mode, passes: instructions counted by callgrind
  inprivate valgrind --tool=callgrind --callgrind-out-file=/dev/null bench/pass_count "$1" "$2" 2>&1 |
    sed -n 's/.*Collected : //p'
}
packet_ir=$(( ($(count packet 1100) - $(count packet 100)) / 1000 ))
idle_ir=$(( ($(count idle 11000) - $(count idle 1000)) / 10000 ))
allocations=ok
tests/alloc_tests >"$work/alloc" 2>&1 || allocations=failed

failed=0
for job in $scenarios; do
  wait "$job" || failed=1
done
cat "$work"/*.err >&2 || true

median() { grep "^\"$1_median\"" "$2" | cut -d, -f3; } # real time, ns
value() { awk -v k="$1" '$1 == k { print $2 }' "$work"/latency "$work"/idle "$work"/loss*; }

ours=$(median Ours "$work/codec.csv")
openssl=$(median OpenSsl "$work/codec.csv")
pass=$(median PacketPass/manual_time "$work/pass.csv")
floor=$(median TwoSends/manual_time "$work/pass.csv")

row() { printf '| %-44s | %-22s | %-16s | %-22s |\n' "$1" "$2" "$3" "$4"; }
verdict() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b) ? "met" : "over target" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo
row "figure" "value" "ratio" "target"
row "---" "---" "---" "---"
r=$(ratio "$ours" "$openssl")
row "bin_to_b64, 255 bytes, against OpenSSL" "$(printf '%.0f ns / %.0f ns' "$ours" "$openssl")" "${r}x" "<= 1.00x: $(verdict "$r" 1)"
row "packet pass (128 bytes) against 2 sendto()" "$(printf '%.1f us / %.1f us' "$(ratio "$pass" 1000)" "$(ratio "$floor" 1000)")" "$(ratio "$pass" "$floor")x" "reported"
row "packet pass, instructions (callgrind)" "$packet_ir" "" "reported"
row "idle loop pass, instructions (callgrind)" "$idle_ir" "" "reported"
for p in p50 p99; do
  ms=$(value latency_$p)
  row "latency $p, air to first server ($(value latency_frames) frames)" "$ms ms" "$(ratio "$ms" 1) poll periods" "$( [ $p = p99 ] && echo "<= 1.5: $(verdict "$ms" 1.5)" || echo reported)"
done
cpu=$(value idle_cpu)
row "idle CPU, share of one core ($idle s)" "$cpu %" "" "<= 1 %: $(verdict "$cpu" 1)"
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
row "peak resident size, start / after the 13-byte run" "$start kB / $end kB" "$(ratio "$end" "$start")x" "reported"
row "heap allocations after start-up" "$( [ $allocations = ok ] && echo 0 || echo some)" "" "none: $allocations"
[ "$allocations" = ok ] || failed=1
exit $failed
