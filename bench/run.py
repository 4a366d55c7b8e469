#!/usr/bin/env python3
"""Whole-process benchmark: ximconv as users run it, each way against a floor.

Builds the `bench` preset, makes the benchmark images with ximgen (in
build/bench/bench-data, not kept in the tree) and times, for every scenario,
ximconv and the commands that do the least the same job must do (its
floors), in interleaved runs. Each ratio is the median of the ratios of a
ximconv run to the floor run right after it, so that a slow spell of the
machine weighs on both sides. Every output file is removed before each
run, untimed, so that no run waits for the previous one's file to be
written back to disk as the shell truncates it. Prints one Markdown table,
headed by the machine it ran on.

Scenarios:
- each image kind, the PPM to a file, and the PPM and alpha PGM to files,
  against `cat IN > OUT`, `dd bs=64M` and copying a cached file of the
  outputs' size (what writing every output byte costs; ximconv can go below
  it, as it leaves blocks of zeros as holes);
- each image kind, PPM to /dev/null, against `cat IN > /dev/null` and `dd`;
- input from a pipe, `cat IN | ximconv > OUT` against `cat IN | cat > OUT`
  and against `hold_then_write`, which reads all of its input before it
  writes, as ximconv must hold the whole image before its first row;
- a gzip pipeline, `gunzip -c IN.gz | ximconv > OUT` against the same
  pipeline into `cat`;
- 2000 files of 160 x 120, converted by a serial shell loop and by
  `xargs -P`, against the same running `cat`.

    python3 bench/run.py [--runs N] [--size PIXELS] [--dir DIR]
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

# (name, ximgen kind, the target ratio to dd for the PPM to a file, and for
# PPM and PGM to files)
IMAGES = [
    ("RGBA 8-bit", "rgba", None, 1.25),
    ("RGB 8-bit", "rgb", None, None),
    ("colour-mapped", "colormap", None, 1.5),
    ("RGB 16-bit", "rgb16", 1.25, None),
]
SMALL_FILES = 2000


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


def compare(runs, ours, floors, outputs):
    """Runs `ours` and each floor in turn, `runs` times after one untimed
    round, each run with none of `outputs` there; returns the median time of
    each and ours' median ratio to each."""
    commands = [ours] + floors
    for command in commands:
        remove(outputs)
        sh(command)
    times = [[] for _ in commands]
    for _ in range(runs):
        for i, command in enumerate(commands):
            remove(outputs)
            times[i].append(timed(command))
    medians = [statistics.median(t) for t in times]
    ratios = [statistics.median(o / f for o, f in zip(times[0], t)) for t in times[1:]]
    return medians, ratios


def peak_rss_kib(argv, stdout_path):
    """Peak resident memory of one run, measured by a fresh child, since a
    process's own figure for its children is the largest of them all."""
    code = ("import resource,subprocess,sys;"
            "out=open(sys.argv[1],'wb');"
            "subprocess.run(sys.argv[2:],stdout=out,check=True);"
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    result = subprocess.run([sys.executable, "-c", code, stdout_path] + argv,
                            check=True, capture_output=True, text=True)
    return int(result.stdout.strip())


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
    return f"{model}, {os.cpu_count()} CPUs, {platform.system()} {platform.release()}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--dir", default=os.path.join(BUILD, "bench-data"))
    args = parser.parse_args()

    subprocess.run(["cmake", "--workflow", "--preset", "bench"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    x = os.path.join(BUILD, "ximconv")
    ximgen = os.path.join(BUILD, "ximgen")
    hold = os.path.join(BUILD, "bench", "hold_then_write")
    d = args.dir
    os.makedirs(d, exist_ok=True)
    out, pgm, copy = (os.path.join(d, name) for name in ("out", "out.pgm", "copy"))
    rows = []

    def row(scenario, ours, floors, target=None, memory=""):
        names = [name for name, _ in floors]
        medians, ratios = compare(args.runs, ours, [command for _, command in floors],
                                  (out, pgm, copy))
        cells = ", ".join(f"{r:.2f} × {n}" for n, r in zip(names, ratios))
        met = "" if target is None else (" (met)" if ratios[-1] <= target else " (**not met**)")
        goal = "" if target is None else f"≤ {target} × {names[-1]}{met}"
        rows.append((scenario, f"{medians[0] * 1000:.1f} ms", cells, goal, memory))

    for name, kind, ppm_target, target in IMAGES:
        image = os.path.join(d, f"{kind}.xim")
        sh(f"{ximgen} {kind} {args.size} {args.size} > {image}")
        size = os.path.getsize(image)
        sh(f"{x} -alphaout={pgm} {image} > {out}")
        outputs = os.path.join(d, "outputs")
        sh(f"head -c {os.path.getsize(out) + os.path.getsize(pgm)} /dev/zero > {outputs}")
        ppm_size = os.path.join(d, "ppm-size")
        sh(f"head -c {os.path.getsize(out)} /dev/zero > {ppm_size}")
        peak = peak_rss_kib([x, f"-alphaout={pgm}", image], out) / 1024
        planes = (size - 1024) / 2**20
        memory = f"planes + {peak - planes:.1f} MiB"
        row(f"{name}, PPM to a file", f"{x} {image} > {out}",
            [("cat", f"cat {image} > {copy}"),
             ("copying the output's size", f"cat {ppm_size} > {copy}"),
             ("dd", f"dd if={image} of={copy} bs=64M status=none")], ppm_target)
        row(f"{name}, PPM and PGM to files", f"{x} -alphaout={pgm} {image} > {out}",
            [("cat", f"cat {image} > {copy}"),
             ("copying the outputs' size", f"cat {outputs} > {copy}"),
             ("dd", f"dd if={image} of={copy} bs=64M status=none")], target, memory)
        row(f"{name}, PPM to /dev/null", f"{x} {image} > /dev/null",
            [("cat", f"cat {image} > /dev/null"),
             ("dd", f"dd if={image} of=/dev/null bs=64M status=none")])
        if kind == "rgb":
            row(f"{name}, from a pipe", f"cat {image} | {x} > {out}",
                [("reading it all, then writing it", f"cat {image} | {hold} > {out}"),
                 ("cat | cat", f"cat {image} | cat > {out}")], 1.1)
            sh(f"gzip -1 -c {image} > {image}.gz")
            row(f"{name}, from gunzip", f"gunzip -c {image}.gz | {x} > {out}",
                [("gunzip | cat", f"gunzip -c {image}.gz | cat > {out}")])
        for path in (image, outputs, ppm_size, out, pgm, copy, image + ".gz"):
            if os.path.exists(path):
                os.remove(path)

    small = os.path.join(d, "small")
    os.makedirs(small, exist_ok=True)
    sh(f"{ximgen} rgb 160 120 > {small}/0.xim")
    for i in range(1, SMALL_FILES):
        target_path = os.path.join(small, f"{i}.xim")
        if not os.path.exists(target_path):
            os.link(os.path.join(small, "0.xim"), target_path)
    loop = f"cd {small} && for f in *.xim; do {{}} \"$f\" > {out}; done"
    row(f"{SMALL_FILES} files of 160 × 120, a serial loop", loop.format(x),
        [("the loop running cat", loop.format("cat"))], 1.15)
    jobs = os.cpu_count() or 2
    xargs = f"cd {small} && ls | xargs -P {jobs} -n 1 {{}} > /dev/null"
    row(f"{SMALL_FILES} files of 160 × 120, xargs -P {jobs}", xargs.format(x),
        [("the same running cat", xargs.format("cat"))], 1.15)

    print(f"Measured on {machine()}; {args.size} × {args.size} images in the page cache, "
          f"median of {args.runs} interleaved runs.")
    print()
    print("| scenario | ximconv | ratio to each floor | target | peak memory |")
    print("| --- | --- | --- | --- | --- |")
    for cells in rows:
        print("| " + " | ".join(cell.replace("|", "\\|") for cell in cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
