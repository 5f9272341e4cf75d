#!/usr/bin/env bash
# Times a whole conversion of a 4096 x 4096 height map against cp of the same
# file and against peers, each run in one go (hyperfine: warm page cache,
# median of several runs, output in the same folder), and prints the ratios;
# then the in-memory kernel rate, peak memory, and a small conversion with
# start-up. Usage: bench/compare.sh [BUILD_DIR] (default build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
quilvane=$build/bin/quilvane
work=$(mktemp -d "${TMPDIR:-/var/tmp}/quilvane-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
/usr/bin/python3 "$root/bench/peers/make_heightmap.py" 4096 h24.bmp rgb
/usr/bin/python3 "$root/bench/peers/make_heightmap.py" 4096 h8.bmp byte
/usr/bin/python3 "$root/bench/peers/make_heightmap.py" 256 small.bmp rgb

median() {  # median wall time in ms of a command, from hyperfine; PREPARE runs before each run
  local prepare=()
  [ -z "${PREPARE:-}" ] || prepare=(--prepare "$PREPARE")
  # (Its warnings about noisy runs go with the output; a failure is shown.)
  hyperfine -N --style none --warmup 3 --runs "${RUNS:-15}" "${prepare[@]}" --export-json m.json "$1" \
    >/dev/null 2>m.err || { cat m.err >&2; return 1; }
  python3 -c "import json; print('%.1f' % (json.load(open('m.json'))['results'][0]['median'] * 1000))"
}
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }

# Two regimes. Back to back: each run replaces the file the run before wrote,
# whose writing to disk is still under way (a loop over many conversions).
# Settled: `sync` before each run, as when a user converts one file.
row() { printf '%-46s %8s %6s %8s %6s\n' "$@"; }
row "4096 x 4096, median of runs (ms, x cp)" "b2b" "x cp" "settled" "x cp"
compare() {  # label, command, cp command to compare with
  local b2b settled cpb2b cpsettled
  cpb2b=$(median "$3")
  cpsettled=$(PREPARE=sync median "$3")
  b2b=$(median "$2")
  settled=$(PREPARE=sync median "$2")
  row "  $(echo "$3" | cut -d' ' -f1-2)" "$cpb2b" "1.00" "$cpsettled" "1.00"
  row "$1" "$b2b" "$(ratio "$b2b" "$cpb2b")" "$settled" "$(ratio "$settled" "$cpsettled")"
}
# A 48 MiB file: what the one-byte conversion writes.
head -c $((54 + 3 * 4096 * 4096)) /dev/zero >out48.bin
compare "quilvane RGB -> RGB" "$quilvane h24.bmp out.bmp" "cp h24.bmp copy.bmp"
compare "quilvane RGB -> RGBA" "$quilvane --write rgba h24.bmp out.bmp" "cp h24.bmp copy.bmp"
compare "quilvane one byte -> RGB" "$quilvane --read byte h8.bmp out.bmp" "cp h8.bmp copy.bmp"
compare "quilvane one byte -> RGB, against 48 MiB" "$quilvane --read byte h8.bmp out.bmp" "cp out48.bin copy.bmp"
compare "quilvane 256 x 256 (start-up included)" "$quilvane small.bmp out.bmp" "cp small.bmp copy.bmp"
cp24=$(median "cp h24.bmp copy.bmp")

if command -v convert >/dev/null; then
  # A common recipe: Sobel gradients in red and green, blue constant.
  RUNS=5 im=$(median "convert h24.bmp -colorspace Gray -define convolve:scale=50%! -bias 50% ( -clone 0 -morphology Convolve Sobel:0 ) ( -clone 0 -morphology Convolve Sobel:90 ) ( -clone 0 -fill white -colorize 100 ) -delete 0 -combine BMP3:im.bmp")
  row "peer: ImageMagick Sobel recipe" "$im" "$(ratio "$im" "$cp24")"
fi
if /usr/bin/python3 -c "import numpy" 2>/dev/null; then
  RUNS=5 np=$(median "/usr/bin/python3 $root/bench/peers/numpy_normals.py h24.bmp np.bmp")
  row "peer: numpy float32 (not exact)" "$np" "$(ratio "$np" "$cp24")"
fi

# Peak memory against input + output.
for args in "h24.bmp out.bmp" "--write rgba h24.bmp out.bmp" "--read byte h8.bmp out.bmp"; do
  # shellcheck disable=SC2086
  peak=$(/usr/bin/time -f %M "$quilvane" $args 2>&1 >/dev/null | tail -n 1)
  in=$(stat -c %s "$(echo "$args" | awk '{print $(NF-1)}')")
  out=$(stat -c %s out.bmp)
  printf '%-44s %6s MiB  (input + output %s MiB)\n' "peak memory: quilvane $args" \
    "$((peak / 1024))" "$(((in + out) / 1048576))"
done

echo
"$build/bin/quilvane_bench" --benchmark_filter='KernelInMemory' --benchmark_min_time=0.5 2>/dev/null |
  grep -E 'KernelInMemory|Benchmark'
