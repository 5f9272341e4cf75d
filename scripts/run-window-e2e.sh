#!/usr/bin/env bash
# Drives the real QuilvaneWriter in its own Xvfb with real key and mouse
# events (xdotool): checks the window's place, size and size hints, runs the
# write command from the keyboard and the mouse and compares the output bytes
# with the command-line tool's, provokes a missing height map and reads the
# error box's caption, text (through its Ctrl+C copy) and width, checks the window
# still works after OK, watches the progress bar of a long write and cancels
# it with Escape, and closes it; then runs it again at twice the scale and
# checks that it lies whole on the 1280-pixel-wide screen. Screenshots go to
# BUILD_DIR.
# Usage: scripts/run-window-e2e.sh QUILVANEWRITER QUILVANE BUILD_DIR
# Exit status 77 (a skip for ctest) when a tool it needs is missing.
set -euo pipefail
app=$(realpath "$1")
cli=$(realpath "$2")
shots=$(realpath "$3")
root=$(cd "$(dirname "$0")/.." && pwd)

for tool in Xvfb xdotool xwininfo xprop xclip import convert /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
xvfb=""
program=""
cleanup() {
  [ -n "$program" ] && kill "$program" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # check DESCRIPTION COMMAND...: counts and reports one check
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $what"
  else
    failed=$((failed + 1))
    echo "FAILED: $what"
  fi
}
same() { [ "$1" = "$2" ] || { echo "  got:      $1"; echo "  expected: $2"; return 1; }; }

# A display of its own: Xvfb picks a free number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n 1 "$work/display")"
echo "Xvfb on $DISPLAY"

# Inputs: a lopsided height map, and the command-line tool's outputs for the
# same choices as the reference bytes.
cp "$root/examples/heightmap.bmp" "$work/height.bmp"
"$cli" --scale 0.5 "$work/height.bmp" "$work/expected-rgb.bmp"
"$cli" --scale 2 --read byte --write rgba "$work/height.bmp" "$work/expected-b-rgba.bmp"

# The program ignores its command line: none of these may take effect
# (with "-platform offscreen" taken, no window would appear here).
mkdir -m 700 "$work/runtime"
(cd "$work" && LC_ALL=C.UTF-8 LANG=C.UTF-8 XDG_RUNTIME_DIR="$work/runtime" \
  exec "$app" -platform offscreen --scale 5 height.bmp out.bmp) >"$work/app.log" 2>&1 &
program=$!

wid=$(timeout 20 xdotool search --sync --onlyvisible --name '^Quilvane writer$' | head -n 1)
[ -n "$wid" ] || { echo "the window did not appear"; cat "$work/app.log"; exit 1; }
xdotool windowfocus --sync "$wid"
sleep 0.5

geometry=$(xwininfo -id "$wid")
field() { sed -n "s/^ *$1: *//p" <<<"$geometry"; }
check "window at (100, 100), 585 x 337" \
  same "$(field 'Absolute upper-left X') $(field 'Absolute upper-left Y') $(field Width) $(field Height)" "100 100 585 337"
hints=$(xprop -id "$wid" WM_NORMAL_HINTS)
check "fixed size: minimum 585 x 337" \
  grep -q "minimum size: 585 by 337" <<<"$hints"
check "fixed size: maximum 585 x 337" grep -q "maximum size: 585 by 337" <<<"$hints"
check "window icon 64 x 64" grep -q "Icon (64 x 64)" <(xprop -id "$wid" _NET_WM_ICON)

# Positions inside the window, from the form's layout.
click() { xdotool mousemove --window "$wid" "$1" "$2" click 1; sleep 0.2; }
edHeightMapFileName=(360 20)
edNormalMapFileName=(360 52)
edScale=(360 84)
rbReadB=(22 177)
rbRGBA=(22 273)
btWriteNormalMap=(364 316)
typeInto() {  # typeInto X Y TEXT: clicks a field, selects all, types TEXT
  click "$1" "$2"
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 5 -- "$3"
  sleep 0.2
}

# The error box: waits for it, copies its caption and text with Ctrl+C,
# answers OK with Return, and checks that it went away. A second argument
# names a screenshot of the box, a third a file for the box's width.
boxText() {
  local box
  box=$(timeout 10 xdotool search --sync --onlyvisible --name "^$1\$" | head -n 1) || true
  [ -n "$box" ] || { echo "no box captioned $1"; return 1; }
  xdotool windowfocus --sync "$box"
  sleep 0.3
  [ -n "${2:-}" ] && import -window "$box" "$2"
  [ -n "${3:-}" ] && xwininfo -id "$box" | sed -n 's/^ *Width: *//p' >"$3"
  xdotool key --clearmodifiers ctrl+c
  sleep 0.3
  xclip -o -selection clipboard 2>/dev/null | tr -d '\r' | grep -v '^-*$'
  xdotool key Return
  sleep 0.5
  xdotool windowfocus --sync "$wid"
}
waitFor() {  # waitFor FILE: up to 10 s for the command's output to appear
  for _ in $(seq 100); do [ -e "$1" ] && return 0; sleep 0.1; done
  return 1
}
noBox() { ! xdotool search --onlyvisible --name '^Quilvanewriter$' >/dev/null; }

# 1. At start the write button has the focus: Space runs the command with the
# empty names, which fails in the reader.
xdotool key space
text=$(boxText Quilvanewriter)
check "Space at start runs the command: box 'File not found.'" \
  same "$text" "$(printf 'Quilvanewriter\nFile not found.\nOK')"
check "box closed by OK" noBox

# 2. Names (relative to the program's working folder) and scale typed with
# real key events; the write button clicked.
typeInto "${edHeightMapFileName[@]}" "height.bmp"
typeInto "${edNormalMapFileName[@]}" "normal-rgb.bmp"
typeInto "${edScale[@]}" "0.5"
import -window "$wid" "$shots/window.png"
click "${btWriteNormalMap[@]}"
waitFor "$work/normal-rgb.bmp"
check "RGB read, RGB write, scale 0.5: same bytes as the command line" \
  cmp "$work/normal-rgb.bmp" "$work/expected-rgb.bmp"
check "no box after a successful command" noBox

# 3. One-byte read and RGBA write by the radio buttons; Return on the write button.
click "${rbReadB[@]}"
click "${rbRGBA[@]}"
typeInto "${edNormalMapFileName[@]}" "$work/normal-b-rgba.bmp"
typeInto "${edScale[@]}" "2"
click "${btWriteNormalMap[@]}"
waitFor "$work/normal-b-rgba.bmp"
check "one-byte read, RGBA write, scale 2: same bytes as the command line" \
  cmp "$work/normal-b-rgba.bmp" "$work/expected-b-rgba.bmp"

# The browse buttons with real keys in the file dialogs: bare names typed,
# the dialogs add the suffix and fill the fields with the full paths.
browse() {  # browse X Y NAME: clicks a browse button, types NAME, confirms
  click "$1" "$2"
  timeout 10 xdotool search --sync --onlyvisible --name '^(Open|Save As)$' >/dev/null
  sleep 0.3
  xdotool type --delay 5 -- "$3"
  xdotool key Return
  sleep 0.3
}
btOpenHeightMapFile=(540 20)
btOpenNormalMapFile=(540 52)
browse "${btOpenHeightMapFile[@]}" height
browse "${btOpenNormalMapFile[@]}" picked
click "${btWriteNormalMap[@]}"
waitFor "$work/picked.bmp"
check "names chosen in the file dialogs: same bytes as the command line" \
  cmp "$work/picked.bmp" "$work/expected-b-rgba.bmp"

# 4. A missing height map: the box, then the window still works.
cp "$work/normal-rgb.bmp" "$work/precious.bmp"
typeInto "${edHeightMapFileName[@]}" "$work/missing.bmp"
typeInto "${edNormalMapFileName[@]}" "$work/precious.bmp"
click "${btWriteNormalMap[@]}"
text=$(boxText Quilvanewriter "$shots/window-error.png" "$work/box-width")
check "missing height map: box captioned Quilvanewriter with 'File not found.' and OK" \
  same "$text" "$(printf 'Quilvanewriter\nFile not found.\nOK')"
# However short the message, the box is wide enough for a window manager to
# show its whole caption: here the caption in a common title font (DejaVu
# Sans Bold, 10 points at 96 dots per inch) beside three title-bar buttons of
# 24 pixels.
captionWidth=$(convert -font DejaVu-Sans-Bold -pointsize 13 label:Quilvanewriter -format %w info: 2>&1) || true
wideEnough() {  # wideEnough BOX_WIDTH CAPTION_WIDTH
  [[ "$2" =~ ^[0-9]+$ ]] || { echo "  the caption could not be measured: $2"; return 1; }
  [ "$1" -ge $(($2 + 3 * 24)) ] || { echo "  box $1 pixels wide, caption bar needs $(($2 + 3 * 24))"; return 1; }
}
check "the error box is wide enough for its whole caption" wideEnough "$(cat "$work/box-width")" "$captionWidth"
check "box closed by OK" noBox
check "the existing normal map is untouched" cmp "$work/precious.bmp" "$work/expected-rgb.bmp"
typeInto "${edHeightMapFileName[@]}" "$work/height.bmp"
typeInto "${edNormalMapFileName[@]}" "$work/after-error.bmp"
click "${btWriteNormalMap[@]}"
waitFor "$work/after-error.bmp"
check "after OK the window converts again" cmp "$work/after-error.bmp" "$work/expected-b-rgba.bmp"

# 5. A long write (a 16384 x 16384 height map of noise to an RGBA PNG, several
# seconds of work even with the PNG compressed on both cores): the window goes
# on repainting, so two screenshots half a second apart differ, and only in
# the progress bar along the bottom edge; Escape cancels it, keeping the old
# file and leaving no temporary file.
{ printf 'P5\n16384 16384\n255\n'; head -c $((16384 * 16384)) /dev/urandom; } >"$work/large.pgm"
cp "$work/expected-rgb.bmp" "$work/long.png"
typeInto "${edHeightMapFileName[@]}" "$work/large.pgm"
typeInto "${edNormalMapFileName[@]}" "$work/long.png"
import -window "$wid" "$work/before-long.png"
click "${btWriteNormalMap[@]}"
sleep 0.6
import -window "$wid" "$work/long-1.png"
sleep 0.5
import -window "$wid" "$shots/window-progress.png"
# Escape at once, while the write surely runs; the screenshots are compared after.
xdotool key Escape
differing() {  # differing A B LEFT TOP RIGHT BOTTOM: how many pixels of that part of the two screenshots differ
  /usr/bin/python3 - "$@" <<'PY'
import sys
from PIL import Image, ImageChops
box = tuple(int(v) for v in sys.argv[3:7])
a, b = (Image.open(f).convert("RGB").crop(box) for f in sys.argv[1:3])
print(sum(1 for p in ImageChops.difference(a, b).getdata() if p != (0, 0, 0)))
PY
}
bar="0 333 585 337"
above="0 0 585 304"
beside="232 304 585 333"  # right of the stage's name, which may change with the stage
check "during a long write two screenshots half a second apart differ in the bar" \
  test "$(differing "$work/long-1.png" "$shots/window-progress.png" $bar)" -gt 0
check "... and nowhere else" same "$(differing "$work/long-1.png" "$shots/window-progress.png" $above) $(differing "$work/long-1.png" "$shots/window-progress.png" $beside)" "0 0"
check "... the bar is not there before the write" \
  test "$(differing "$work/before-long.png" "$shots/window-progress.png" $bar)" -gt 0
ended=no
for _ in $(seq 100); do
  import -window "$wid" "$work/after-long.png"
  [ "$(differing "$work/before-long.png" "$work/after-long.png" $bar)" = 0 ] && { ended=yes; break; }
  sleep 0.1
done
check "Escape ends the write: the bar is gone" same "$ended" yes
check "no box after Escape" noBox
check "the cancelled write kept the old file" cmp "$work/long.png" "$work/expected-rgb.bmp"
check "the cancelled write left no temporary file" \
  same "$(find "$work" -maxdepth 1 -name '.quilvane-*' | wc -l)" 0

# Closes a window as a window manager does, with WM_DELETE_WINDOW.
closeWindow() {
  /usr/bin/python3 - "$1" <<'PY'
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
d = x.XOpenDisplay(None)
e = Event()
e.xclient.type = 33  # ClientMessage
e.xclient.window = int(sys.argv[1])
e.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
e.xclient.format = 32
e.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(d, int(sys.argv[1]), 0, 0, ctypes.byref(e))
x.XFlush(d)
x.XCloseDisplay(d)
PY
}

# 6. The preview: "Просмотр" opens it with the normal map of the inputs as
# they stand; dragging in the lit picture moves the light; it is closed, and
# the window converts as before.
typeInto "${edHeightMapFileName[@]}" "$work/height.bmp"
typeInto "${edNormalMapFileName[@]}" "$work/after-preview.bmp"
typeInto "${edScale[@]}" "2"
btPreview=(541 84)
click "${btPreview[@]}"
preview=$(timeout 10 xdotool search --sync --onlyvisible --name '^Просмотр карты нормалей$' | head -n 1) || true
check "\"Просмотр\" opens the preview window" test -n "$preview"
if [ -n "$preview" ]; then
  xdotool windowmove --sync "$preview" 0 0
  sleep 1.5
  import -window "$preview" "$shots/preview.png"
  xdotool mousemove --window "$preview" 60 300 mousedown 1
  for x in 160 260 360 460 560; do xdotool mousemove --window "$preview" "$x" 300; sleep 0.05; done
  xdotool mouseup 1
  sleep 0.5
  import -window "$preview" "$work/preview-relit.png"
  check "dragging moves the light: the picture changes" \
    test "$(differing "$shots/preview.png" "$work/preview-relit.png" 0 40 600 540)" -gt 1000
  check "the preview wrote nothing" test ! -e "$work/after-preview.bmp"
  closeWindow "$preview"
  sleep 0.5
  check "the preview closes" test -z "$(xdotool search --onlyvisible --name '^Просмотр карты нормалей$' 2>/dev/null)"
fi
xdotool windowfocus --sync "$wid"
click "${btWriteNormalMap[@]}"
waitFor "$work/after-preview.bmp"
check "after the preview the window converts as before" cmp "$work/after-preview.bmp" "$work/expected-b-rgba.bmp"

# 7. Closing the window ends the program.
closeWindow "$wid"
ended=no
for _ in $(seq 50); do kill -0 "$program" 2>/dev/null || { ended=yes; break; }; sleep 0.1; done
check "closing the window ends the program" same "$ended" yes
if [ "$ended" = yes ]; then
  status=0
  wait "$program" || status=$?
  program=""
  check "the program exits with status 0" same "$status" 0
fi

# 8. At twice the scale the window is moved in as far as it takes to lie
# whole on the screen, and the preview opens there too.
program=""
(cd "$work" && LC_ALL=C.UTF-8 LANG=C.UTF-8 XDG_RUNTIME_DIR="$work/runtime" QT_SCALE_FACTOR=2 exec "$app") \
  >"$work/app2.log" 2>&1 &
program=$!
wid=$(timeout 20 xdotool search --sync --onlyvisible --name '^Quilvane writer$' | head -n 1) || true
check "at scale 2 the window appears" test -n "$wid"
if [ -n "$wid" ]; then
  xdotool windowfocus --sync "$wid"
  sleep 0.5
  geometry=$(xwininfo -id "$wid")
  right=$(($(field 'Absolute upper-left X') + $(field Width)))
  bottom=$(($(field 'Absolute upper-left Y') + $(field Height)))
  check "at scale 2 the window lies whole on the 1280 x 1024 screen" test "$right" -le 1280 -a "$bottom" -le 1024
  check "... 1170 x 674 screen pixels" same "$(field Width) $(field Height)" "1170 674"
  import -window "$wid" "$shots/window-scale2.png"
  typeInto $((edHeightMapFileName[0] * 2)) $((edHeightMapFileName[1] * 2)) "$work/height.bmp"
  click $((541 * 2)) $((84 * 2))
  preview=$(timeout 10 xdotool search --sync --onlyvisible --name '^Просмотр карты нормалей$' | head -n 1) || true
  check "at scale 2 \"Просмотр\" opens the preview" test -n "$preview"
  if [ -n "$preview" ]; then
    xdotool windowmove --sync "$preview" 0 0
    sleep 1.5
    import -window "$preview" "$shots/preview-scale2.png"
    xdotool key Escape
    sleep 0.5
    check "Escape closes the preview" test -z "$(xdotool search --onlyvisible --name '^Просмотр карты нормалей$' 2>/dev/null)"
  fi
  closeWindow "$wid"
  for _ in $(seq 50); do kill -0 "$program" 2>/dev/null || break; sleep 0.1; done
  wait "$program" 2>/dev/null || true
  program=""
fi

echo "Screenshots: $shots/window.png, $shots/window-error.png, $shots/window-progress.png, $shots/preview.png," \
  "$shots/window-scale2.png, $shots/preview-scale2.png"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
