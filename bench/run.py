#!/usr/bin/env python3
"""Whole-process benchmark: ximconv as users run it, each way against a yardstick.

Builds the `bench` preset, makes the benchmark images with ximgen (in
/dev/shm/ximconv-bench where there is a /dev/shm, else in
build/bench/bench-data; never kept in the tree) and times, for every
scenario, ximconv and a yardstick doing the same job, in interleaved runs.
Each ratio is the median of the ratios of a ximconv run to the yardstick run
right after it, so that a slow spell of the machine weighs on both sides.
Every output file is removed before each run, untimed. Prints two Markdown
tables, headed by the machine they ran on: the scenarios with their targets,
and the peak memory of file inputs from 64 x 64 to 32767 x 16384.

The yardsticks:
- the floor (bench/floor.c): the input mapped, converted in one plain loop
  and written with write(2), the same bytes ximconv writes;
- for input from a pipe, `cat IN | cat > OUT`, the same bytes through the
  same pipe;
- for the alpha image alone, `tail -c` of the alpha plane into the output:
  a copy of what the image is made of;
- for compressed input, `gzip -dc IN.gz > /dev/null` (ximconv's output
  goes to /dev/null too);
- for 1,000 small files, the same serial loop running cat (and, to show
  what starting a process costs, running /bin/true).

    python3 bench/run.py [--runs N] [--dir DIR] [--quick]

--quick leaves out the 16384 x 16384 scenarios.
"""
import argparse
import os
import platform
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")
SMALL_FILES = 1000


def sh(command):
    subprocess.run(["sh", "-c", command], check=True, stdout=subprocess.DEVNULL)


def timed(command):
    start = time.perf_counter()
    sh(command)
    return time.perf_counter() - start


def remove(paths):
    for path in paths:
        if os.path.exists(path):
            os.remove(path)


def compare(runs, ours, yardstick, outputs):
    """Runs `ours` and the yardstick in turn, `runs` times after one untimed
    round, each run with none of `outputs` there; returns both median times
    and ours' median ratio to the yardstick."""
    times = ([], [])
    for round_ in range(runs + 1):
        for i, command in enumerate((ours, yardstick)):
            remove(outputs)
            took = timed(command)
            if round_ > 0:
                times[i].append(took)
    ratio = statistics.median(o / y for o, y in zip(*times))
    return statistics.median(times[0]), statistics.median(times[1]), ratio


def peak_rss_kib(peak, argv, piped_from=None):
    """Peak resident memory of one run, its outputs to /dev/null, with
    standard input a pipe from `cat piped_from` when that is given."""
    feeder = subprocess.Popen(["cat", piped_from], stdout=subprocess.PIPE) if piped_from else None
    result = subprocess.run([peak] + argv, stdin=feeder.stdout if feeder else subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True,
                            text=True)
    if feeder:
        feeder.stdout.close()
        feeder.wait()
    return int(result.stderr.strip().splitlines()[-1])


def xim_header(width, height, channels):
    """A header of the format, with an empty colour map."""
    header = bytearray(1024)
    for offset, value in ((0, 3), (8, 1024), (16, width), (24, height), (32, 0),
                          (40, channels), (43, width), (52, 8)):
        text = str(value).encode()
        header[offset:offset + len(text)] = text
    return bytes(header)


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    flags = ""
    try:
        with open("/proc/cpuinfo") as info:
            words = set(next(l for l in info if l.startswith("flags")).split())
            flags = "AVX-512" if "avx512f" in words else ("AVX2" if "avx2" in words else "no AVX2")
    except (OSError, StopIteration):
        pass
    loops = "the AVX2 row loops ran" if flags in ("AVX-512", "AVX2") else "the baseline row loops ran"
    return f"{model} ({flags}; {loops}), {os.cpu_count()} CPUs, {platform.system()} {platform.release()}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=11)
    default_dir = "/dev/shm/ximconv-bench" if os.path.isdir("/dev/shm") else os.path.join(
        BUILD, "bench-data")
    parser.add_argument("--dir", default=default_dir)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()

    subprocess.run(["cmake", "--workflow", "--preset", "bench"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    x = os.path.join(BUILD, "ximconv")
    ximgen = os.path.join(BUILD, "ximgen")
    floor = os.path.join(BUILD, "bench", "floor")
    peak = os.path.join(BUILD, "bench", "peak")
    d = args.dir
    os.makedirs(d, exist_ok=True)
    out, pgm = os.path.join(d, "out"), os.path.join(d, "out.pgm")
    rows = []

    def row(scenario, ours, yardstick_name, yardstick, target, runs=args.runs):
        ours_s, theirs_s, ratio = compare(runs, ours, yardstick, (out, pgm))
        met = "" if target is None else "met" if ratio <= target else "**not met**"
        rows.append((scenario, f"{ours_s * 1000:.1f} ms", f"{theirs_s * 1000:.1f} ms",
                     f"{ratio:.2f} × {yardstick_name}",
                     "" if target is None else f"≤ {target} ({met})"))

    def image(kind, width, height):
        path = os.path.join(d, f"{kind}-{width}x{height}.xim")
        if not os.path.exists(path):
            sh(f"{ximgen} {kind} {width} {height} > {path}")
        return path

    def same_bytes(ours, theirs):
        sh(f"{ours} > {out}.a && {theirs} > {out}.b && cmp -s {out}.a {out}.b")
        remove((out + ".a", out + ".b"))

    sizes = [4096] + ([] if args.quick else [16384])
    for name, kind, options in (("RGB 8-bit", "rgb", ""),
                                ("RGBA 8-bit, with an alpha file", "rgba", f"-alphaout={pgm}"),
                                ("colour-mapped", "colormap", ""),
                                ("RGB 16-bit", "rgb16", "")):
        path = image(kind, 4096, 4096)
        same_bytes(f"{x} {options} {path}", f"{floor} {options} {path}")
        row(f"4096² {name}", f"{x} {options} {path} > {out}", "the floor",
            f"{floor} {options} {path} > {out}", 1.05)
    if not args.quick:
        path = image("rgba", 16384, 16384)
        row("16384² RGBA 8-bit, with an alpha file", f"{x} -alphaout={pgm} {path} > {out}",
            "the floor", f"{floor} -alphaout={pgm} {path} > {out}", 1.05, runs=max(5, args.runs // 2))
    for size in sizes:
        path = image("rgb", size, size)
        row(f"{size}² RGB 8-bit from a pipe", f"cat {path} | {x} > {out}", "cat | cat",
            f"cat {path} | cat > {out}", 1.15,
            runs=args.runs if size == 4096 else max(5, args.runs // 2))
    path = image("rgba", 4096, 4096)
    row("4096² RGBA, the alpha image alone (`-alphaout=-`)", f"{x} -alphaout=- {path} > {out}",
        "a copy of the alpha plane", f"tail -c {4096 * 4096} {path} > {out}", 1.15)
    path = image("rgb", 4096, 4096)
    if not os.path.exists(path + ".gz"):
        sh(f"gzip -1 -c {path} > {path}.gz")
    # Both to /dev/null: what the pipeline adds to the decompression.
    row("4096² RGB 8-bit from gzip, to /dev/null", f"gzip -dc {path}.gz | {x} > /dev/null",
        "gzip -dc > /dev/null", f"gzip -dc {path}.gz > /dev/null", 1.05)
    # What the pipe alone costs the same pipeline.
    row("4096² RGB 8-bit from gzip, to /dev/null", f"gzip -dc {path}.gz | {x} > /dev/null",
        "gzip -dc | cat > /dev/null", f"gzip -dc {path}.gz | cat > /dev/null", None)

    small = os.path.join(d, "small")
    os.makedirs(small, exist_ok=True)
    sh(f"{ximgen} rgb 160 120 > {small}/0.xim")
    for i in range(1, SMALL_FILES):
        target_path = os.path.join(small, f"{i}.xim")
        if not os.path.exists(target_path):
            os.link(os.path.join(small, "0.xim"), target_path)
    loop = f"cd {small} && for f in *.xim; do {{}} \"$f\" > {out}; done"
    row(f"{SMALL_FILES} files of 160 × 120, a serial loop", loop.format(x),
        "the loop running cat", loop.format("cat"), 0.55)
    # A program that does nothing: what starting a process costs the loop.
    row(f"{SMALL_FILES} files of 160 × 120, a serial loop", loop.format(x),
        "the loop running true", loop.format("/bin/true"), None)

    # Peak memory by image size, for a file input with both outputs (to
    # /dev/null, so that only the program's own memory counts). The larger
    # images are sparse files of a real header and planes of zeros, which
    # read as any other file does.
    memory = []
    for width, height in ((64, 64), (1024, 1024), (4096, 4096), (16384, 16384), (32767, 16384)):
        path = os.path.join(d, f"sparse-{width}x{height}.xim")
        with open(path, "wb") as f:
            f.write(xim_header(width, height, 4))
            f.truncate(1024 + 4 * width * height)
        file_kib = peak_rss_kib(peak, [x, "-alphaout=/dev/null", path])
        pipe_kib = peak_rss_kib(peak, [x, "-alphaout=/dev/null"], piped_from=path) if (
            width * height <= 4096 * 4096) else None
        alpha_kib = peak_rss_kib(peak, [x, "-alphaout=-"], piped_from=path) if (
            width * height <= 4096 * 4096) else None
        memory.append((f"{width} × {height}", f"{os.path.getsize(path) / 2**20:,.1f} MiB",
                       f"{file_kib / 1024:.1f} MiB",
                       f"{pipe_kib / 1024:.1f} MiB" if pipe_kib else "",
                       f"{alpha_kib / 1024:.1f} MiB" if alpha_kib else ""))
        os.remove(path)

    print(f"Measured on {machine()}; images in {d}, median of interleaved runs "
          f"({args.runs}, or {max(5, args.runs // 2)} for 16384²).")
    print()
    print("| scenario | ximconv | yardstick | ratio | target |")
    print("| --- | --- | --- | --- | --- |")
    for cells in rows:
        print("| " + " | ".join(cell.replace("|", "\\|") for cell in cells) + " |")
    print()
    print("| RGBA image | file | peak memory: from the file, PPM and PGM | "
          "from a pipe, PPM and PGM | from a pipe, `-alphaout=-` |")
    print("| --- | --- | --- | --- | --- |")
    for cells in memory:
        print("| " + " | ".join(cells) + " |")
    remove((out, pgm))
    return 0


if __name__ == "__main__":
    sys.exit(main())
