#!/usr/bin/env bash
# Batch conversion against a shell loop over the one-file command: 200 small
# height maps (256 x 256, 24-bit, distinct content) converted by
#   - quilvane in batch form (default jobs: one per core),
#   - quilvane in batch form with --jobs 1,
#   - a shell loop running the one-file command per file,
#   - the same loop spread over the cores with xargs -P.
# It first checks that all of them write the same bytes, then times each with
# hyperfine (warm page cache, outputs replacing the previous run's) and prints
# the medians and files per second; then the peak memory of a batch of large
# files against that of one of them, to show that memory stays bounded.
# Usage: bench/batch/batch.sh [BUILD_DIR] (default build). RUNS=n for more runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
quilvane=$build/bin/quilvane
files=${FILES:-200}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/quilvane-batch-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir in big
/usr/bin/python3 - "$files" <<'PY'
import random, struct, sys
def bmp(name, w, h, seed):
    rng = random.Random(seed)
    row = bytes(rng.getrandbits(8) for _ in range(w * 3 + 97))
    data = b"".join(row[(y * 31) % 97:(y * 31) % 97 + w * 3] for y in range(h))
    head = b"BM" + struct.pack("<IHHI", 54 + len(data), 0, 0, 54)
    head += struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    open(name, "wb").write(head + data)
for i in range(int(sys.argv[1])):
    bmp("in/h%03d.bmp" % i, 256, 256, i)
for i in range(8):
    bmp("big/b%d.bmp" % i, 2048, 2048, 1000 + i)
PY

batch="$quilvane -q -o out-batch in"
batch1="$quilvane -q -j 1 -o out-batch1 in"
loop="for f in in/*.bmp; do n=\${f#in/}; $quilvane \"\$f\" \"out-loop/\${n%.bmp}_normal.bmp\"; done"
xargsLoop="printf '%s\n' in/*.bmp | xargs -P $(nproc) -I{} sh -c 'n=\${1#in/}; exec $quilvane \"\$1\" \"out-xargs/\${n%.bmp}_normal.bmp\"' sh {}"
mkdir out-loop out-xargs

# Verify: every way writes the same bytes.
bash -c "$batch" && bash -c "$batch1" && bash -c "$loop" && bash -c "$xargsLoop"
for d in out-batch1 out-loop out-xargs; do
  diff -r out-batch "$d" >/dev/null || { echo "$d differs from the batch output" >&2; exit 1; }
done
echo "verified: $(ls out-batch | wc -l) normal maps, the same bytes from all four"

hyperfine --warmup 2 --runs "${RUNS:-10}" --export-json times.json \
  -n "quilvane batch (jobs = $(nproc))" "$batch" -n "quilvane batch --jobs 1" "$batch1" \
  -n "shell loop, one process per file" "$loop" -n "xargs -P $(nproc), one process per file" "$xargsLoop" \
  >/dev/null
/usr/bin/python3 - "$files" <<'PY'
import json, sys
files = int(sys.argv[1])
results = json.load(open("times.json"))["results"]
base = results[2]["median"]
print("%-44s %10s %10s %8s" % ("%d files of 256 x 256, median of runs" % files, "ms", "files/s", "x loop"))
for r in results:
    print("%-44s %10.1f %10.0f %8.2f" % (r["command"], r["median"] * 1000, files / r["median"], base / r["median"]))
PY

# Peak memory: 8 files of 2048 x 2048 (12 MiB each) in one batch against one of them.
one=$( { /usr/bin/time -f %M "$quilvane" big/b0.bmp big/one_normal.bmp; } 2>&1 )
all=$( { /usr/bin/time -f %M "$quilvane" -q big/b?.bmp; } 2>&1 )
all1=$( { /usr/bin/time -f %M "$quilvane" -q -j 1 big/b?.bmp; } 2>&1 )
printf '%-44s %10s\n' "peak memory (2048 x 2048, 12 MiB each)" "MiB"
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
printf '%-44s %10s\n' "one file, one-file form" "$(mib "$one")"
printf '%-44s %10s\n' "8 files, batch (jobs = $(nproc))" "$(mib "$all")"
printf '%-44s %10s\n' "8 files, batch --jobs 1" "$(mib "$all1")"
