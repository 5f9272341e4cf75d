#!/usr/bin/env bash
# Times quilvane PNG -> PNG on 4096 x 4096 noise terrains against the same
# round trip with libspng alone (quilvane_png_roundtrip: the same decoding,
# the same encoder settings, a picture of the same shape), case by case,
# and prints the ratio (the goal is 1.3 at most); then peers making a
# normal map of the same 16-bit PNG (GEGL, an ImageMagick Sobel recipe),
# and peak memory. hyperfine runs each command in one go (warm page cache,
# output replacing the previous one in the same folder).
# Usage: bench/formats-compare.sh [BUILD_DIR] (default build). ROUNDS and
# RUNS (default 3 and 5) set how often the commands of a case take turns
# and how many runs each gets in a turn.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
quilvane=$build/bin/quilvane
baseline=$build/bin/quilvane_png_roundtrip

fail() { echo "formats-compare.sh: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || fail "$1 is missing (Debian package $2)"; }
need hyperfine hyperfine
need gegl gegl
need python3 python3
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

# Runs a command under hyperfine and adds its runs to the files NAME.wall
# (each run's time, ms) and NAME.cpu (user + system per run, ms, the mean of
# this turn). WARMUP and RUNS choose how many runs.
time_it() {  # NAME COMMAND
  # (Its warnings about noisy runs go with the output; a failure is shown.)
  hyperfine -N --style none --warmup "${WARMUP:-1}" --runs "${RUNS:-5}" --export-json m.json "$2" \
    >/dev/null 2>m.err || { cat m.err >&2; return 1; }
  python3 - "$1" <<'PY'
import json, sys
r = json.load(open("m.json"))["results"][0]
with open(sys.argv[1] + ".wall", "a") as f:
    f.writelines("%.3f\n" % (t * 1000) for t in r["times"])
with open(sys.argv[1] + ".cpu", "a") as f:
    f.write("%.3f\n" % ((r["user"] + r["system"]) * 1000))
PY
}
# Sets `wall` (median of every run, ms) and `cpu` (mean, ms) of NAME.
summary() {
  read -r wall cpu < <(python3 - "$1" <<'PY'
import statistics, sys
wall = [float(v) for v in open(sys.argv[1] + ".wall")]
cpu = [float(v) for v in open(sys.argv[1] + ".cpu")]
print("%.0f %.0f" % (statistics.median(wall), statistics.mean(cpu)))
PY
)
}
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
mib() { python3 -c "print('%.1f' % ($(stat -c %s "$1") / 1048576))"; }
peak() {  # peak resident memory of one run, MiB
  local kib
  # shellcheck disable=SC2086
  kib=$(/usr/bin/time -f %M $1 2>&1 >/dev/null | tail -n 1)
  python3 -c "print('%.0f' % ($kib / 1024))"
}

rounds=${ROUNDS:-3}
row() { printf '%-34s %8s %8s %7s %7s %9s\n' "$@"; }
echo "4096 x 4096 PNG -> PNG; wall: median ms; cpu: user + system ms; x: against libspng alone"
echo "($rounds rounds of ${RUNS:-5} runs of each command, the commands of a case taking turns)"
row "case" "wall" "cpu" "x wall" "x cpu" "out MiB"
for depths in "8 8" "16 8" "16 16"; do
  read -r in out <<<"$depths"
  # The machine's load can change over minutes: the three commands of a
  # case take turns, so that a change falls on all of them alike.
  for ((round = 0; round < rounds; round++)); do
    time_it "base$in-$out" "$baseline t$in.png base.png --depth $out"
    for edges in wrap clamp; do
      time_it "$edges$in-$out" "$quilvane --edges $edges --depth $out t$in.png out.png"
    done
  done
  summary "base$in-$out"
  base_wall=$wall base_cpu=$cpu
  row "libspng alone, $in -> $out bits" "$wall" "$cpu" "1.00" "1.00" "$(mib base.png)"
  for edges in wrap clamp; do
    summary "$edges$in-$out"
    row "  quilvane --edges $edges" "$wall" "$cpu" "$(ratio "$wall" "$base_wall")" \
      "$(ratio "$cpu" "$base_cpu")" "$(mib out.png)"
  done
done

# Peers on the 16-bit terrain, against quilvane 16 -> 16 bits (GEGL writes
# 16-bit RGBA, the recipe 16-bit RGB). They take seconds: three runs.
echo
row "16-bit terrain, peers" "wall" "cpu" "x wall" "x cpu" "out MiB"
peers=(
  "$quilvane --depth 16 t16.png out.png"
  "gegl t16.png -o gegl.png -- gegl:normal-map"
  # A common recipe: Sobel gradients in red and green, blue constant.
  "$magick t16.png -colorspace Gray -define convolve:scale=50%! -bias 50% ( -clone 0 -morphology Convolve Sobel:0 ) ( -clone 0 -morphology Convolve Sobel:90 ) ( -clone 0 -fill white -colorize 100 ) -delete 0 -combine im.png"
)
names=("quilvane --depth 16" "peer: GEGL gegl:normal-map" "peer: ImageMagick Sobel recipe")
outputs=(out.png gegl.png im.png)
for i in "${!peers[@]}"; do
  RUNS=3 time_it "peer$i" "${peers[$i]}"
  summary "peer$i"
  [ "$i" != 0 ] || { q_wall=$wall q_cpu=$cpu; }
  row "${names[$i]}" "$wall" "$cpu" "$(ratio "$wall" "$q_wall")" "$(ratio "$cpu" "$q_cpu")" "$(mib "${outputs[$i]}")"
done

# Peak memory, one run each (the 16-bit input file: 18 MiB).
echo
printf '%-44s %8s\n' "peak resident memory, 16-bit terrain" "MiB"
printf '%-44s %8s\n' "libspng alone, 16 -> 8 bits" "$(peak "$baseline t16.png base.png")"
printf '%-44s %8s\n' "quilvane 16 -> 8 bits" "$(peak "$quilvane t16.png out.png")"
printf '%-44s %8s\n' "quilvane 16 -> 16 bits" "$(peak "$quilvane --depth 16 t16.png out.png")"
printf '%-44s %8s\n' "${names[1]}" "$(peak "${peers[1]}")"
printf '%-44s %8s\n' "${names[2]}" "$(peak "${peers[2]}")"
