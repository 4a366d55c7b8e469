#!/usr/bin/env python3
"""Whole-process benchmark: ximconv against a dd copy of the same file.

Builds the release binary and the image generator, makes the benchmark
images (not kept in the tree), then runs, alternately, ximconv (PPM to a
file, and the alpha PGM to a file) and `dd if=IMAGE of=COPY bs=64M`, and
prints the median wall times, the median of the ratios of each run to the
copy after it, and ximconv's peak memory. For reference it also times
writing zeros of the outputs' sizes in full (two dd runs from /dev/zero), as
a ratio to the copy: what writing every output byte costs. ximconv leaves
whole blocks of zeros (an alpha file of an image without alpha) as holes, so
it can take less than that.

    python3 bench/run.py [--runs N] [--size PIXELS] [--dir DIR]
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")

# (name, ximgen kind, the target ratio to dd)
IMAGES = [
    ("RGBA 8-bit", "rgba", 1.25),
    ("colour-mapped", "colormap", 1.5),
    ("RGB 16-bit maxval", "rgb16", 1.5),
]


def run(argv, **kwargs):
    subprocess.run(argv, check=True, **kwargs)


def timed(argv, stdout=subprocess.DEVNULL):
    """Wall time of one run, and the peak resident memory (KiB) of it."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=stdout, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return elapsed, after, before


def peak_rss_kib(argv, stdout_path):
    """Peak resident memory of one run, measured by a fresh child."""
    code = ("import resource,subprocess,sys;"
            "out=open(sys.argv[1],'wb');"
            "subprocess.run(sys.argv[2:],stdout=out,check=True);"
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    result = subprocess.run([sys.executable, "-c", code, stdout_path] + argv,
                            check=True, capture_output=True, text=True)
    return int(result.stdout.strip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--dir", default=os.path.join(BUILD, "bench-data"))
    args = parser.parse_args()

    run(["cmake", "--workflow", "--preset", "bench"], cwd=ROOT, stdout=subprocess.DEVNULL)
    ximconv = os.path.join(BUILD, "ximconv")
    ximgen = os.path.join(BUILD, "ximgen")
    os.makedirs(args.dir, exist_ok=True)

    rows = []
    for name, kind, target in IMAGES:
        image = os.path.join(args.dir, f"{kind}.xim")
        with open(image, "wb") as out:
            run([ximgen, kind, str(args.size), str(args.size)], stdout=out)
        ppm = os.path.join(args.dir, f"{kind}.ppm")
        pgm = os.path.join(args.dir, f"{kind}.pgm")
        copy = os.path.join(args.dir, f"{kind}.copy")
        convert = [ximconv, f"-alphaout={pgm}", image]
        dd = ["dd", f"if={image}", f"of={copy}", "bs=64M", "status=none"]
        # One untimed round puts the image in the page cache and creates the
        # output files, so that every timed run starts alike.
        with open(ppm, "wb") as out:
            subprocess.run(convert, check=True, stdout=out, stderr=subprocess.DEVNULL)
        subprocess.run(dd, check=True)
        # Writing zeros of the outputs' sizes in full, in the blocks ximconv
        # writes: the cost of writing every output byte.
        outputs = ["sh", "-c", "; ".join(
            f"dd if=/dev/zero of={path}.zeros bs=256K count={os.path.getsize(path)} "
            "iflag=count_bytes status=none" for path in (ppm, pgm))]
        subprocess.run(outputs, check=True)
        ours, theirs, floor = [], [], []
        for _ in range(args.runs):
            with open(ppm, "wb") as out:
                ours.append(timed(convert, stdout=out)[0])
            theirs.append(timed(dd)[0])
            floor.append(timed(outputs)[0])
        peak = peak_rss_kib(convert, ppm)
        planes = os.path.getsize(image) - 1024
        # Each run is paired with the dd copy right after it, so that a slow
        # spell of the machine weighs on both sides of a ratio.
        ratio = statistics.median(o / t for o, t in zip(ours, theirs))
        floor_ratio = statistics.median(f / t for f, t in zip(floor, theirs))
        rows.append((name, statistics.median(ours), statistics.median(theirs), ratio, target,
                     floor_ratio, peak / 1024, planes / 2**20))
        for path in (ppm, pgm, copy, ppm + ".zeros", pgm + ".zeros"):
            os.remove(path)

    print(f"{args.size}x{args.size} images, median of {args.runs} alternating runs")
    print()
    print("| image | ximconv | dd copy | median ratio (target) | writing every output byte "
          "| peak memory | planes |")
    print("| --- | --- | --- | --- | --- | --- | --- |")
    for name, ours, theirs, ratio, target, floor_ratio, peak, planes in rows:
        print(f"| {name} | {ours * 1000:.1f} ms | {theirs * 1000:.1f} ms | "
              f"{ratio:.2f} (≤ {target}) | {floor_ratio:.2f} | {peak:.1f} MiB | {planes:.1f} MiB |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
