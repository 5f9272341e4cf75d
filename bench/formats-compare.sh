#!/usr/bin/env bash
# Times quilvane PNG -> PNG on 4096 x 4096 noise terrains against the same
# round trip with libspng alone (quilvane_png_roundtrip: the same decoding,
# the same encoder settings, a picture of the same shape), case by case,
# and prints the ratio (the goal is 1.3 at most); then peers making a
# normal map of the same 16-bit PNG (GEGL, an ImageMagick Sobel recipe),
# and peak memory. hyperfine runs each command in one go (warm page cache,
# median of several runs, output replacing the previous one in the same
# folder). Usage: bench/formats-compare.sh [BUILD_DIR] (default build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
quilvane=$build/bin/quilvane
baseline=$build/bin/quilvane_png_roundtrip

fail() { echo "formats-compare.sh: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || fail "$1 is missing (Debian package $2)"; }
need hyperfine hyperfine
need gegl gegl
[ -x /usr/bin/time ] || fail "/usr/bin/time is missing (Debian package time)"
[ -x "$quilvane" ] || fail "no $quilvane: build the project first"
[ -x "$baseline" ] || fail "no $baseline: configure with -DQUILVANE_BUILD_BENCHMARKS=ON and the formats library"
/usr/bin/python3 -c "import numpy, PIL" 2>/dev/null || fail "python3-numpy and python3-pil are needed"
gegl --exists gegl:normal-map >/dev/null 2>&1 || fail "this GEGL has no gegl:normal-map operation"
# ImageMagick's own program: Debian's versioned name first, so that
# whatever else is first on PATH as `convert` is not what gets timed.
magick=$(command -v convert-im6.q16 || command -v magick || command -v convert) ||
  fail "ImageMagick is missing (Debian package imagemagick)"

work=$(mktemp -d "${TMPDIR:-/var/tmp}/quilvane-formats.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
/usr/bin/python3 "$root/bench/peers/make_terrain_png.py" 4096 t8.png 8
/usr/bin/python3 "$root/bench/peers/make_terrain_png.py" 4096 t16.png 16

# Runs a command under hyperfine; sets `wall` (median, ms) and `cpu` (user
# + system, mean over the runs, ms). RUNS and WARMUP choose how many runs.
time_it() {
  # (Its warnings about noisy runs go with the output; a failure is shown.)
  hyperfine -N --style none --warmup "${WARMUP:-2}" --runs "${RUNS:-10}" --export-json m.json "$1" \
    >/dev/null 2>m.err || { cat m.err >&2; return 1; }
  read -r wall cpu < <(python3 -c "import json; r = json.load(open('m.json'))['results'][0]; \
print('%.0f %.0f' % (r['median'] * 1000, (r['user'] + r['system']) * 1000))")
}
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
mib() { python3 -c "print('%.1f' % ($(stat -c %s "$1") / 1048576))"; }
peak() {  # peak resident memory of one run, MiB
  local kib
  # shellcheck disable=SC2086
  kib=$(/usr/bin/time -f %M $1 2>&1 >/dev/null | tail -n 1)
  python3 -c "print('%.0f' % ($kib / 1024))"
}

row() { printf '%-34s %8s %8s %7s %7s %9s\n' "$@"; }
echo "4096 x 4096 PNG -> PNG; wall: median ms; cpu: user + system ms; x: against libspng alone"
row "case" "wall" "cpu" "x wall" "x cpu" "out MiB"
for depths in "8 8" "16 8" "16 16"; do
  read -r in out <<<"$depths"
  time_it "$baseline t$in.png base.png --depth $out"
  base_wall=$wall base_cpu=$cpu
  row "libspng alone, $in -> $out bits" "$wall" "$cpu" "1.00" "1.00" "$(mib base.png)"
  for edges in wrap clamp; do
    time_it "$quilvane --edges $edges --depth $out t$in.png out.png"
    row "  quilvane --edges $edges" "$wall" "$cpu" "$(ratio "$wall" "$base_wall")" \
      "$(ratio "$cpu" "$base_cpu")" "$(mib out.png)"
  done
done

# Peers on the 16-bit terrain, against quilvane 16 -> 16 bits (GEGL writes
# 16-bit RGBA, the recipe 16-bit RGB). They take seconds: three runs.
echo
row "16-bit terrain, peers" "wall" "cpu" "x wall" "x cpu" "out MiB"
time_it "$quilvane --depth 16 t16.png out.png"
q_wall=$wall q_cpu=$cpu
row "quilvane --depth 16" "$wall" "$cpu" "1.00" "1.00" "$(mib out.png)"
peers=(
  "gegl t16.png -o gegl.png -- gegl:normal-map"
  # A common recipe: Sobel gradients in red and green, blue constant.
  "$magick t16.png -colorspace Gray -define convolve:scale=50%! -bias 50% ( -clone 0 -morphology Convolve Sobel:0 ) ( -clone 0 -morphology Convolve Sobel:90 ) ( -clone 0 -fill white -colorize 100 ) -delete 0 -combine im.png"
)
names=("peer: GEGL gegl:normal-map" "peer: ImageMagick Sobel recipe")
for i in "${!peers[@]}"; do
  WARMUP=1 RUNS=3 time_it "${peers[$i]}"
  out=$(echo "${peers[$i]}" | awk '{print $NF}')
  [ "$out" != gegl:normal-map ] || out=gegl.png
  row "${names[$i]}" "$wall" "$cpu" "$(ratio "$wall" "$q_wall")" "$(ratio "$cpu" "$q_cpu")" "$(mib "$out")"
done

# Peak memory, one run each (input 16-bit file: 18 MiB).
echo
printf '%-44s %8s\n' "peak resident memory, 16-bit terrain" "MiB"
printf '%-44s %8s\n' "libspng alone, 16 -> 8 bits" "$(peak "$baseline t16.png base.png")"
printf '%-44s %8s\n' "quilvane 16 -> 8 bits" "$(peak "$quilvane t16.png out.png")"
printf '%-44s %8s\n' "quilvane 16 -> 16 bits" "$(peak "$quilvane --depth 16 t16.png out.png")"
printf '%-44s %8s\n' "${names[0]}" "$(peak "${peers[0]}")"
printf '%-44s %8s\n' "${names[1]}" "$(peak "${peers[1]}")"
