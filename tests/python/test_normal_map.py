"""quilvane.normal_map: the command line's bytes for the same heights, numpy's memory read as it lies,
and clear refusals."""

import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import quilvane
from conftest import read_raster, terrain, write_raster

SHAPE = (67, 93)  # odd sizes: no row is a whole number of vectors


# Each case: the heights' type, the file the command line reads them from, and its options.
CLI_CASES = [
    ("uint8", "png", ["--scale", "0.5"]),
    ("uint8", "png", ["--axes", "opengl", "--edges", "clamp", "--write", "rgba"]),
    ("uint16", "png", ["--scale", "-2", "--axes", "directx"]),
    ("uint16", "tif", ["--depth", "16", "--write", "rgba", "--edges", "clamp"]),
    ("float32", "tif", ["--scale", "1e-3", "--depth", "16"]),
    ("float32", "tif", ["--axes", "opengl", "--write", "rgba"]),
]


def python_options(args):
    """The command line's options as normal_map's keywords (the scale kept as text)."""
    words = dict(zip(args[::2], args[1::2]))
    return {key.lstrip("-"): int(value) if key == "--depth" else value for key, value in words.items()}


@pytest.mark.parametrize("dtype,extension,args", CLI_CASES)
def test_the_command_lines_bytes(cli, tmp_path, dtype, extension, args):
    heights = terrain(SHAPE, dtype)
    height_map = write_raster(tmp_path / f"h.{extension}", heights)
    depth16 = "16" in args
    normal_map = tmp_path / ("n.tif" if depth16 else "n.png")
    cli(*args, height_map, normal_map)
    expected = read_raster(normal_map)

    got = quilvane.normal_map(heights, threads=2, **python_options(args))

    assert got.dtype == (np.uint16 if depth16 else np.uint8)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("channel,samples", [("red", 3), ("green", 4), ("alpha", 4), (None, 3), (None, 2)])
def test_a_channel_of_colour_pixels_as_the_command_line_reads_it(cli, tmp_path, channel, samples):
    pixels = np.stack([terrain(SHAPE, np.uint8, seed) for seed in range(samples)], axis=2)
    height_map = write_raster(tmp_path / "h.png", pixels)
    cli(*(["--channel", channel] if channel else []), height_map, tmp_path / "n.png")

    got = quilvane.normal_map(pixels, channel=channel)

    np.testing.assert_array_equal(got, read_raster(tmp_path / "n.png"))


@pytest.mark.parametrize("samples,channel,index", [
    (1, None, 0), (1, "red", 0), (2, "blue", 0), (2, "alpha", 1), (3, None, 2), (4, "alpha", 3), (4, "green", 1),
])
def test_the_channel_picks_the_sample_a_file_would(samples, channel, index):
    pixels = np.stack([terrain(SHAPE, np.uint16, seed) for seed in range(samples)], axis=2)
    np.testing.assert_array_equal(quilvane.normal_map(pixels, channel=channel),
                                  quilvane.normal_map(np.ascontiguousarray(pixels[:, :, index])))


def test_signed_words_are_heights_in_their_own_units():
    heights = (terrain(SHAPE, np.int16) // 256).astype(np.int16)  # small steps: finite slopes
    for options in ({}, {"edges": "clamp", "write": "rgba", "scale": 40}):
        np.testing.assert_array_equal(quilvane.normal_map(heights, **options),
                                      quilvane.normal_map(heights.astype(np.float32), **options))


def views(heights):
    """Views of other strides over a larger array, each with the picture `heights`."""
    rows, columns = heights.shape
    wide = np.zeros((rows * 2, columns * 3), heights.dtype)
    wide[::2, ::3] = heights
    flipped = np.ascontiguousarray(heights[::-1, ::-1])
    transposed = np.ascontiguousarray(heights.T)
    pixels = np.zeros((rows, columns, 3), heights.dtype)
    pixels[:, :, 1] = heights
    return {
        "every other row, every third column": wide[::2, ::3],
        "negative strides": flipped[::-1, ::-1],
        "column-major": transposed.T,
        "one sample of interleaved pixels": pixels[:, :, 1],
        "read-only": np.frombuffer(heights.tobytes(), heights.dtype).reshape(heights.shape),
        # As Dask's messages between processes may deliver blocks.
        "unaligned": np.frombuffer(b"\0" + heights.tobytes(), heights.dtype, offset=1).reshape(heights.shape),
    }


@pytest.mark.parametrize("dtype", ["uint8", "uint16", "int16", "float32"])
def test_any_strides_give_the_bytes_of_the_contiguous_array(dtype):
    heights = terrain(SHAPE, dtype)
    if dtype == "int16":
        heights //= 256
    expected = quilvane.normal_map(heights, write="rgba", depth=16)
    for name, view in views(heights).items():
        assert not view.flags.c_contiguous or name in ("read-only", "unaligned")
        np.testing.assert_array_equal(quilvane.normal_map(view, write="rgba", depth=16), expected, err_msg=name)


@pytest.mark.parametrize("heights,words", [
    (np.zeros((4, 4), np.float64), ["float64", "astype(numpy.float32)"]),
    (np.zeros((4, 4), np.int32), ["int32"]),
    (np.zeros((4, 4), np.int8), ["int8"]),
    (np.zeros((4, 4), np.bool_), ["bool"]),
    (np.zeros((4, 4), np.float16), ["float16"]),
    (np.zeros((4, 4), ">u2"), [">u2", "byte order"]),
    ([[1, 2], [3, 4]], ["int64"]),
    ("heights", ["<U7"]),
])
def test_other_types_are_refused_not_converted(heights, words):
    with pytest.raises(TypeError) as refused:
        quilvane.normal_map(heights)
    for word in words:
        assert word in str(refused.value)
    assert "uint8, uint16, int16 or float32" in str(refused.value)


@pytest.mark.parametrize("heights,options,kind,words", [
    (np.zeros((2, 2, 2, 2), np.uint8), {}, ValueError, "2 dimensions"),
    (np.zeros((2, 2, 5), np.uint8), {}, ValueError, "1 to 4"),
    (np.zeros((4, 4), np.uint8), {"axes": "up"}, ValueError, "axes must be 'rows', 'opengl' or 'directx', not 'up'"),
    (np.zeros((4, 4), np.uint8), {"edges": "mirror"}, ValueError, "edges must be"),
    (np.zeros((4, 4), np.uint8), {"write": "rgbx"}, ValueError, "write must be"),
    (np.zeros((4, 4), np.uint8), {"depth": 12}, ValueError, "depth must be 8 or 16, not 12"),
    (np.zeros((4, 4), np.uint8), {"channel": "cyan"}, ValueError, "channel must be"),
    (np.zeros((4, 4), np.uint8), {"threads": -1}, ValueError, "threads must be"),
    (np.zeros((4, 4), np.uint8), {"pixel_size": 0}, ValueError, "pixel_size must be a finite number above 0"),
    (np.zeros((4, 4), np.uint8), {"pixel_size": (1, 2, 3)}, TypeError, "pixel_size must be"),
    (np.zeros((4, 4), np.uint8), {"scale": [1]}, TypeError, "scale must be"),
    (np.zeros((4, 4), np.uint8), {"scale": float("nan")}, ValueError, "scale must be a number"),
    # A text is the command line's (nodata='nan' as --nodata nan), so a wrong one is a wrong value.
    (np.zeros((4, 4), np.uint8), {"nodata": "x"}, ValueError, "nodata must be"),
    (np.zeros((4, 4), np.uint8), {"nodata": [1]}, TypeError, "nodata must be"),
])
def test_mistakes_in_the_call_are_python_errors(heights, options, kind, words):
    with pytest.raises(kind, match=None) as refused:
        quilvane.normal_map(heights, **options)
    assert words in str(refused.value)


@pytest.mark.parametrize("heights,args,options", [
    (terrain(SHAPE, np.uint8), ["--scale", "0"], {"scale": "0"}),
    (terrain(SHAPE, np.uint8), ["--scale", "0"], {"scale": 0}),
    (terrain(SHAPE, np.uint8), ["--scale", "x1"], {"scale": "x1"}),
    (terrain(SHAPE, np.uint8), ["--scale", "1e39"], {"scale": "1e39"}),
    (terrain(SHAPE, np.uint8), ["--scale", "1e39"], {"scale": 1e39}),
    (terrain(SHAPE, np.uint8), ["--channel", "alpha"], {"channel": "alpha"}),
    (np.array([[0, 3e38], [0, -3e38]], np.float32), [], {}),
])
def test_failures_are_quilvane_errors_with_the_command_lines_messages(cli, tmp_path, heights, args, options):
    height_map = write_raster(tmp_path / ("h.tif" if heights.dtype == np.float32 else "h.png"), heights)
    failed = cli(*args, height_map, tmp_path / "n.png", check=False)
    assert failed.returncode == 1

    with pytest.raises(quilvane.Error) as error:
        quilvane.normal_map(heights, **options)

    assert str(error.value) == failed.stderr.strip()


@pytest.mark.parametrize("number,text", [(0.1, "0.1"), (np.float32(0.1), "0.1"), (-3, "-3"),
                                         (0.5 + 2.0 ** -30, "0.5"), (1 / 3, "0.33333334"), (1e-3, "0.001")])
def test_a_number_scale_is_rounded_to_the_nearest_float(number, text):
    heights = terrain(SHAPE, np.uint16)
    np.testing.assert_array_equal(quilvane.normal_map(heights, scale=number),
                                  quilvane.normal_map(heights, scale=text))


def test_numpy_integers_count_as_numbers():
    heights = terrain(SHAPE, np.uint8)
    np.testing.assert_array_equal(quilvane.normal_map(heights, depth=np.int64(16), threads=np.uint8(2)),
                                  quilvane.normal_map(heights, depth=16, threads=2))


def test_out_receives_the_normal_map():
    heights = terrain(SHAPE, np.uint16)
    expected = quilvane.normal_map(heights, depth=16, write="rgba")
    # Every other row of a larger array: rows apart, entries side by side.
    canvas = np.full((SHAPE[0] * 2, SHAPE[1], 4), 7, np.uint16)
    out = canvas[::2]
    assert quilvane.normal_map(heights, depth=16, write="rgba", out=out) is out
    np.testing.assert_array_equal(out, expected)
    assert (canvas[1::2] == 7).all()


@pytest.mark.parametrize("out,kind,words", [
    (np.zeros((*SHAPE, 3), np.uint16), TypeError, "out must be uint8 for depth 8"),
    (np.zeros((SHAPE[0], SHAPE[1] + 1, 3), np.uint8), ValueError, "out must have the shape (67, 93, 3)"),
    (np.zeros((*SHAPE, 4), np.uint8), ValueError, "out must have the shape"),
    (np.zeros((SHAPE[1], SHAPE[0], 3), np.uint8).transpose(1, 0, 2), ValueError, "side by side"),
    (np.zeros((*SHAPE, 3), np.uint8)[::-1], ValueError, "side by side"),
    (np.zeros((*SHAPE, 3), np.uint8).tolist(), TypeError, "out must be a numpy array"),
])
def test_an_unfit_out_is_refused_before_anything_is_written(out, kind, words):
    with pytest.raises(kind) as refused:
        quilvane.normal_map(terrain(SHAPE, np.uint8), out=out)
    assert words in str(refused.value)


def test_out_may_not_share_the_heights_memory():
    pixels = np.zeros((*SHAPE, 3), np.uint8)
    with pytest.raises(ValueError, match="share memory"):
        quilvane.normal_map(pixels[:, :, 0], out=pixels)


def test_empty_heights_give_an_empty_map():
    assert quilvane.normal_map(np.zeros((0, 5), np.uint8)).shape == (0, 5, 3)
    assert quilvane.normal_map(np.zeros((3, 0), np.float32), write="rgba", depth=16).dtype == np.uint16


def longest_pause_of_another_thread(work):
    """Runs work() while another Python thread notes the time as often as it can; returns the
    longest pause between its notes during work(), and how long work() took."""
    ticks = []
    done = threading.Event()

    def note():
        while not done.is_set():
            ticks.append(time.perf_counter())

    noter = threading.Thread(target=note)
    noter.start()
    try:
        while not ticks:
            time.sleep(0.001)
        started = time.perf_counter()
        work()
        ended = time.perf_counter()
    finally:
        done.set()
        noter.join()
    during = [started] + [tick for tick in ticks if started < tick < ended] + [ended]
    return max(b - a for a, b in zip(during, during[1:])), ended - started


def test_other_python_threads_run_while_it_computes():
    heights = terrain((4096, 4096), np.uint16)
    # Holding the interpreter, the call would stop the other thread for its
    # whole length; a busy machine may pause a thread now and then, so the
    # best of three tries counts.
    pauses = [longest_pause_of_another_thread(lambda: quilvane.normal_map(heights, threads=1)) for _ in range(3)]
    assert min(pause / length for pause, length in pauses) < 0.5, pauses


INTERRUPTED = r"""
import os, signal, threading, numpy, quilvane
signal.signal(signal.SIGINT, signal.default_int_handler)
heights = numpy.zeros((8192, 8192), numpy.uint8)
out = numpy.full((8192, 8192, 3), 7, numpy.uint8)

def interrupt_once_it_computes(row):
    # Called for every row before the computation, the interpreter held; on
    # the last row a thread is started that gets the interpreter, and sends
    # Ctrl-C, only once the computation has released it.
    if row == heights.shape[0] - 1:
        threading.Thread(target=os.kill, args=(os.getpid(), signal.SIGINT)).start()
    return (1, 1)

try:
    quilvane.normal_map(heights, threads=1, out=out, pixel_size=interrupt_once_it_computes)
    print("finished")
except KeyboardInterrupt:
    print("interrupted", "early" if (out[-1] == 7).all() else "late")
except quilvane.Error as error:
    print("error", error)
"""


def test_ctrl_c_stops_a_conversion_as_a_keyboard_interrupt():
    done = subprocess.run([sys.executable, "-c", INTERRUPTED], capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == "interrupted early", done.stdout + done.stderr


@pytest.mark.parametrize("name,value", [
    ("axes", None), ("edges", None), ("write", None), ("axes", b"rows"), ("edges", 0), ("depth", None),
    ("channel", 2), ("write", ["rgb"]), ("threads", None), ("scale", None),
])
def test_arguments_of_another_type_are_one_line_errors(name, value):
    """Not pybind11's list of signatures: the argument's own message, on one line."""
    with pytest.raises((ValueError, TypeError)) as refused:
        quilvane.normal_map(terrain(SHAPE, np.uint8), **{name: value})
    message = str(refused.value)
    assert "\n" not in message and "incompatible" not in message
    assert message.startswith(f"{name} must be") and message.endswith(repr(value))


def test_nodata_none_and_the_arrays_own_are_no_missing_heights():
    """An array names no missing value of its own: None and 'none' both convert every height."""
    heights = terrain(SHAPE, np.uint16)
    heights[2, 3] = 0
    counted = quilvane.normal_map(heights, nodata=0, write="rgba")
    assert not np.array_equal(counted, quilvane.normal_map(heights, write="rgba"))
    np.testing.assert_array_equal(quilvane.normal_map(heights, nodata="none", write="rgba"),
                                  quilvane.normal_map(heights, write="rgba"))
    np.testing.assert_array_equal(quilvane.normal_map(heights, nodata="0", write="rgba"), counted)


@pytest.mark.parametrize("options,plain", [
    ({"pixel_size": np.array(2.5)}, {"pixel_size": 2.5}),
    ({"pixel_size": (np.array(2), np.float32(0.5))}, {"pixel_size": (2, 0.5)}),
    ({"scale": np.array(0.25, np.float32)}, {"scale": 0.25}),
    ({"nodata": np.array(0, np.uint16), "depth": np.array(16)}, {"nodata": 0, "depth": 16}),
    ({"max_memory": np.array(1 << 20)}, {}),
])
def test_0_d_numpy_arrays_are_numbers(options, plain):
    heights = with_a_pit(terrain(SHAPE, np.uint16))
    np.testing.assert_array_equal(quilvane.normal_map(heights, **options), quilvane.normal_map(heights, **plain))


def with_a_pit(heights):
    heights = heights.copy()
    heights[10:14, 20:25] = 0
    return heights


@pytest.mark.parametrize("max_memory", ["19K", 67 * 93 * 3, 2.0 ** 20, "1 MiB", "0.5g", "none", "unlimited", 0, None])
def test_max_memory_that_holds_the_result(max_memory):
    # 67 × 93 entries of 3 bytes: 18,693 bytes.
    heights = terrain(SHAPE, np.uint8)
    np.testing.assert_array_equal(quilvane.normal_map(heights, max_memory=max_memory), quilvane.normal_map(heights))


def test_max_memory_refuses_a_result_past_it_before_allocating_it():
    import resource

    heights = np.zeros((1 << 15, 1 << 15), np.uint8)  # 1 GiB of address space, never touched
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(quilvane.Error) as refused:
        quilvane.normal_map(heights, depth=16, max_memory="2G")
    assert str(refused.value) == "Normal map needs 6 GiB to hold; the limit is 2 GiB: max_memory."
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 100 * 1024  # KiB: under 100 MB
    # Writing into a given array allocates nothing: a small limit holds.
    out = np.empty((*SHAPE, 3), np.uint8)
    assert quilvane.normal_map(terrain(SHAPE, np.uint8), out=out, max_memory=1) is out


@pytest.mark.parametrize("max_memory,kind", [("a lot", ValueError), (-1, ValueError), (1.5, ValueError),
                                             (float("inf"), ValueError), ([1], TypeError), (True, TypeError),
                                             ("12Q", ValueError)])
def test_max_memory_that_is_no_size_is_refused(max_memory, kind):
    with pytest.raises(kind, match="^max_memory must be None, a number of bytes, or a size such as"):
        quilvane.normal_map(terrain(SHAPE, np.uint8), max_memory=max_memory)


@pytest.mark.parametrize("infinity", [float("-inf"), float("inf"), np.float32(-np.inf)])
def test_infinite_nodata_marks_missing_heights(infinity):
    heights = terrain(SHAPE, np.float32)
    heights[[0, 9, 30, 66], [0, 50, 92, 3]] = np.nan
    expected = quilvane.normal_map(heights, nodata=np.nan, write="rgba", edges="clamp")
    heights[np.isnan(heights)] = infinity
    np.testing.assert_array_equal(quilvane.normal_map(heights, nodata=infinity, write="rgba", edges="clamp"), expected)
