#!/usr/bin/env python3
"""Whole-process benchmark: ximconv as users run it, each way against yardsticks.

Builds the `bench` preset, makes the benchmark images with ximgen (in
/dev/shm/ximconv-bench where there is a /dev/shm, else in
build/bench/bench-data; never kept in the tree) and times, for every
scenario, ximconv and its yardsticks doing the same job, in interleaved
runs: each round runs ximconv and then each yardstick once. Each ratio is
the median of the ratios of a ximconv run to the yardstick's run in the same
round, so that a slow spell of the machine weighs on both sides. Every
output file is removed before each run, untimed. Prints Markdown tables,
headed by the machine they ran on: the scenarios with their targets, and the
peak memory of inputs from 64 x 64 to 32767 x 16384, from a file and from a
pipe.

The yardsticks:
- the floor (bench/floor.c): the same bytes ximconv writes, made by plain
  loops the compiler vectorises for this machine, the planes read in bands
  of 256 KiB with pread(2) and written with write(2);
- `dd bs=256K` copying the same bytes: a file of the bytes ximconv writes
  (made by ximconv before the timed runs) to the same output, or for the
  alpha image alone the alpha plane itself, straight from the input;
- for input from a pipe, the floor reading the same pipe, which holds the
  planes before the last one its output needs as ximconv must (red and
  green for an RGB image's PPM), and `cat IN | cat > OUT`, the same bytes
  through the same pipe with nothing held;
- for compressed input, `gzip -dc IN.gz > /dev/null` (ximconv's output
  goes to /dev/null too), and `gzip -dc IN.gz | cat > /dev/null`;
- for 1,000 small files, the same serial loop running cat, and running
  /bin/true.

With --baseline OLD-XIMCONV it also times that program against this one on
the same jobs, the two in alternating runs (each round in the other order
from the last), and gives the peak memory of both: a before-and-after table
from one run on one machine.

    python3 bench/run.py [--runs N] [--dir DIR] [--quick] [--baseline PATH]

--quick leaves out the 16384 x 16384 scenarios.
"""
import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")
SMALL_FILES = 1000
HEADER = 1024


def sh(command):
    subprocess.run(["sh", "-c", command], check=True, stdout=subprocess.DEVNULL)


def timed(command):
    start = time.perf_counter()
    sh(command)
    return time.perf_counter() - start


def remove(paths):
    """Removes each file of `paths`, and empties each directory."""
    for path in paths:
        if os.path.isdir(path):
            shutil.rmtree(path)
            os.makedirs(path)
        elif os.path.exists(path):
            os.remove(path)


def compare(runs, commands, outputs, alternate=False):
    """Runs `commands` in turn, `runs` rounds after one untimed round, each
    run with none of `outputs` there; with `alternate`, every other round in
    the reverse order. Returns each command's median time and the median,
    over the rounds, of the first command's time over each other's."""
    times = [[] for _ in commands]
    for round_ in range(runs + 1):
        order = list(range(len(commands)))
        if alternate and round_ % 2 == 1:
            order.reverse()
        for i in order:
            remove(outputs)
            took = timed(commands[i])
            if round_ > 0:
                times[i].append(took)
    medians = [statistics.median(t) for t in times]
    ratios = [statistics.median(a / b for a, b in zip(times[0], t)) for t in times[1:]]
    return medians, ratios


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
    header = bytearray(HEADER)
    for offset, value in ((0, 3), (8, HEADER), (16, width), (24, height), (32, 0),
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
    # The library's row loops come in an AVX2 and a baseline version.
    loops = "the AVX2 row loops ran" if flags in ("AVX-512", "AVX2") else "the baseline row loops ran"
    return f"{model} ({flags}; {loops}), {os.cpu_count()} CPUs, {platform.system()} {platform.release()}"


def version(program):
    result = subprocess.run([program, "-version"], capture_output=True, text=True)
    return (result.stdout + result.stderr).strip().splitlines()[0] if result.returncode == 0 else "?"


def table(header, rows):
    print("| " + " | ".join(header) + " |")
    print("|" + " --- |" * len(header))
    for cells in rows:
        print("| " + " | ".join(cell.replace("|", "\\|") for cell in cells) + " |")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=11)
    default_dir = "/dev/shm/ximconv-bench" if os.path.isdir("/dev/shm") else os.path.join(
        BUILD, "bench-data")
    parser.add_argument("--dir", default=default_dir)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--baseline", metavar="PATH",
                        help="another ximconv, timed against this one on the same jobs")
    args = parser.parse_args()
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    if baseline and not os.access(baseline, os.X_OK):
        parser.error(f"{baseline} is not a program")

    subprocess.run(["cmake", "--workflow", "--preset", "bench"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    x = os.path.join(BUILD, "ximconv")
    ximgen = os.path.join(BUILD, "ximgen")
    floor = os.path.join(BUILD, "bench", "floor")
    peak = os.path.join(BUILD, "bench", "peak")
    d = args.dir
    os.makedirs(d, exist_ok=True)
    out, pgm = os.path.join(d, "out"), os.path.join(d, "out.pgm")
    ref, ref_pgm = os.path.join(d, "ref"), os.path.join(d, "ref.pgm")
    large_runs = max(5, args.runs // 2)
    rows = []

    def scenario(name, ours, yardsticks, runs=args.runs, outputs=(out, pgm)):
        """Times `ours` against each (name, command, target) of
        `yardsticks` in the same rounds; one row for each."""
        medians, ratios = compare(runs, [ours] + [y[1] for y in yardsticks], outputs)
        for (y_name, _, target), y_time, ratio in zip(yardsticks, medians[1:], ratios):
            met = "" if target is None else "met" if ratio <= target else "**not met**"
            rows.append((name, f"{medians[0] * 1000:.1f} ms", f"{y_time * 1000:.1f} ms",
                         f"{ratio:.2f} × {y_name}",
                         "" if target is None else f"≤ {target} ({met})"))

    def image(kind, width, height):
        path = os.path.join(d, f"{kind}-{width}x{height}.xim")
        if not os.path.exists(path):
            sh(f"{ximgen} {kind} {width} {height} > {path}")
        return path

    def dd(source, target, skip=0):
        offset = f" iflag=skip_bytes skip={skip}" if skip else ""
        return f"dd if={source} of={target} bs=256K{offset} status=none"

    def references(options, path):
        """Makes ximconv's outputs, kept for dd to copy, and checks that the
        floor writes the same bytes."""
        alpha = f" -alphaout={pgm}" if options == "alpha file" else ""
        sh(f"{x}{alpha} {path} > {ref}")
        if alpha:
            os.replace(pgm, ref_pgm)
        sh(f"{floor}{alpha} {path} > {out} && cmp -s {out} {ref}" +
           (f" && cmp -s {pgm} {ref_pgm}" if alpha else ""))
        sh(f"cat {path} | {floor}{alpha} > {out} && cmp -s {out} {ref}" +
           (f" && cmp -s {pgm} {ref_pgm}" if alpha else ""))
        remove((out, pgm))
        return alpha

    def file_scenario(name, kind, size, options, runs=args.runs):
        path = image(kind, size, size)
        alpha = references(options, path)
        copy = dd(ref, out) + (" && " + dd(ref_pgm, pgm) if alpha else "")
        scenario(f"{size}² {name}", f"{x}{alpha} {path} > {out}",
                 [("the floor", f"{floor}{alpha} {path} > {out}", 1.05),
                  ("dd copying the same bytes", copy, None)], runs)
        remove((ref, ref_pgm))

    for name, kind, options in (("RGB 8-bit", "rgb", ""),
                                ("RGBA 8-bit, with an alpha file", "rgba", "alpha file"),
                                ("colour-mapped", "colormap", ""),
                                ("RGB 16-bit", "rgb16", "")):
        file_scenario(name, kind, 4096, options)
    if not args.quick:
        file_scenario("RGBA 8-bit, with an alpha file", "rgba", 16384, "alpha file", large_runs)
    for size in (4096,) + (() if args.quick else (16384,)):
        path = image("rgb", size, size)
        yardsticks = [("the floor from the pipe", f"cat {path} | {floor} > {out}", 1.15)]
        if size == 4096:
            yardsticks.append(("cat | cat", f"cat {path} | cat > {out}", None))
        scenario(f"{size}² RGB 8-bit from a pipe", f"cat {path} | {x} > {out}", yardsticks,
                 args.runs if size == 4096 else large_runs)
    path = image("rgba", 4096, 4096)
    plane = 4096 * 4096
    scenario("4096² RGBA, the alpha image alone (`-alphaout=-`)",
             f"{x} -alphaout=- {path} > {out}",
             [("dd copying the alpha plane", dd(path, out, HEADER + 3 * plane), 1.05),
              ("the floor", f"{floor} -alphaout=- {path} > {out}", None)])
    path = image("rgb", 4096, 4096)
    if not os.path.exists(path + ".gz"):
        sh(f"gzip -1 -c {path} > {path}.gz")
    # Both to /dev/null: what the pipeline adds to the decompression, and
    # what the pipe alone costs the same pipeline.
    scenario("4096² RGB 8-bit from gzip, to /dev/null", f"gzip -dc {path}.gz | {x} > /dev/null",
             [("gzip -dc > /dev/null", f"gzip -dc {path}.gz > /dev/null", 1.05),
              ("gzip -dc | cat > /dev/null", f"gzip -dc {path}.gz | cat > /dev/null", None)])

    small = os.path.join(d, "small")
    os.makedirs(small, exist_ok=True)
    sh(f"{ximgen} rgb 160 120 > {small}/0.xim")
    for i in range(1, SMALL_FILES):
        target_path = os.path.join(small, f"{i}.xim")
        if not os.path.exists(target_path):
            os.link(os.path.join(small, "0.xim"), target_path)
    loop = f"cd {small} && for f in *.xim; do {{}} \"$f\" > {out}; done"
    # A program that does nothing: what starting a process costs the loop.
    scenario(f"{SMALL_FILES} files of 160 × 120, a serial loop", loop.format(x),
             [("the loop running cat", loop.format("cat"), 0.55),
              ("the loop running true", loop.format("/bin/true"), None)])

    # A batch: the same number of small files, half RGB and half RGBA with
    # their alpha files, converted into a directory by -d on every core and
    # on one, against the README's kind of shell loop doing the same.
    batch = os.path.join(d, "batch")
    batch_out = os.path.join(d, "batch-out")
    os.makedirs(batch, exist_ok=True)
    os.makedirs(batch_out, exist_ok=True)
    sh(f"{ximgen} rgb 160 120 > {batch}/c0.xim && {ximgen} rgba 160 120 > {batch}/a0.xim")
    for i in range(1, SMALL_FILES // 2):
        for kind in ("c", "a"):
            target_path = os.path.join(batch, f"{kind}{i}.xim")
            if not os.path.exists(target_path):
                os.link(os.path.join(batch, f"{kind}0.xim"), target_path)
    batch_loop = (f"cd {batch} && for f in c*.xim; do {x} \"$f\" > {batch_out}/\"${{f%.xim}}.ppm\"; "
                  f"done && for f in a*.xim; do {x} -alphaout={batch_out}/\"${{f%.xim}}.alpha.pgm\" "
                  f"\"$f\" > {batch_out}/\"${{f%.xim}}.ppm\"; done")
    batch_run = f"cd {batch} && {x} -d {batch_out} -alphaout=.alpha.pgm {{}} *.xim 2> /dev/null"
    # The batch floor (bench/batch_floor.c): the same files opened, read,
    # written aside and renamed into place, with no conversion, on as many
    # threads: what the kernel costs a batch.
    batch_floor_program = os.path.join(BUILD, "bench", "batch_floor")
    batch_floor = f"cd {batch} && {batch_floor_program} {{}} {batch_out} *.xim"
    scenario(f"{SMALL_FILES} files of 160 × 120, RGB and RGBA, `-d` on every core",
             batch_run.format(""), [("the shell loop", batch_loop, 0.05),
                                    ("the batch floor", batch_floor.format(os.cpu_count()), None)],
             outputs=(batch_out,))
    scenario(f"{SMALL_FILES} files of 160 × 120, RGB and RGBA, `-d -j 1`",
             batch_run.format("-j 1"), [("the shell loop", batch_loop, 0.2),
                                        ("the batch floor", batch_floor.format(1), None)],
             outputs=(batch_out,))

    # Before and after: the same jobs, the baseline and this build in
    # alternating runs.
    before_after = []
    if baseline:
        rgb, rgba = image("rgb", 4096, 4096), image("rgba", 4096, 4096)
        jobs = [("4096² RGB, PPM to a file", f"{{}} {rgb} > {out}", args.runs),
                ("4096² RGBA, PPM and PGM to files", f"{{}} -alphaout={pgm} {rgba} > {out}",
                 args.runs),
                ("4096² colour-mapped, PPM to a file",
                 f"{{}} {image('colormap', 4096, 4096)} > {out}", args.runs),
                ("4096² RGB 16-bit, PPM to a file", f"{{}} {image('rgb16', 4096, 4096)} > {out}",
                 args.runs),
                ("4096² RGBA, `-alphaout=-` alone", f"{{}} -alphaout=- {rgba} > {out}", args.runs)]
        if not args.quick:
            jobs.append(("16384² RGBA, PPM and PGM to files",
                         f"{{}} -alphaout={pgm} {image('rgba', 16384, 16384)} > {out}",
                         large_runs))
        jobs += [("4096² RGB from a pipe", f"cat {rgb} | {{}} > {out}", args.runs),
                 ("4096² RGBA from a pipe, `-alphaout=-`", f"cat {rgba} | {{}} -alphaout=- > {out}",
                  args.runs),
                 ("4096² RGB from gzip, to /dev/null", f"gzip -dc {rgb}.gz | {{}} > /dev/null",
                  args.runs),
                 (f"{SMALL_FILES} files of 160 × 120", loop.format("{}"), args.runs)]
        for name, command, runs in jobs:
            (after_s, before_s), (ratio,) = compare(
                runs, [command.format(x), command.format(baseline)], (out, pgm), alternate=True)
            before_after.append((name, f"{before_s * 1000:.1f} ms", f"{after_s * 1000:.1f} ms",
                                 f"{ratio:.2f}"))

    # Peak memory by image size, with both outputs (to /dev/null, so that
    # only the program's own memory counts), from a file and from a pipe.
    # The larger images are sparse files of a real header and planes of
    # zeros, which read as any other file does.
    memory = []
    programs = [x] + ([baseline] if baseline else [])
    for width, height in ((64, 64), (1024, 1024), (4096, 4096), (16384, 16384), (32767, 16384)):
        path = os.path.join(d, f"sparse-{width}x{height}.xim")
        with open(path, "wb") as f:
            f.write(xim_header(width, height, 4))
            f.truncate(HEADER + 4 * width * height)
        piped = width * height <= 4096 * 4096
        cells = [f"{width} × {height}", f"{os.path.getsize(path) / 2**20:,.1f} MiB"]
        for argv, piped_from in ((["-alphaout=/dev/null", path], None),
                                 (["-alphaout=/dev/null"], path), (["-alphaout=-"], path)):
            for program in programs:
                if piped_from and not piped:
                    cells.append("")
                    continue
                kib = peak_rss_kib(peak, [program] + argv, piped_from=piped_from)
                cells.append(f"{kib / 1024:.1f} MiB")
        memory.append(cells)
        os.remove(path)

    print(f"Measured on {machine()}; images in {d}, median of interleaved runs "
          f"({args.runs}, or {large_runs} for 16384²).")
    print()
    table(("scenario", "ximconv", "yardstick", "ratio", "target"), rows)
    if baseline:
        print(f"Before: {baseline} ({version(baseline)}); after: {x} ({version(x)}); "
              f"the two in {args.runs} alternating runs ({large_runs} at 16384²), outputs "
              f"removed before each run, medians; the ratio is the median of each pair's.")
        print()
        table(("job", "before", "after", "after ÷ before"), before_after)
    kinds = ("from the file, PPM and PGM", "from a pipe, PPM and PGM", "from a pipe, `-alphaout=-`")
    header = ["RGBA image", "file"]
    for kind in kinds:
        header += [f"{kind}, after", f"{kind}, before"] if baseline else [f"peak memory: {kind}"]
    table(header, memory)
    remove((out, pgm))
    return 0


if __name__ == "__main__":
    sys.exit(main())
