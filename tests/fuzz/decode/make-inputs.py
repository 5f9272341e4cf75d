#!/usr/bin/python3
"""Writes the inputs of the in-memory fuzz targets (tests/fuzz/decode/<family>/):

- corpus/: the seeds of the formats target (tests/fuzz/formats/corpus, whose
  first byte is not part of the file) sorted into the families, small OpenEXR
  files made here (no tool at hand writes them), and, where Pillow is
  installed, a few more WebP and JPEG files of the kinds the seeds lack;
- regressions/: the formats target's regressions, sorted likewise, and the
  decompression bombs an outside test found, made here byte by byte.

Run it again after adding seeds to the formats target; it overwrites the
files it makes and leaves others alone. Usage: make-inputs.py
"""
import hashlib
import io
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
FORMATS = os.path.join(HERE, "..", "formats")
EXTENSIONS = [".png", ".tif", ".exr", ".jpg", ".pgm", ".tga"]


def family_of(body, extension):
    """The family whose target reads `body`, as FuzzDecode.cpp picks formats."""
    if body[:8] == b"\x89PNG\r\n\x1a\n":
        return "png"
    if body[:4] in (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+"):
        return "tiff"
    if body[:4] == b"\x76\x2f\x31\x01":
        return "exr"
    if body[:3] == b"\xff\xd8\xff":
        return "jpeg"
    if body[:4] == b"RIFF" and body[8:12] == b"WEBP":
        return "webp"
    if body[:1] == b"P" and body[1:2] in (b"5", b"6"):
        return "stb"
    if body[:2] == b"BM":
        return None  # a bitmap: the other fuzz target's
    if extension == ".tga":
        return "stb"
    # A file of no format's signature, given the name of one: that decoder's.
    return {".png": "png", ".tif": "tiff", ".exr": "exr", ".jpg": "jpeg", ".pgm": "stb"}.get(extension)


def write(family, kind, name, data):
    folder = os.path.join(HERE, family, kind)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def from_formats_target():
    for kind in ("corpus", "regressions"):
        folder = os.path.join(FORMATS, kind)
        for name in sorted(os.listdir(folder)):
            if name.endswith(".md"):
                continue
            data = open(os.path.join(folder, name), "rb").read()
            if not data or data[0] >= 0xF0:  # empty, or RAW's
                continue
            body = data[1:]
            family = family_of(body, EXTENSIONS[data[0] % 6])
            if family and body:
                write(family, kind, name, body)


# --- OpenEXR, scan lines and tiles, uncompressed and zlib ---------------------

def attribute(name, kind, value):
    return name.encode() + b"\0" + kind.encode() + b"\0" + struct.pack("<i", len(value)) + value


def box(x0, y0, x1, y1):
    return struct.pack("<4i", x0, y0, x1, y1)


def exr_zip_pack(raw):
    """OpenEXR's ZIP: bytes split into even and odd halves, differences, zlib."""
    t = raw[0::2] + raw[1::2]
    out = bytearray(t)
    for i in range(len(t) - 1, 0, -1):
        out[i] = (t[i] - t[i - 1] + 128) & 0xFF
    return zlib.compress(bytes(out), 9)


def exr(width, height, channels, compression=0, tile=None, y0=0):
    """An OpenEXR of `channels` [(name, type)] (type 0 uint, 1 half, 2 float)
    whose samples rise along the rows; compression 0 none, 2 ZIPS, 3 ZIP."""
    size = {0: 4, 1: 2, 2: 4}
    channels = sorted(channels)
    chlist = b"".join(c.encode() + b"\0" + struct.pack("<iB3xii", t, 0, 1, 1) for c, t in channels) + b"\0"
    header = b"\x76\x2f\x31\x01" + struct.pack("<I", 2 | (0x200 if tile else 0))
    header += attribute("channels", "chlist", chlist)
    header += attribute("compression", "compression", bytes([compression]))
    header += attribute("dataWindow", "box2i", box(0, y0, width - 1, y0 + height - 1))
    header += attribute("displayWindow", "box2i", box(0, y0, width - 1, y0 + height - 1))
    header += attribute("lineOrder", "lineOrder", b"\0")
    header += attribute("pixelAspectRatio", "float", struct.pack("<f", 1))
    header += attribute("screenWindowCenter", "v2f", struct.pack("<ff", 0, 0))
    header += attribute("screenWindowWidth", "float", struct.pack("<f", 1))
    if tile:
        header += attribute("tiles", "tiledesc", struct.pack("<IIB", tile, tile, 0))
    header += b"\0"

    def sample(t, x, y, c):
        v = (x * 7 + y * 13 + c * 5) % 64
        if t == 0:
            return struct.pack("<I", v)
        if t == 1:
            return struct.pack("<e", v / 64)
        return struct.pack("<f", v / 64)

    def lines(x0, x1, ys):
        out = b""
        for y in ys:
            for c, (_, t) in enumerate(channels):
                out += b"".join(sample(t, x, y, c) for x in range(x0, x1))
        return out

    chunks = []
    if tile:
        for ty in range(0, height, tile):
            for tx in range(0, width, tile):
                data = lines(tx, min(tx + tile, width), range(y0 + ty, y0 + min(ty + tile, height)))
                chunks.append(struct.pack("<4ii", tx // tile, ty // tile, 0, 0, len(data)) + data)
    else:
        per = {0: 1, 2: 1, 3: 16}[compression]
        for by in range(0, height, per):
            raw = lines(0, width, range(y0 + by, y0 + min(by + per, height)))
            data = raw if compression == 0 else exr_zip_pack(raw)
            if len(data) >= len(raw):
                data = raw  # stored as it is where packing does not pay
            chunks.append(struct.pack("<ii", y0 + by, len(data)) + data)
    at = len(header) + 8 * len(chunks)
    table = b""
    for chunk in chunks:
        table += struct.pack("<Q", at)
        at += len(chunk)
    return header + table + b"".join(chunks)


def exr_seeds():
    write("exr", "corpus", "exr-half-y-6x4", exr(6, 4, [("Y", 1)]))
    write("exr", "corpus", "exr-float-rgb-5x3", exr(5, 3, [("R", 2), ("G", 2), ("B", 2)]))
    write("exr", "corpus", "exr-half-rgba-zips-7x5", exr(7, 5, [("R", 1), ("G", 1), ("B", 1), ("A", 1)], 2))
    write("exr", "corpus", "exr-float-y-zip-9x20", exr(9, 20, [("Y", 2)], 3))
    write("exr", "corpus", "exr-uint-y-4x4", exr(4, 4, [("Y", 0)]))
    write("exr", "corpus", "exr-half-y-tiled-6x5", exr(6, 5, [("Y", 1)], tile=4))
    write("exr", "corpus", "exr-half-rgb-window-from-row-3-5x4", exr(5, 4, [("R", 1), ("G", 1), ("B", 1)], y0=3))


# --- Seeds Pillow writes, where it is installed ---------------------------------

def pillow_seeds():
    try:
        from PIL import Image
    except ImportError:
        return
    grey = Image.new("L", (9, 7))
    grey.putdata([(x * 29 + y * 17) % 256 for y in range(7) for x in range(9)])
    rgba = Image.merge("RGBA", (grey, grey.transpose(Image.FLIP_LEFT_RIGHT), grey.transpose(Image.FLIP_TOP_BOTTOM), grey))

    def saved(image, **options):
        out = io.BytesIO()
        image.save(out, **options)
        return out.getvalue()

    write("webp", "corpus", "webp-lossless-grey-9x7", saved(grey.convert("RGB"), format="WEBP", lossless=True))
    write("webp", "corpus", "webp-lossless-rgba-9x7", saved(rgba, format="WEBP", lossless=True, exact=True))
    write("webp", "corpus", "webp-lossy-rgb-9x7", saved(rgba.convert("RGB"), format="WEBP", quality=80))
    write("webp", "corpus", "webp-lossy-rgba-9x7", saved(rgba, format="WEBP", quality=50))
    write("jpeg", "corpus", "jpeg-progressive-grey-9x7", saved(grey, format="JPEG", progressive=True))
    write("jpeg", "corpus", "jpeg-progressive-rgb-20x9",
          saved(rgba.convert("RGB").resize((20, 9)), format="JPEG", progressive=True, subsampling=2))
    write("jpeg", "corpus", "jpeg-cmyk-9x7", saved(rgba.convert("CMYK"), format="JPEG"))
    write("png", "corpus", "png-grey-alpha-9x7", saved(Image.merge("LA", (grey, grey)), format="PNG"))
    write("tiff", "corpus", "tiff-grey-deflate-9x7", saved(grey, format="TIFF", compression="tiff_adobe_deflate"))
    write("tiff", "corpus", "tiff-rgba-packbits-9x7", saved(rgba, format="TIFF", compression="packbits"))
    write("stb", "corpus", "ppm-rgb-9x7", saved(rgba.convert("RGB"), format="PPM"))
    write("stb", "corpus", "tga-rgba-rle-9x7", saved(rgba, format="TGA", compression="tga_rle"))


# --- Bombs: a few bytes that declare a huge picture -----------------------------

class Bits:
    """Bits packed from the least significant end of each byte (WebP lossless)."""

    def __init__(self):
        self.bits = []

    def put(self, value, count):
        self.bits += [(value >> i) & 1 for i in range(count)]

    def bytes(self):
        bits = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(sum(bits[i + j] << j for j in range(8)) for i in range(0, len(bits), 8))


def riff(chunk, payload, size=None):
    """A RIFF of one chunk; `size`: its payload padded to that many bytes."""
    if size is not None:
        payload += b"\0" * (size - len(payload))
    if len(payload) % 2:
        payload += b"\0"
    body = b"WEBP" + chunk + struct.pack("<I", len(payload)) + payload
    return b"RIFF" + struct.pack("<I", len(body)) + body


def webp_lossless_bomb(width=16383, height=16383):
    """A lossless WebP whose five prefix codes have one symbol each: every
    pixel costs no bits, so the whole picture is in a handful of bytes."""
    b = Bits()
    b.put(width - 1, 14)
    b.put(height - 1, 14)
    b.put(0, 1)  # no alpha
    b.put(0, 3)  # version 0
    b.put(0, 1)  # no transform
    b.put(0, 1)  # no colour cache
    b.put(0, 1)  # no meta prefix codes
    for _ in range(5):  # green, red, blue, alpha, distance
        b.put(1, 1)  # a simple code
        b.put(0, 1)  # of one symbol
        b.put(0, 1)  # of one bit
        b.put(0, 1)  # symbol 0
    # Padded as the outside test's file was, to 32 bytes.
    return riff(b"VP8L", b"\x2f" + b.bytes(), size=12)


def jpeg_segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


class JpegBits:
    """Entropy-coded bits, most significant first, 0xFF stuffed."""

    def __init__(self):
        self.bits = []

    def put(self, value, count):
        self.bits += [(value >> (count - 1 - i)) & 1 for i in range(count)]

    def bytes(self):
        bits = self.bits + [1] * (-len(self.bits) % 8)
        out = b""
        for i in range(0, len(bits), 8):
            byte = sum(bits[i + j] << (7 - j) for j in range(8))
            out += bytes([byte]) + (b"\0" if byte == 0xFF else b"")
        return out


def progressive_jpeg(width, height, components, scans, comment=b""):
    """A progressive JPEG (SOF2) of quantisation tables of ones and one AC
    table of a single symbol, EOBRUN 2^14 (0xE0, code 0)."""
    out = b"\xff\xd8" + (jpeg_segment(0xFE, comment) if comment else b"")
    out += jpeg_segment(0xDB, b"\0" + b"\1" * 64)
    sof = struct.pack(">BHHB", 8, height, width, len(components))
    sof += b"".join(bytes([c, 0x11, 0]) for c in components)
    out += jpeg_segment(0xC2, sof)
    out += jpeg_segment(0xC4, b"\x10" + bytes([1] + [0] * 15) + b"\xe0")
    for component, data in scans:
        out += jpeg_segment(0xDA, bytes([1, component, 0x00, 1, 63, 0x00])) + data
    return out + b"\xff\xd9"


def jpeg_ac_only_bomb(size=16384):
    """A colour progressive JPEG of size x size with an AC scan of each
    component, every block skipped by end-of-band runs of 32767 blocks, and
    no DC scan: a kilobyte that holds the coefficients of the whole picture."""
    blocks = (size // 8) ** 2
    bits = JpegBits()
    for _ in range((blocks + 32766) // 32767):
        bits.put(0, 1)  # EOBRUN symbol 0xE0
        bits.put(0x3FFF, 14)  # 2^14 + 16383 = 32767 blocks
    data = bits.bytes()
    return progressive_jpeg(size, size, [1, 2, 3], [(c, data) for c in (1, 2, 3)])


def jpeg_scan_bomb(size=16384, scans=2000):
    """A grey progressive JPEG of size x size with thousands of empty AC
    scans: each one is worked through the whole picture."""
    # A comment of 2 bytes keeps it off the variant that reads alpha.
    return progressive_jpeg(size, size, [1], [(1, b"")] * scans, comment=b"qw")


def read_as_default(data):
    """The input's length picks how the targets read it (kVariants in
    FuzzDecode.cpp): a bomb must get one that decodes it, not the one that
    asks for an alpha channel, which a file without one refuses at once."""
    assert len(data) % 8 != 4, len(data)
    return data


def bombs():
    write("webp", "regressions", "webp-lossless-16383x16383-of-one-symbol-codes",
          read_as_default(webp_lossless_bomb()))
    write("jpeg", "regressions", "jpeg-progressive-colour-16384x16384-ac-scans-only",
          read_as_default(jpeg_ac_only_bomb()))
    write("jpeg", "regressions", "jpeg-grey-16384x16384-of-2000-empty-scans", read_as_default(jpeg_scan_bomb()))
    # One within the budget: only counting the scans before decoding refuses it at once.
    write("jpeg", "regressions", "jpeg-grey-2048x2048-of-2000-empty-scans", read_as_default(jpeg_scan_bomb(2048)))


if __name__ == "__main__":
    from_formats_target()
    exr_seeds()
    pillow_seeds()
    bombs()
