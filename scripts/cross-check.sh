#!/usr/bin/env bash
# Cross-builds the command line for 64-bit ARM (run under qemu-aarch64) and,
# where wine64 is installed, for Windows, then converts a corpus of height
# maps at a table of scales with each and with the native build (and the
# kernel alone on 16-bit and float heights, quilvane_plane_check), and checks
# that every output file, message and exit status is the same byte for byte.
# Usage: scripts/cross-check.sh [NATIVE_BUILD_DIR] (default build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
native=$(cd "${1:-$root/build}" && pwd)/bin/quilvane
nativePlanes=$(dirname "$native")/quilvane_plane_check
cd "$root"

configure() {  # configure and build a cross build: folder, toolchain
  cmake -S . -B "$1" -G Ninja -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$2.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DQUILVANE_BUILD_WINDOW=OFF -DQUILVANE_BUILD_FORMATS=OFF -DQUILVANE_BUILD_TESTS=OFF \
    -DQUILVANE_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$1" -j "$(nproc)" >/dev/null
}

runners=()
configure build-aarch64 aarch64-linux-gnu
runners+=("aarch64:qemu-aarch64 -L /usr/aarch64-linux-gnu $root/build-aarch64/bin/quilvane")
planeRunners=("aarch64:qemu-aarch64 -L /usr/aarch64-linux-gnu $root/build-aarch64/bin/quilvane_plane_check")
if command -v wine64 >/dev/null || [ -x /usr/lib/wine/wine64 ]; then
  configure build-windows x86_64-w64-mingw32
  wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
  export WINEDEBUG=-all WINEPREFIX="$root/build-windows/wineprefix"
  runners+=("windows:$wine $root/build-windows/bin/quilvane.exe")
  planeRunners+=("windows:$wine $root/build-windows/bin/quilvane_plane_check.exe")
  # The first start creates the wine prefix and says so on stderr.
  "$wine" "$root/build-windows/bin/quilvane.exe" --version >/dev/null 2>&1 || true
  # Then one wine server for the whole run: left to itself it may quit
  # between two programs, and a program that starts while it quits may fail
  # to connect and say so on stderr.
  wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -p
fi

work=$(mktemp -d)
cleanup() {
  rm -rf "$work"
  [ -z "${wineserver:-}" ] || "$wineserver" -k 2>/dev/null || true
}
trap cleanup EXIT
cd "$work"
# Noise makes every height step appear; odd sizes and both layouts.
/usr/bin/python3 - <<'PY'
import random, struct
random.seed(7)
def bmp(name, w, h, bits):
    data = bytes(random.getrandbits(8) for _ in range(w * h * bits // 8))
    head = b"BM" + struct.pack("<IHHI", 54 + len(data), 0, 0, 54)
    head += struct.pack("<IiiHHIIiiII", 40, w, h, 1, bits, 0, len(data), 2835, 2835, 0, 0)
    open(name, "wb").write(head + data)
bmp("noise24.bmp", 512, 384, 24)
bmp("noise8.bmp", 333, 257, 8)
# 16-bit and float heights for the kernel alone (the formats library is
# not cross-built): noise, close neighbours, and floats of every size.
words = [random.getrandbits(16) for _ in range(97 * 61)]
words[97 * 5:97 * 7] = [40000 + (i % 3) for i in range(2 * 97)]
open("noise16.raw", "wb").write(struct.pack("<%dH" % len(words), *words))
floats = [random.uniform(-1, 2) for _ in range(89 * 53)]
floats[89 * 3:89 * 4] = [random.uniform(-1, 1) * 10 ** random.randint(-40, 30) for _ in range(89)]
open("noisef.raw", "wb").write(struct.pack("<%df" % len(floats), *floats))
huge = [random.uniform(-3e38, 3e38) for _ in range(31 * 29)]
open("hugef.raw", "wb").write(struct.pack("<%df" % len(huge), *huge))
# Terrain: heights in metres with voids of NaN and of -9999.
terrain = [random.uniform(200, 900) for _ in range(73 * 47)]
for i in range(0, len(terrain), 11):
    terrain[i] = float("nan") if i % 2 else -9999.0
open("voidsf.raw", "wb").write(struct.pack("<%df" % len(terrain), *terrain))
PY
cp "$root/examples/heightmap.bmp" example.bmp

passed=0
failed=0
for scale in 1 -1 0.5 10 1e-3 1e-9 1e-20 1e-40 1e10 1e15 1e17 1.5e19 123.456 0 2e20 1e39 abc; do
  for job in "example.bmp rgb rgb" "noise24.bmp rgb rgba" "noise8.bmp byte rgb" "noise8.bmp byte rgba" \
    "noise24.bmp rgb rgb --axes opengl --edges clamp" "noise8.bmp byte rgb --axes directx"; do
    read -r input read write extra <<<"$job"
    set +e
    "$native" --scale "$scale" --read "$read" --write "$write" $extra "$input" native.bmp 2>native.err
    status=$?
    set -e
    for runner in "${runners[@]}"; do
      name=${runner%%:*}
      # An emulator may fail to start a program now and then (a busy
      # machine); a real difference shows again on the second try.
      for try in 1 2; do
        set +e
        ${runner#*:} --scale "$scale" --read "$read" --write "$write" $extra "$input" cross.bmp 2>cross.err
        crossStatus=$?
        set -e
        tr -d '\r' <cross.err >cross.txt
        same=no
        if [ "$crossStatus" = "$status" ] && cmp -s native.err cross.txt &&
          { [ "$status" != 0 ] || cmp -s native.bmp cross.bmp; }; then
          same=yes
        fi
        rm -f cross.bmp
        [ "$same" = no ] || break
        echo "DIFFERS on $name (try $try): --scale $scale --read $read --write $write $extra $input" \
          "(status $status vs $crossStatus)"
        diff native.err cross.txt | sed 's/^/  /' || true
      done
      if [ "$same" = yes ]; then
        passed=$((passed + 1))
      else
        failed=$((failed + 1))
      fi
    done
    rm -f native.bmp
  done
done
# The kernel on 16-bit and float heights, 8- and 16-bit output; and with
# missing heights and pixel sizes (the tangent steps' exact arithmetic).
for scale in 1 -1 0.5 10 1e-3 1e-20 1e15 0; do
  for job in "noise16.raw 97 61 2 rows wrap rgb 8 none 1" "noise16.raw 97 61 2 opengl clamp rgba 16 none 1" \
    "noisef.raw 89 53 4 directx wrap rgba 8 none 1" "noisef.raw 89 53 4 rows clamp rgb 16 none 1" \
    "hugef.raw 31 29 4 rows wrap rgb 8 none 1" "noise16.raw 97 61 2 opengl clamp rgba 8 0 30" \
    "voidsf.raw 73 47 4 rows wrap rgba 16 nan 0.1,7.3" "voidsf.raw 73 47 4 directx clamp rgba 8 -9999 30" \
    "hugef.raw 31 29 4 rows clamp rgb 8 none 1e30,3"; do
    read -r input w h bytes axes edges format depth nodata size <<<"$job"
    set +e
    "$nativePlanes" "$input" "$w" "$h" "$bytes" "$scale" "$axes" "$edges" "$format" "$depth" native.raw "$nodata" "$size" \
      >native.err 2>&1
    status=$?
    set -e
    for runner in "${planeRunners[@]}"; do
      name=${runner%%:*}
      for try in 1 2; do
        set +e
        ${runner#*:} "$input" "$w" "$h" "$bytes" "$scale" "$axes" "$edges" "$format" "$depth" cross.raw "$nodata" "$size" \
          >cross.err 2>&1
        crossStatus=$?
        set -e
        tr -d '\r' <cross.err >cross.txt
        same=no
        if [ "$crossStatus" = "$status" ] && cmp -s native.err cross.txt &&
          { [ "$status" != 0 ] || cmp -s native.raw cross.raw; }; then
          same=yes
        fi
        rm -f cross.raw
        [ "$same" = no ] || break
        echo "DIFFERS on $name (try $try): plane check $job, scale $scale (status $status vs $crossStatus)"
        diff native.err cross.txt | sed 's/^/  /' || true
      done
      if [ "$same" = yes ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    done
    rm -f native.raw
  done
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
