#!/usr/bin/python3
"""Converts a folder of Xim images to PNG with Dask, through Pillow's Xim
plugin (xim_pillow): each PNG image is the one ``ximconv -png`` writes of
the file, byte for byte, deep images in 16 bits.

    dask_convert.py [--scheduler ADDRESS] [--workers N] [-r] SOURCE OUTPUT

Each SOURCE/NAME.xim (any case; with -r under every folder too) becomes
OUTPUT/NAME.png, in the same tree. Without --scheduler the work runs on a
cluster of N worker processes on this machine; with it, on the workers of
the cluster whose scheduler is at ADDRESS (tcp://HOST:8786), which must
read SOURCE and write OUTPUT at the same paths, and have libxim1,
python3-xim-pillow, python3-pil and python3-distributed installed. The
code is the same for both.

A damaged file is converted as far as it goes, and named; a file that is
not an image it can read is named with the reason, and leaves no PNG.
Exits with status 0 when every file was converted, damaged ones included,
and 1 when any failed.
"""

import argparse
import os
import sys


def convert(job):
    """Converts one file, on a worker: (source, "complete" | "damaged" |
    "failed", what to say)."""
    source, target = job
    # Imported here, on the worker, where the plugin loads the library.
    from PIL import Image, ImageFile
    import xim_pillow

    ImageFile.LOAD_TRUNCATED_IMAGES = True
    partial = target + ".part"
    try:
        os.makedirs(os.path.dirname(target), exist_ok=True)
        # Written aside and put in place whole, so that a run that stops
        # leaves no half image under the final name. The library's own
        # writer, as ximconv's: Pillow's save() would make a deep image's
        # samples 8 bits.
        facts = xim_pillow.save_png(source, partial)
        os.replace(partial, target)
    except (OSError, Image.DecompressionBombError) as e:
        if os.path.exists(partial):
            os.remove(partial)
        return source, "failed", str(e) or type(e).__name__
    if facts["verdict"] == "damaged":
        return source, "damaged", ", ".join(facts["damage"]) + ": " + "; ".join(facts["messages"])
    return source, "complete", ""


def jobs(source, output, recursive):
    """(Xim file, PNG file) for each Xim file under `source`."""
    for folder, folders, files in os.walk(source):
        folders.sort()
        for name in sorted(files):
            stem, extension = os.path.splitext(name)
            if extension.lower() == ".xim":
                relative = os.path.relpath(os.path.join(folder, stem), source)
                yield os.path.join(folder, name), os.path.join(output, relative + ".png")
        if not recursive:
            break


def main():
    parser = argparse.ArgumentParser(description="Converts a folder of Xim images to PNG with Dask.")
    parser.add_argument("source", help="the folder of Xim files")
    parser.add_argument("output", help="the folder the PNG images go to")
    parser.add_argument("-r", "--recursive", action="store_true", help="the folders under it too")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a Dask scheduler's address; without it, a cluster on this machine")
    parser.add_argument("--workers", type=int, default=None,
                        help="worker processes of the cluster on this machine (default: Dask's)")
    parser.add_argument("--threads", type=int, default=None,
                        help="threads of each of those workers (default: Dask's)")
    args = parser.parse_args()

    import dask.bag
    from dask.distributed import Client, LocalCluster

    work = list(jobs(os.path.abspath(args.source), os.path.abspath(args.output), args.recursive))
    if not work:
        print(f"no Xim files in {args.source}", file=sys.stderr)
        return 1
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=args.threads,
                               dashboard_address=None)
        client = Client(cluster)
    with client:
        partitions = min(len(work), max(1, 4 * len(client.nthreads())))
        results = dask.bag.from_sequence(work, npartitions=partitions).map(convert).compute()
    if not args.scheduler:
        cluster.close()
    counts = {"complete": 0, "damaged": 0, "failed": 0}
    for source, verdict, said in results:
        counts[verdict] += 1
        if verdict != "complete":
            print(f"{source}: {verdict}: {said}", file=sys.stderr)
    print(f"{counts['complete'] + counts['damaged']} converted ({counts['damaged']} damaged), "
          f"{counts['failed']} failed")
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
