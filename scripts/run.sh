#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: installs what the product needs
# and is missing, builds the programs alone (no tests, no benchmarks), and
# opens the window; without a display, converts the bundled example height
# map with the command-line tool instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh product
# Said explicitly: a build folder left by scripts/test.sh has them cached ON.
scripts/build.sh -DQUILVANE_BUILD_TESTS=OFF -DQUILVANE_BUILD_BENCHMARKS=OFF

# A display counts when its X server answers (the window runs on X11; under
# Wayland through Xwayland).
window=$(find build/bin -maxdepth 1 -type f -name QuilvaneWriter -perm -u+x 2>/dev/null | head -n 1)
if [ -n "$window" ] && [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  echo "Opening the window: $window"
  exec "$window"
fi

echo "No display here: converting examples/heightmap.bmp with the command-line tool instead."
build/bin/quilvane --scale 0.5 examples/heightmap.bmp build/heightmap_normal.bmp
echo "Wrote build/heightmap_normal.bmp ($(stat -c %s build/heightmap_normal.bmp) bytes)."
