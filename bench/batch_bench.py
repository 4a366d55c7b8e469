#!/usr/bin/env python3
"""The batch rows of bench/run.py alone, with the floor beside them.

1,000 small files (160 x 120, half RGB, half RGBA with their alpha files)
converted by the README's kind of shell loop, one process a file, and by
`ximconv -d` on every core and on one thread; and bench/batch_floor.c, the
same file operations with no conversion, on every core and on one thread.
Each round runs every command once, in an order turned each round, with the
outputs removed, untimed, before each run; each figure is the median over
the rounds, and each ratio the median of the per-round ratios against the
loop of the same round.

  cmake --workflow --preset bench
  python3 bench/batch_bench.py [--baseline OLD-XIMCONV]

The programs default to the bench preset's (build/bench).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import time

FILES = 1000
BUILD = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "bench")


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, shell=True, check=True, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ximconv", default=os.path.join(BUILD, "ximconv"))
    parser.add_argument("--ximgen", default=os.path.join(BUILD, "ximgen"))
    parser.add_argument("--floor", default=os.path.join(BUILD, "bench", "batch_floor"),
                        help="a build of bench/batch_floor.c")
    parser.add_argument("--baseline", help="another ximconv, timed beside this one")
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--dir", default="/dev/shm/ximconv-batch-bench")
    args = parser.parse_args()

    source = os.path.join(args.dir, "in")
    out = os.path.join(args.dir, "out")
    os.makedirs(source, exist_ok=True)
    subprocess.run(f"{args.ximgen} rgb 160 120 > {source}/c0.xim && "
                   f"{args.ximgen} rgba 160 120 > {source}/a0.xim", shell=True, check=True)
    for i in range(1, FILES // 2):
        for kind in "ca":
            path = os.path.join(source, f"{kind}{i}.xim")
            if not os.path.exists(path):
                os.link(os.path.join(source, f"{kind}0.xim"), path)

    cores = os.cpu_count()
    loop = (f"cd {source} && for f in c*.xim; do X \"$f\" > {out}/\"${{f%.xim}}.ppm\"; "
            f"done && for f in a*.xim; do X -alphaout={out}/\"${{f%.xim}}.alpha.pgm\" "
            f"\"$f\" > {out}/\"${{f%.xim}}.ppm\"; done")
    batch = f"cd {source} && X -d {out} -alphaout=.alpha.pgm J *.xim"

    def run_batch(program, jobs):
        return batch.replace("X", program, 1).replace("J", jobs, 1)

    commands = {"shell loop": loop.replace("X", args.ximconv),
                "-d (every core)": run_batch(args.ximconv, ""),
                "-d -j 1": run_batch(args.ximconv, "-j 1")}
    if args.baseline:
        commands["baseline -d (every core)"] = run_batch(args.baseline, "")
        commands["baseline -d -j 1"] = run_batch(args.baseline, "-j 1")
    if os.access(args.floor, os.X_OK):
        commands[f"floor, {cores} threads"] = f"cd {source} && {args.floor} {cores} {out} *.xim"
        commands["floor, 1 thread"] = f"cd {source} && {args.floor} 1 {out} *.xim"

    times = {name: [] for name in commands}
    names = list(commands)
    for run in range(args.runs):
        order = names[run % len(names):] + names[:run % len(names)]
        for name in order:
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            times[name].append(timed(commands[name]))
    shutil.rmtree(out, ignore_errors=True)

    print(f"load average {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} "
          f"{os.getloadavg()[2]:.1f}, {cores} CPUs, {args.runs} rounds")
    print(f"| {'':28} | median s | loop / it |")
    print(f"|{'-' * 30}|----------|-----------|")
    for name in names:
        ratio = statistics.median(l / t for l, t in zip(times["shell loop"], times[name]))
        print(f"| {name:28} | {statistics.median(times[name]):8.4f} | {ratio:8.1f}x |")


if __name__ == "__main__":
    main()
