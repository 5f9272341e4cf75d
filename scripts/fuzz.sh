#!/usr/bin/env bash
# Fuzzes reading and converting height maps: builds the libFuzzer targets
# (clang, AddressSanitizer, UndefinedBehaviorSanitizer) in build-fuzz/ and
# runs them one after the other, SECONDS in all (default 60) shared equally:
#   quilvane_fuzz_convert         bitmaps and packed files, through files,
#                                 over tests/fuzz/corpus/;
#   quilvane_fuzz_formats         every decoder of the formats library, each
#                                 input converted three ways through files,
#                                 over tests/fuzz/formats/corpus/;
#   quilvane_fuzz_decode_FAMILY   one family of decoders in memory (PNG,
#                                 TIFF, OpenEXR, JPEG, WebP, and stb's PNM
#                                 and TGA), thousands of inputs a second,
#                                 over tests/fuzz/decode/FAMILY/corpus/.
# The in-memory targets and the formats target decode under a memory budget
# of 64 MiB and run with -rss_limit_mb=512 (tests/fuzz/FuzzSupport.h says
# why): a decoder that takes far more than its header promised, such as a
# decompression bomb, is a finding like a crash. The bitmap target converts
# under the default budget of 1 GiB, with 2048 MB.
# Fails when the fuzzer finds a crash, a leak, a sanitizer report, a failed
# check, an input past the memory limit or slower than 10 s; the input is
# left in build-fuzz/crashes/TARGET/ — keep it, under a name that says what
# it caught, in the target's regressions/ folder, which every build replays.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (targets: all by default)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
jobs=$(( $(nproc) < 2 ? $(nproc) : 2 ))

# Each target and its seeds.
declare -A seeds=([quilvane_fuzz_convert]=tests/fuzz/corpus [quilvane_fuzz_formats]=tests/fuzz/formats/corpus)
targets=(quilvane_fuzz_convert quilvane_fuzz_formats)
for folder in tests/fuzz/decode/*/; do
  family=$(basename "$folder")
  targets+=("quilvane_fuzz_decode_$family")
  seeds[quilvane_fuzz_decode_$family]=${folder}corpus
done
if [ $# -gt 0 ]; then targets=("$@"); fi
for target in "${targets[@]}"; do
  [ -n "${seeds[$target]:-}" ] || { echo "fuzz: no target $target" >&2; exit 2; }
done

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUILVANE_SANITIZE=ON -DQUILVANE_BUILD_FUZZER=ON \
  -DQUILVANE_BUILD_WINDOW=OFF -DQUILVANE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz --target "${targets[@]}" -j "$jobs"

# The file-based targets write small files for every input: memory-backed where there is such a folder.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

# Every target gets its share of the time, at least a second.
share=$(( seconds / ${#targets[@]} ))
if [ "$share" -lt 1 ]; then share=1; fi

failed=()
fuzz() {  # target
  # The corpus grows while fuzzing; the seeds in the repository stay as they are.
  local target=$1 work=build-fuzz/fuzz-run-$1 status=0 rss=512
  if [ "$target" = quilvane_fuzz_convert ]; then rss=2048; fi
  rm -rf "$work"
  mkdir -p "$work/corpus" "build-fuzz/crashes/$target"
  cp "${seeds[$target]}"/* "$work/corpus/"
  local log="$work/fuzz.log"
  # The quarantine of freed memory is kept small, so that the memory limit
  # measures what the target holds.
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:quarantine_size_mb=64 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build-fuzz/bin/"$target" "$work/corpus" \
      -max_total_time="$share" -max_len=4096 -timeout=10 -rss_limit_mb="$rss" -print_final_stats=1 \
      -artifact_prefix="build-fuzz/crashes/$target/" >"$log" 2>&1 || status=$?
  # The last status line: executions, coverage (cov: edges, ft: features), corpus.
  echo "$target:"
  grep -E '^#[0-9]+' "$log" | tail -n 1 || true
  grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "fuzz: $target failed (exit $status); inputs in build-fuzz/crashes/$target/:" >&2
    ls -1 "build-fuzz/crashes/$target/" >&2 || true
    failed+=("$target")
  fi
}

for target in "${targets[@]}"; do fuzz "$target"; done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: no failure in ${share} s per target, ${#targets[@]} targets"
