"""The Dask example, examples/dask_convert.py, on a cluster of two worker
processes it starts, and on the scheduler of a cluster started apart:
every PNG image it writes, a deep or damaged file's too, is the one
``ximconv -png`` writes, byte for byte; a file that is no Xim image is
named and leaves none.

    XIMCONV=build/ximconv XIM_LIBRARY=build/libxim.so.1 PYTHONPATH=python \
        /usr/bin/python3 dask_test.py SOURCE_DIR

Exit status 77 when Pillow or Dask is missing.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

try:
    import PIL  # noqa: F401
    import dask.bag  # noqa: F401
    import distributed  # noqa: F401
except ImportError as e:
    print(f"{e.name} is not installed")
    # CI, which installs them, fails for want of one.
    sys.exit(1 if os.environ.get("XIMCONV_REQUIRE_TOOLS") else 77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xim_files  # noqa: E402

SOURCE_DIR = sys.argv.pop(1) if len(sys.argv) > 1 else "."
XIMCONV = os.environ["XIMCONV"]


# Where a PNG image's IHDR chunk holds its bit depth.
PNG_DEPTH = 24


class DaskExample(unittest.TestCase):
    def convert_and_check(self, cluster):
        """Runs the example with the arguments `cluster` on a folder of
        images and checks what it made."""
        with tempfile.TemporaryDirectory() as work:
            source = os.path.join(work, "archive")
            os.makedirs(os.path.join(source, "deeper"))
            for name in ("rgb.xim", "rgba.xim", "colormap.xim"):
                shutil.copy(os.path.join(SOURCE_DIR, "examples", name), source)
            files = {
                "deeper/pattern.XIM": xim_files.pattern_image(7, 5, 4),
                "deeper/mapped.xim": xim_files.pattern_image(
                    9, 4, 1, ncolors=256, colormap=xim_files.pattern_colormap()),
                "broken.xim": b"not an image",
                "deeper/cut.xim": xim_files.pattern_image(8, 6, 3)[: 1024 + 100],
                # Its alpha plane cut short mid-row: the program's zeros,
                # transparent, where a viewer shows it opaque.
                "deeper/cut_alpha.xim": xim_files.pattern_image(6, 4, 4)[: 1024 + 3 * 24 + 7],
                "deep.xim": xim_files.pattern_image(7, 5, 3, bits=16),
                "deeper/deep_alpha.xim": xim_files.pattern_image(
                    6, 5, 4, bits=12, author=b"Ren\xe9", date=b"2026", program=b"gen\t2"),
                "deeper/notes.txt": b"left alone",
            }
            for name, data in files.items():
                with open(os.path.join(source, name), "wb") as f:
                    f.write(data)
            output = os.path.join(work, "png")
            run = subprocess.run(
                [sys.executable, os.path.join(SOURCE_DIR, "examples", "dask_convert.py"),
                 *cluster, "-r", source, output],
                capture_output=True, text=True, timeout=120, check=False)
            self.assertEqual(run.returncode, 1, run.stderr)
            self.assertIn("9 converted (2 damaged), 1 failed", run.stdout, run.stderr)
            self.assertIn(os.path.join(source, "broken.xim") + ": failed", run.stderr)
            for cut in ("cut.xim", "cut_alpha.xim"):
                self.assertIn(os.path.join(source, "deeper", cut) + ": damaged: short", run.stderr)
            made = sorted(os.path.relpath(os.path.join(d, f), output)
                          for d, _, names in os.walk(output) for f in names)
            self.assertEqual(made, ["colormap.png", "deep.png", "deeper/cut.png",
                                    "deeper/cut_alpha.png", "deeper/deep_alpha.png",
                                    "deeper/mapped.png", "deeper/pattern.png", "rgb.png",
                                    "rgba.png"])
            for png in made:
                xim = os.path.join(source, png[: -len(".png")])
                xim += ".XIM" if png == "deeper/pattern.png" else ".xim"
                program = subprocess.run([XIMCONV, "-png", xim], capture_output=True, check=True)
                with open(os.path.join(output, png), "rb") as f:
                    self.assertEqual(f.read(), program.stdout, png)
                if png.startswith(("deep.", "deeper/deep")):
                    self.assertEqual(program.stdout[PNG_DEPTH], 16, png)

    def test_a_folder_on_a_cluster_of_its_own(self):
        self.convert_and_check(["--workers", "2", "--threads", "1"])

    def test_a_folder_on_a_clusters_scheduler(self):
        # A scheduler and a worker in this process, as a cluster elsewhere
        # would have them.
        from distributed import LocalCluster

        with LocalCluster(n_workers=1, threads_per_worker=2, processes=False, protocol="tcp",
                          host="127.0.0.1", dashboard_address=None) as cluster:
            self.convert_and_check(["--scheduler", cluster.scheduler_address])


if __name__ == "__main__":
    unittest.main(verbosity=1)
