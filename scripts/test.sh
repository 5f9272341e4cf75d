#!/usr/bin/env bash
# Every test on a fresh Debian 12 machine: installs what is missing, builds,
# runs all tests through ctest (the exhaustive comparison and the window in a
# real X server included), then the tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then a byte-for-byte comparison with cross-built
# aarch64 and Windows executables, then a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh product test

echo "== Release build and all tests"
# Said explicitly: a build folder left by scripts/run.sh has them cached OFF.
scripts/build.sh -DQUILVANE_BUILD_TESTS=ON -DQUILVANE_BUILD_BENCHMARKS=ON
ctest --test-dir build --output-on-failure -j 2

echo "== Sanitizer build (ASan + UBSan) and the tests that are not slow"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILVANE_SANITIZE=ON \
  -DQUILVANE_BUILD_WINDOW=OFF -DQUILVANE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-asan -j "$(nproc)"
ctest --test-dir build-asan --output-on-failure -j 2 -LE 'slow|gui'

echo "== The same bytes on other processors and systems (aarch64 under qemu, Windows under wine)"
scripts/cross-check.sh build

if [ -x scripts/fuzz.sh ]; then
  echo "== Fuzzing (60 s shared by all targets)"
  scripts/fuzz.sh 60
fi
