#!/usr/bin/python3
"""PNG benchmark: the library's xim_write_png against Pillow's default save
of the same pixels.

Makes 4096 x 4096 RGB and RGBA Xim images with texture (smooth gradients
plus noise from a seeded generator, as photographs and renders have; never
random bytes, which no PNG encoder compresses), and times, in interleaved
runs:
- xim_write_png on every core (threads 0), from the file in memory to the
  PNG bytes in memory;
- Pillow's Image.save(..., "PNG") with its defaults, of the same pixels
  already in memory, into memory;
- xim_write_png on one thread.
Each ratio is the median of the ratios of a run of ours to the Pillow run
beside it, so that a slow spell of the machine weighs on both sides. Prints
a Markdown table with the targets: on every core at least 8 x faster and no
more than 1% larger; on one thread no slower and no more than 0.5% larger.

Runs on this system's python3 (Debian's, with Pillow and numpy), against
the shared library of the release preset, which it builds when missing:

    /usr/bin/python3 bench/png_bench.py [--runs N] [--size N] [--build DIR]
"""
import argparse
import ctypes
import io
import os
import statistics
import subprocess
import time

import numpy
from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

WRITE_FN = ctypes.CFUNCTYPE(ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                            ctypes.POINTER(ctypes.c_int))


class PngOptions(ctypes.Structure):
    # The members this script sets, then room for the ones later releases
    # append: the record given is larger than the library's, which takes
    # zeros in its tail as their defaults.
    _fields_ = [("struct_size", ctypes.c_uint32), ("compression_level", ctypes.c_int),
                ("threads", ctypes.c_int), ("rest", ctypes.c_ubyte * 4084)]


def load_library(build):
    path = os.path.join(build, "libxim.so.1")
    if not os.path.exists(path):
        subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "--target", "xim_shared"], cwd=ROOT,
                       check=True, stdout=subprocess.DEVNULL)
    lib = ctypes.CDLL(path)
    lib.xim_decoder_new.restype = ctypes.c_void_p
    lib.xim_decoder_new.argtypes = [ctypes.c_void_p]
    lib.xim_decoder_free.argtypes = [ctypes.c_void_p]
    lib.xim_set_source_memory.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
    lib.xim_read_header.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    lib.xim_read_image.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    lib.xim_write_png.argtypes = [ctypes.c_void_p, WRITE_FN, ctypes.c_void_p,
                                  ctypes.POINTER(PngOptions)]
    return lib


def textured(size, channels, seed):
    """Gradients in each channel, a soft ripple, and noise of a few levels."""
    rng = numpy.random.default_rng(seed)
    y, x = numpy.mgrid[0:size, 0:size].astype(numpy.float32) / size
    ripple = 24 * numpy.sin(9 * x + 5 * y) * numpy.cos(7 * y - 3 * x)
    bases = [200 * x + 30, 180 * y + 40, 120 * (x + y) + 10, 255 - 160 * numpy.hypot(x - .5, y - .5)]
    planes = []
    for c in range(channels):
        noise = rng.normal(0, 4, (size, size)).astype(numpy.float32)
        planes.append(numpy.clip(bases[c] + ripple + noise, 0, 255).astype(numpy.uint8))
    return planes


def xim_file(planes):
    size = planes[0].shape[0]
    header = bytearray(1024)
    for offset, value in ((0, 3), (8, 1024), (16, size), (24, size), (32, 0),
                          (40, len(planes)), (43, size), (52, 8)):
        text = str(value).encode()
        header[offset:offset + len(text)] = text
    return bytes(header) + b"".join(p.tobytes() for p in planes)


def ours(lib, file, threads):
    """Seconds and bytes of one PNG of the file, on `threads` threads."""
    pieces = []

    def write(_user, data, size, _error):
        pieces.append(ctypes.string_at(data, size))
        return size

    callback = WRITE_FN(write)
    options = PngOptions(ctypes.sizeof(PngOptions), 0, threads)
    start = time.perf_counter()
    decoder = lib.xim_decoder_new(None)
    lib.xim_set_source_memory(decoder, file, len(file))
    status = lib.xim_read_header(decoder, None) or lib.xim_read_image(decoder, None)
    status = status or lib.xim_write_png(decoder, callback, None, ctypes.byref(options))
    lib.xim_decoder_free(decoder)
    seconds = time.perf_counter() - start
    assert status == 0, status
    return seconds, b"".join(pieces)


def pillow(image):
    out = io.BytesIO()
    start = time.perf_counter()
    image.save(out, "PNG")
    return time.perf_counter() - start, out.getvalue()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    args = parser.parse_args()
    lib = load_library(args.build)
    print(f"{os.cpu_count()} processors; {args.runs} interleaved runs; medians\n")
    print("| image | threads | ours (s) | Pillow (s) | speed-up | size vs Pillow | target |")
    print("| --- | --- | --- | --- | --- | --- | --- |")
    for name, channels in (("RGB", 3), ("RGBA", 4)):
        planes = textured(args.size, channels, seed=channels)
        file = xim_file(planes)
        image = Image.fromarray(numpy.dstack(planes), name)
        ratios = {0: [], 1: []}
        times = {0: [], 1: [], "pillow": []}
        sizes = {}
        for run in range(args.runs + 1):
            many, png_many = ours(lib, file, 0)
            theirs, png_theirs = pillow(image)
            one, png_one = ours(lib, file, 1)
            assert png_many == png_one, "the bytes depend on the threads"
            sizes = {0: len(png_many), 1: len(png_one), "pillow": len(png_theirs)}
            if run == 0:
                continue  # warms the caches and the allocator
            ratios[0].append(theirs / many)
            ratios[1].append(theirs / one)
            times[0].append(many)
            times[1].append(one)
            times["pillow"].append(theirs)
        for threads, target in ((0, "8x faster, +1%"), (1, "1x, +0.5%")):
            growth = 100 * (sizes[threads] / sizes["pillow"] - 1)
            print(f"| {args.size}² {name} | {'all' if threads == 0 else 1} "
                  f"| {statistics.median(times[threads]):.3f} "
                  f"| {statistics.median(times['pillow']):.3f} "
                  f"| {statistics.median(ratios[threads]):.2f}x | {growth:+.2f}% | {target} |")


if __name__ == "__main__":
    main()
