"""Ctrl-C in Python stops quilvane.convert at every stage: reading a picture held whole, computing,
and encoding. As the outside test did it: a conversion in a child interpreter, SIGINT about a second
into it, then the time it took to stop, the old normal map and the folder checked."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from conftest import needs_format

# Reading and encoding report their progress through the formats' decoders
# and encoders (libjpeg's progress monitor, libwebp's progress hook), so
# Ctrl-C stops every stage.
CHILD = r"""
import os, signal, sys, time
import quilvane
signal.signal(signal.SIGINT, signal.default_int_handler)
height_map, normal_map, options = sys.argv[1], sys.argv[2], eval(sys.argv[3])
print("started", flush=True)
try:
    quilvane.convert(height_map, normal_map, **options)
    print("finished", time.monotonic(), flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
except BaseException as error:
    print("failed", type(error).__name__, error, flush=True)
"""


def interrupt(height_map, normal_map, options, after):
    """Runs convert(height_map, normal_map, **options) in a child interpreter and sends it SIGINT
    `after` seconds after it starts converting. Returns what the child printed last and how many
    seconds after the signal it said so (CLOCK_MONOTONIC is the machine's, both processes')."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(height_map), str(normal_map), repr(options)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "started", child.stderr.read()
        time.sleep(after)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        # A conversion that ignores the signal would run on for its whole
        # length: ended here after ten seconds, long past the half second.
        try:
            out, err = child.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            return "ignored", None, out + err
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    words = out.split()
    assert words, err
    return words[0], (float(words[1]) - sent if len(words) > 1 and words[0] != "failed" else None), out + err


def check_stopped_and_kept(tmp_path, height_map, target, options, after=1.0, within=0.5):
    old = tmp_path / target
    old.write_bytes(b"the old normal map")
    before = sorted(p.name for p in tmp_path.iterdir())

    outcome, late, said = interrupt(height_map, old, options, after)

    assert outcome == "interrupted", f"the conversion was not interrupted ({outcome}): {said}"
    assert late < within, f"stopped {late:.2f} s after Ctrl-C"
    assert old.read_bytes() == b"the old normal map"
    assert sorted(p.name for p in tmp_path.iterdir()) == before  # no temporary file left


def raw_heights(path, side, seed=0):
    """A square RAW height map (16-bit little-endian samples) of noise, which costs encoders most."""
    np.random.default_rng(seed).integers(0, 65536, (side, side), dtype="<u2").tofile(path)
    return path


def test_ctrl_c_while_webp_is_encoded(tmp_path):
    # Noise of 1024² at compression 9 takes seconds to encode (14 s on the
    # project's loaded machine) after a few milliseconds of computing.
    # libwebp asks whether to go on between the steps of its lossless
    # encoder, up to 0.6 s apart for this picture on a quiet machine: it
    # stops at the next of them, never after the whole encode.
    needs_format("WebP")
    height_map = raw_heights(tmp_path / "h.raw", 1024)
    check_stopped_and_kept(tmp_path, height_map, "n.webp", {"compression": 9}, within=1.5)


def test_ctrl_c_while_a_held_picture_is_read(tmp_path):
    # A progressive JPEG is decoded whole before its first row: 6144² of
    # noise takes 1.4 s or so, of which the signal comes after 0.3 s.
    from PIL import Image

    height_map = tmp_path / "h.jpg"
    pixels = np.random.default_rng(1).integers(0, 256, (6144, 6144), dtype=np.uint8)
    Image.fromarray(pixels).save(height_map, "JPEG", progressive=True, quality=95)
    del pixels
    check_stopped_and_kept(tmp_path, height_map, "n.bmp", {"threads": 1}, after=0.3)


def test_ctrl_c_while_normals_are_computed(tmp_path):
    # Rows computed and written as they go, on one thread: a second or more
    # for 8192² of noise with a pixel size.
    height_map = raw_heights(tmp_path / "h.raw", 8192)
    check_stopped_and_kept(tmp_path, height_map, "n.tif", {"threads": 1, "pixel_size": (1.5, 2.5)}, after=0.5)
