#!/usr/bin/env bash
# Fuzzes reading and converting height maps: builds the libFuzzer targets
# (clang, AddressSanitizer, UndefinedBehaviorSanitizer) in build-fuzz/ and
# runs each for SECONDS (default 60): quilvane_fuzz_convert (bitmaps and
# packed files) over a copy of tests/fuzz/corpus/, quilvane_fuzz_formats
# (every decoder of the formats library) over tests/fuzz/formats/corpus/.
# Fails when the fuzzer finds a crash, a leak, a sanitizer report or a failed
# check; the input is left in build-fuzz/crashes/ — keep it in the target's
# regressions/ folder.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=$(( $(nproc) < 2 ? $(nproc) : 2 ))

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUILVANE_SANITIZE=ON -DQUILVANE_BUILD_FUZZER=ON \
  -DQUILVANE_BUILD_WINDOW=OFF -DQUILVANE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz --target quilvane_fuzz_convert quilvane_fuzz_formats -j "$jobs"

# The target writes small files for every input: memory-backed where there is such a folder.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
mkdir -p build-fuzz/crashes

fuzz() {  # target, seeds folder
  # The corpus grows while fuzzing; the seeds in the repository stay as they are.
  local work=build-fuzz/fuzz-run-$1 status=0
  rm -rf "$work"
  mkdir -p "$work/corpus"
  cp "$2"/* "$work/corpus/"
  local log="$work/fuzz.log"
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build-fuzz/bin/"$1" "$work/corpus" \
      -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix=build-fuzz/crashes/ >"$log" 2>&1 || status=$?
  # The last status line: executions, coverage (cov: edges, ft: features), corpus.
  echo "$1:"
  grep -E '^#[0-9]+' "$log" | tail -n 1 || true
  grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "fuzz: $1 failed (exit $status); inputs in build-fuzz/crashes/:" >&2
    ls -1 build-fuzz/crashes/ >&2 || true
    exit 1
  fi
}

fuzz quilvane_fuzz_convert tests/fuzz/corpus
fuzz quilvane_fuzz_formats tests/fuzz/formats/corpus
echo "fuzz: no failure in ${seconds} s per target"
