#!/usr/bin/env bash
# Times a whole conversion of a 4096 x 4096 height map against cp of the same
# file and against peers, each run in one go (hyperfine: warm page cache,
# median of several runs, output in the same folder), and prints the ratios;
# then the in-memory kernel rate, peak memory, and a small conversion with
# start-up. Usage: bench/compare.sh [BUILD_DIR] (default build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
quilvane=$build/source/quilvane
work=$(mktemp -d "${TMPDIR:-/var/tmp}/quilvane-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
/usr/bin/python3 "$root/bench/peers/make_heightmap.py" 4096 h24.bmp rgb
/usr/bin/python3 "$root/bench/peers/make_heightmap.py" 4096 h8.bmp byte
/usr/bin/python3 "$root/bench/peers/make_heightmap.py" 256 small.bmp rgb

median() {  # median wall time in ms of a command, from hyperfine
  hyperfine -N --warmup 3 --runs "${RUNS:-15}" --export-json m.json "$1" >/dev/null 2>&1
  python3 -c "import json; print('%.1f' % (json.load(open('m.json'))['results'][0]['median'] * 1000))"
}
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }

cp24=$(median "cp h24.bmp copy.bmp")
cp8=$(median "cp h8.bmp copy.bmp")
rgb=$(median "$quilvane h24.bmp out.bmp")
rgba=$(median "$quilvane --write rgba h24.bmp out.bmp")
byte=$(median "$quilvane --read byte h8.bmp out.bmp")
cpsmall=$(median "cp small.bmp copy.bmp")
small=$(median "$quilvane small.bmp out.bmp")

printf '%-44s %9s %9s\n' "4096 x 4096, median of runs" "ms" "x cp"
printf '%-44s %9s %9s\n' "cp of the 24-bit input (48 MiB)" "$cp24" "1.00"
printf '%-44s %9s %9s\n' "quilvane RGB -> RGB" "$rgb" "$(ratio "$rgb" "$cp24")"
printf '%-44s %9s %9s\n' "quilvane RGB -> RGBA" "$rgba" "$(ratio "$rgba" "$cp24")"
printf '%-44s %9s %9s\n' "cp of the 8-bit input (16 MiB)" "$cp8" "1.00"
printf '%-44s %9s %9s\n' "quilvane one byte -> RGB" "$byte" "$(ratio "$byte" "$cp8")"
printf '%-44s %9s %9s\n' "cp of a 256 x 256 input" "$cpsmall" "1.00"
printf '%-44s %9s %9s\n' "quilvane 256 x 256 (start-up included)" "$small" "$(ratio "$small" "$cpsmall")"

if command -v convert >/dev/null; then
  # A common recipe: Sobel gradients in red and green, blue constant.
  RUNS=5 im=$(median "convert h24.bmp -colorspace Gray -define convolve:scale=50%! -bias 50% ( -clone 0 -morphology Convolve Sobel:0 ) ( -clone 0 -morphology Convolve Sobel:90 ) ( -clone 0 -fill white -colorize 100 ) -delete 0 -combine BMP3:im.bmp")
  printf '%-44s %9s %9s\n' "peer: ImageMagick Sobel recipe" "$im" "$(ratio "$im" "$cp24")"
fi
if /usr/bin/python3 -c "import numpy" 2>/dev/null; then
  RUNS=5 np=$(median "/usr/bin/python3 $root/bench/peers/numpy_normals.py h24.bmp np.bmp")
  printf '%-44s %9s %9s\n' "peer: numpy float32 (not exact)" "$np" "$(ratio "$np" "$cp24")"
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
"$build/bench/quilvane_bench" --benchmark_filter='KernelInMemory' --benchmark_min_time=0.5 2>/dev/null |
  grep -E 'KernelInMemory|Benchmark'
