"""The Pillow plugin, xim_pillow, against the program built in the tree.

    XIMCONV=build/ximconv XIM_LIBRARY=build/libxim.so.1 PYTHONPATH=python \
        /usr/bin/python3 pillow_test.py SOURCE_DIR

Each image is opened through the plugin and held against what the program
makes of the same file: its PPM and alpha PGM images (scaled to 8 bits as a
viewer's), its PNG image for colour-mapped files, and ``--info --json`` for
im.info. Exit status 77 when Pillow is missing.
"""

import io
import json
import os
import random
import subprocess
import sys
import tempfile
import unittest
import warnings

try:
    from PIL import Image, ImageFile
except ImportError:
    print("Pillow is not installed")
    # CI, which installs it, fails for want of it.
    sys.exit(1 if os.environ.get("XIMCONV_REQUIRE_TOOLS") else 77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xim_files  # noqa: E402
import xim_pillow  # noqa: E402

SOURCE_DIR = sys.argv.pop(1) if len(sys.argv) > 1 else "."
XIMCONV = os.environ["XIMCONV"]
WORK = tempfile.TemporaryDirectory()


def write(name, data):
    path = os.path.join(WORK.name, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


# The program runs as it was built: under the sanitizers this process has
# their runtimes preloaded (see CMakeLists.txt), which a program linked with
# its own copy must not get too.
PROGRAM_ENVIRONMENT = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def run(*args):
    return subprocess.run([XIMCONV, *args], capture_output=True, check=False,
                          env=PROGRAM_ENVIRONMENT)


def ppm_or_pgm(data):
    """(width, height, maxval, samples) of a binary PPM or PGM image."""
    assert data[:2] in (b"P5", b"P6"), data[:40]
    tokens = []
    at = 2
    while len(tokens) < 3:
        while data[at : at + 1].isspace():
            at += 1
        end = at
        while not data[end : end + 1].isspace():
            end += 1
        tokens.append(int(data[at:end]))
        at = end
    width, height, maxval = tokens
    body = data[at + 1 :]
    if maxval > 255:
        samples = [body[i] << 8 | body[i + 1] for i in range(0, len(body), 2)]
    else:
        samples = list(body)
    return width, height, maxval, samples


def program_info(path):
    out = run("--info", "--json", path)
    return json.loads(out.stdout)


def program_png(path):
    out = run("-png", path)
    assert out.returncode == 0, out.stderr
    im = Image.open(io.BytesIO(out.stdout))
    im.load()
    return im


def expected_pixels(path, info):
    """The viewer's bytes of a direct-colour image: the program's samples
    scaled to 0..255, with alpha 255 wherever the file did not deliver the
    alpha plane's byte."""
    alpha_path = path + ".pgm"
    out = run("-alphaout=" + alpha_path, path)
    assert out.returncode == 0, out.stderr
    width, height, maxval, colour = ppm_or_pgm(out.stdout)

    def scale(v):
        return (v * 255 + maxval // 2) // maxval

    pixels = bytearray()
    if info["kind"] == "rgb":
        for v in colour:
            pixels.append(scale(v))
        return bytes(pixels)
    with open(alpha_path, "rb") as f:
        alpha = ppm_or_pgm(f.read())[3]
    held = info["planes"][3]["held"]
    line = info["bytes_per_line"]
    for i in range(width * height):
        y, x = divmod(i, width)
        pixels += bytes(scale(v) for v in colour[3 * i : 3 * i + 3])
        undelivered = x < line and y * line + x >= held
        pixels.append(255 if undelivered else scale(alpha[i]))
    return bytes(pixels)


MODES = {"colormapped": "P", "rgb": "RGB", "rgba": "RGBA"}

# Texts as files hold them: UTF-8, Latin-1 and a control character.
TEXTS = dict(author=b"Ren\xc3\xa9 M", date=b"caf\xe9 2026", program=b"gen\tv2")
COLORMAP = dict(ncolors=200, colormap=xim_files.pattern_colormap(200))


def cut(data, plane, fraction, planes_bytes):
    """`data` ending `fraction` of the way into plane `plane`."""
    return data[: xim_files.HEADER_SIZE + int(planes_bytes * (plane + fraction))]


RGBA_6x4 = xim_files.pattern_image(6, 4, 4)
# Wide enough that the plugin decodes it in two bands, the cut in the second.
RGBA_LARGE = xim_files.pattern_image(600, 500, 4)

# name, the file's bytes, the damage the plugin reports.
CASES = [
    ("rgb", xim_files.pattern_image(7, 5, 3, **TEXTS), []),
    ("rgb, lines padded", xim_files.pattern_image(7, 5, 3, bytes_per_line=9), []),
    ("rgb, lines short of the width", xim_files.pattern_image(7, 5, 3, bytes_per_line=5), []),
    ("rgba", RGBA_6x4, []),
    ("colour-mapped, indices past the colours", xim_files.pattern_image(7, 5, 1, **COLORMAP), []),
    ("deep rgb, 16 bits", xim_files.pattern_image(5, 3, 3, bits=16), []),
    ("deep rgba, 12 bits", xim_files.pattern_image(5, 3, 4, bits=12), []),
    ("rgb of 4 bits, clamped", xim_files.pattern_image(5, 3, 3, bits=4), ["clamped"]),
    ("cut short in green", cut(xim_files.pattern_image(7, 5, 3), 1, 0.5, 35), ["short"]),
    ("cut short in alpha, mid-row", cut(RGBA_6x4, 3, 0.3, 24), ["short"]),
    ("cut short before alpha", cut(RGBA_6x4, 3, 0, 24), ["short"]),
    ("cut short in blue, alpha empty", cut(RGBA_6x4, 2, 0.6, 24), ["short"]),
    ("colour-mapped, cut short", cut(xim_files.pattern_image(7, 5, 1, **COLORMAP), 0, 0.4, 35),
     ["short"]),
    ("rgba in two bands, cut in the second", cut(RGBA_LARGE, 3, 0.9, 300000), ["short"]),
    # Columns past the line have no byte in any file: transparent black, as
    # the program has them, cut short or not.
    ("rgba, lines short of the width, cut short",
     cut(xim_files.pattern_image(7, 5, 4, bytes_per_line=5), 3, 0.5, 25), ["short"]),
]


def load(source, truncated=False):
    ImageFile.LOAD_TRUNCATED_IMAGES = truncated
    im = Image.open(source)
    try:
        im.load()
        return im
    except BaseException:
        im.close()
        raise
    finally:
        ImageFile.LOAD_TRUNCATED_IMAGES = False


class Conversions(unittest.TestCase):
    def check_image(self, im, path, info, damage):
        self.assertEqual(im.format, "XIM")
        self.assertEqual(im.mode, MODES[info["kind"]])
        self.assertEqual(im.size, (info["width"], info["height"]))
        if im.mode == "P":
            png = program_png(path)
            self.assertEqual(png.mode, "P")
            self.assertEqual(im.tobytes(), png.tobytes())
            self.assertEqual(im.getpalette()[:768], png.getpalette()[:768])
        else:
            self.assertEqual(im.tobytes(), expected_pixels(path, info))
        # The info as the program reports it, but that the clamping line
        # names the picture the plugin made rather than the PPM image.
        facts = dict(im.info["xim"])
        self.assertEqual(facts.pop("damage"), damage)
        facts["messages"] = [m.replace(" in the image", " in the PPM image")
                             for m in facts["messages"]]
        for key, value in facts.items():
            self.assertEqual(value, info[key], key)
        for key, text in (("Author", "author"), ("Creation Time", "date"), ("Software", "program")):
            self.assertEqual(im.info.get(key), info[text], key)

    def test_each_image_as_the_program_converts_it(self):
        for name, data, damage in CASES:
            with self.subTest(name):
                path = write(name.replace(" ", "_").replace(",", "") + ".xim", data)
                info = program_info(path)
                short = "short" in damage
                if short:
                    with self.assertRaises(OSError):
                        load(path)
                im = load(path, truncated=short)
                self.check_image(im, path, info, damage)
                # From a stream, and fed in pieces: the same image.
                streamed = load(io.BytesIO(data), truncated=short)
                self.assertEqual(streamed.tobytes(), im.tobytes())
                self.assertEqual(streamed.info, im.info)
                if not short:
                    parser = ImageFile.Parser()
                    for at in range(0, len(data), 700):
                        parser.feed(data[at : at + 700])
                    self.assertEqual(parser.close().tobytes(), im.tobytes())

    def test_save_png_as_the_program_writes_it(self):
        # Byte for byte, deep images in 16 bits and a cut-short alpha plane's
        # zeros too, from a file name, a regular file's stream part way in
        # and a stream of another kind, on any number of threads.
        for name, data, damage in CASES:
            with self.subTest(name):
                path = write("saved.xim", data)
                program = run("-png", path)
                self.assertEqual(program.returncode, 0, program.stderr)
                target = os.path.join(WORK.name, "saved.png")
                if os.path.exists(target):
                    os.remove(target)
                if "short" in damage:
                    with self.assertRaises(OSError):
                        xim_pillow.save_png(path, target)
                    self.assertFalse(os.path.exists(target))
                ImageFile.LOAD_TRUNCATED_IMAGES = bool(damage)
                try:
                    facts = xim_pillow.save_png(path, target)
                    with open(path + ".padded", "wb") as f:
                        f.write(b"ahead" + data)
                    with open(path + ".padded", "rb") as f:
                        f.read(5)
                        at_five = io.BytesIO()
                        xim_pillow.save_png(f, at_five, threads=3)
                        self.assertEqual(f.tell(), 5)
                    streamed = io.BytesIO()
                    xim_pillow.save_png(io.BytesIO(data), streamed, threads=0)
                finally:
                    ImageFile.LOAD_TRUNCATED_IMAGES = False
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), program.stdout)
                self.assertEqual(at_five.getvalue(), program.stdout)
                self.assertEqual(streamed.getvalue(), program.stdout)
                self.assertEqual(facts["damage"], damage)
                self.assertEqual(facts["planes"], program_info(path)["planes"])
        for bits, depth in ((8, 8), (12, 16), (16, 16)):
            out = io.BytesIO()
            xim_pillow.save_png(io.BytesIO(xim_files.pattern_image(3, 2, 3, bits=bits)), out)
            self.assertEqual(out.getvalue()[24], depth, bits)

    def test_save_png_refusals(self):
        target = os.path.join(WORK.name, "refused.png")
        with self.assertRaises(Image.UnidentifiedImageError):
            xim_pillow.save_png(io.BytesIO(b"3" + bytes(500)), target)
        path = write("two.xim", xim_files.pattern_image(3, 3, 2))
        with self.assertRaises(OSError) as refused:
            xim_pillow.save_png(path, target)
        self.assertEqual(str(refused.exception), program_info(path)["reason"])
        self.assertFalse(os.path.exists(target))

        class Full(io.RawIOBase):
            def writable(self):
                return True

            def write(self, data):
                raise OSError(28, "No space left on device")

        with self.assertRaises(OSError) as full:
            xim_pillow.save_png(io.BytesIO(RGBA_6x4), Full())
        self.assertEqual(full.exception.errno, 28)

    def test_a_callers_file_stays_where_it_was(self):
        # The library reads the file's descriptor; the caller's buffered
        # stream reads on as before.
        data = xim_files.pattern_image(40, 30, 4)
        path = write("callers.xim", data)
        with open(path, "rb") as f:
            im = Image.open(f)
            im.load()
            self.assertEqual(im.tobytes(), load(io.BytesIO(data)).tobytes())
            f.seek(5)
            self.assertEqual(f.read(3), data[5:8])
            f.seek(0)
            self.assertEqual(f.read(), data)

    def test_the_texts_as_the_png_image_has_them(self):
        path = write("texts.xim", xim_files.pattern_image(3, 2, 3, author=b"Ann \xe9", date=b"2026",
                                                        program=b"gen 1"))
        im = load(path)
        self.assertEqual(
            {k: im.info[k] for k in ("Author", "Creation Time", "Software")}, program_png(path).text
        )

    def test_exact_samples_of_deep_images(self):
        for bits, channels in ((16, 3), (12, 4), (8, 4), (4, 3)):
            with self.subTest(bits=bits, channels=channels):
                path = write("exact.xim", xim_files.pattern_image(5, 3, channels, bits=bits))
                out = run("-alphaout=" + path + ".pgm", path)
                width, height, maxval, colour = ppm_or_pgm(out.stdout)
                planes = xim_pillow.read_channels16(path)
                self.assertEqual([p.mode for p in planes], ["I;16"] * channels)
                for c in range(3):
                    self.assertEqual(list(planes[c].getdata()), colour[c::3], c)
                if channels == 4:
                    with open(path + ".pgm", "rb") as f:
                        self.assertEqual(list(planes[3].getdata()), ppm_or_pgm(f.read())[3])
                self.assertEqual(load(path).info["xim"]["maxval"], maxval)
        with self.assertRaises(ValueError):
            xim_pillow.read_channels16(io.BytesIO(xim_files.pattern_image(2, 2, 1, **COLORMAP)))

    def test_refusals(self):
        for not_xim in (b"3\0\0\0\0\0\0\0" + bytes(2000), b"3" + bytes(500)):
            with self.assertRaises(Image.UnidentifiedImageError):
                Image.open(io.BytesIO(not_xim), formats=["XIM"])
        # The library's reason, as --info gives it.
        negative = bytearray(xim_files.pattern_image(3, 2))
        negative[16:18] = b"-3"
        for name, data in (("two channels", xim_files.pattern_image(3, 3, 2)),
                           ("two channels, cut short", xim_files.pattern_image(3, 3, 2)[:1030]),
                           ("negative width", bytes(negative))):
            with self.subTest(name):
                path = write("refused.xim", data)
                reason = program_info(path)["reason"]
                for source in (path, io.BytesIO(data)):
                    with self.assertRaises(OSError) as refused:
                        Image.open(source)
                    self.assertEqual(str(refused.exception), reason)

    def test_registration_and_the_readme_example(self):
        self.assertEqual(Image.registered_extensions()[".xim"], "XIM")
        self.assertEqual(Image.MIME["XIM"], "image/x-xim")
        import XimImagePlugin

        self.assertIs(XimImagePlugin.XimImageFile, xim_pillow.XimImageFile)
        source = os.path.join(SOURCE_DIR, "examples", "rgba.xim")
        target = os.path.join(WORK.name, "a.png")
        Image.open(source).save(target)
        with Image.open(target) as saved:
            self.assertEqual(saved.format, "PNG")
            self.assertEqual(saved.tobytes(), program_png(source).tobytes())


def box_filter(full, size, picture, alpha):
    """The picture xim.h describes for xim_decode_scaled, from the image's
    pixels `full` (RGB or RGBA bytes): each picture pixel the average of the
    image pixels under it, weighted by the area they share and, with alpha,
    colours by alpha too; halves rounded up."""
    from fractions import Fraction

    def weights(n, m):
        out = []
        for X in range(m):
            start, end = Fraction(X * n, m), Fraction((X + 1) * n, m)
            out.append([(x, min(end, x + 1) - max(start, x))
                        for x in range(n) if min(end, x + 1) > max(start, x)])
        return out

    def rounded(q):
        return int(q + Fraction(1, 2))

    bpp = 4 if alpha else 3
    columns, rows = weights(size[0], picture[0]), weights(size[1], picture[1])
    out = bytearray()
    for row in rows:
        for column in columns:
            under = [(wy * wx, full[bpp * (y * size[0] + x) : bpp * (y * size[0] + x) + bpp])
                     for y, wy in row for x, wx in column]
            total = sum(w for w, _ in under)
            if not alpha:
                out += bytes(rounded(sum(w * p[c] for w, p in under) / total) for c in range(3))
                continue
            a = sum(w * p[3] for w, p in under)
            out += bytes(rounded(sum(w * p[3] * p[c] for w, p in under) / a) if a else 0
                         for c in range(3))
            out.append(rounded(a / total))
    return bytes(out)


class Drafts(unittest.TestCase):
    """draft(), as Image.thumbnail() asks: the library's scaled picture."""

    def test_the_scaled_picture(self):
        cases = [
            ("rgb", xim_files.pattern_image(13, 9, 3)),
            ("rgba", xim_files.pattern_image(13, 9, 4)),
            ("colour-mapped", xim_files.pattern_image(13, 9, 1, **COLORMAP)),
        ]
        for name, data in cases:
            with self.subTest(name):
                full = load(io.BytesIO(data))
                if full.mode == "P":
                    full = full.convert("RGB")
                im = Image.open(io.BytesIO(data))
                self.assertEqual(im.draft(None, (6, 4)), (full.mode, (0, 0, 7, 5)))
                im.load()
                self.assertEqual((im.mode, im.size), (full.mode, (7, 5)))
                self.assertEqual(im.tobytes(),
                                 box_filter(full.tobytes(), full.size, (7, 5), full.mode == "RGBA"))
                self.assertEqual(im.info["xim"], full.info["xim"])
        # Nothing to gain under half the size.
        self.assertIsNone(Image.open(io.BytesIO(cases[0][1])).draft(None, (7, 5)))

    def test_lost_alpha_stays_opaque(self):
        data = cut(xim_files.pattern_image(16, 12, 4), 3, 0.5, 192)
        ImageFile.LOAD_TRUNCATED_IMAGES = True
        try:
            im = Image.open(io.BytesIO(data))
            im.draft(None, (4, 3))
            im.load()
        finally:
            ImageFile.LOAD_TRUNCATED_IMAGES = False
        self.assertEqual(im.size, (4, 3))
        self.assertEqual(im.info["xim"]["damage"], ["short"])
        # The alpha plane's bottom half is lost: the picture's last row,
        # made of its last four rows, is opaque.
        self.assertEqual(list(im.getchannel("A").tobytes()[8:]), [255] * 4)

    def test_thumbnail(self):
        with Image.open(os.path.join(SOURCE_DIR, "examples", "rgb.xim")) as im:
            im.thumbnail((40, 40))
            self.assertEqual((im.mode, im.size), ("RGB", (40, 30)))


class Library(unittest.TestCase):
    def test_the_library_named_or_none(self):
        # XIM_LIBRARY names the one library to load: no other is tried.
        environment = dict(PROGRAM_ENVIRONMENT, XIM_LIBRARY=os.path.join(WORK.name, "none.so.1"))
        out = subprocess.run([sys.executable, "-c", "import xim_pillow"], capture_output=True,
                             text=True, env=environment, check=False)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("ImportError: xim_pillow needs the xim library", out.stderr)
        self.assertIn("none.so.1", out.stderr)

    def test_the_version(self):
        version = run("--version").stdout.decode()
        self.assertIn(xim_pillow.library_version(), version)


class PixelCap(unittest.TestCase):
    def setUp(self):
        self.cap = Image.MAX_IMAGE_PIXELS

    def tearDown(self):
        Image.MAX_IMAGE_PIXELS = self.cap

    def test_as_pillow_caps_its_own_formats(self):
        Image.MAX_IMAGE_PIXELS = 20
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            im = load(io.BytesIO(xim_files.pattern_image(5, 5)))
            self.assertEqual(im.size, (5, 5))
            self.assertTrue(any(w.category is Image.DecompressionBombWarning for w in caught))
            caught.clear()
            xim_pillow.save_png(io.BytesIO(xim_files.pattern_image(5, 5)), io.BytesIO())
            self.assertTrue(any(w.category is Image.DecompressionBombWarning for w in caught))
        # Past twice the cap the library refuses at the header, with its
        # reason, before Pillow's own check.
        for refuse in (Image.open, lambda f: xim_pillow.save_png(f, io.BytesIO())):
            with self.assertRaises(Image.DecompressionBombError) as refused:
                refuse(io.BytesIO(xim_files.pattern_image(7, 7)))
            self.assertIn("7 x 7", str(refused.exception))

    def test_refused_before_allocating(self):
        # Headers alone, declaring far more than this run has: past the
        # pixel cap, and within it but past the library's default bytes.
        with self.assertRaises(Image.DecompressionBombError):
            Image.open(io.BytesIO(xim_files.header(100000, 100000)))
        wide = xim_files.header(65535, 65535)
        Image.MAX_IMAGE_PIXELS = 1 << 31
        with self.assertRaises(Image.DecompressionBombError) as refused:
            Image.open(io.BytesIO(wide))
        self.assertIn("bytes", str(refused.exception))
        # None lifts both: the wide image, and more pixels than the
        # library's default allows (opened, not loaded).
        Image.MAX_IMAGE_PIXELS = None
        for width, height, data in ((65535, 65535, wide),
                                    (16385, 16384, xim_files.header(16385, 16384))):
            with Image.open(io.BytesIO(data)) as im:
                self.assertEqual(im.size, (width, height))


class Trickle(io.RawIOBase):
    """A stream that gives at most a few bytes a read, of seeded random
    sizes."""

    def __init__(self, data, rng):
        self.data, self.at, self.rng = data, 0, rng

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=0):
        self.at = {0: 0, 1: self.at, 2: len(self.data)}[whence] + offset
        return self.at

    def tell(self):
        return self.at

    def readinto(self, buffer):
        n = min(len(buffer), self.rng.randint(1, 3000), len(self.data) - max(self.at, 0))
        if n <= 0:
            return 0
        buffer[:n] = self.data[self.at : self.at + n]
        self.at += n
        return n


class CorpusReplay(unittest.TestCase):
    """Every input the fuzzers kept, through Image.open and load, from a
    file, a stream read in random pieces and a Parser fed random pieces:
    no crash, and no exception but Pillow's for a bad file (OSError, and
    DecompressionBombError past the cap)."""

    BAD_FILE = (OSError, Image.DecompressionBombError)

    def setUp(self):
        self.cap = Image.MAX_IMAGE_PIXELS
        # The corpus declares large images; a few million pixels keep the
        # run small while leaving the library to refuse the rest.
        Image.MAX_IMAGE_PIXELS = 1 << 22
        warnings.simplefilter("ignore", Image.DecompressionBombWarning)

    def tearDown(self):
        Image.MAX_IMAGE_PIXELS = self.cap
        ImageFile.LOAD_TRUNCATED_IMAGES = False

    def replay(self, name, data, rng, truncated):
        ImageFile.LOAD_TRUNCATED_IMAGES = truncated
        whole = None
        opened = False
        try:
            with Image.open(io.BytesIO(data), formats=["XIM"]) as im:
                opened = True
                im.load()
                whole = im.tobytes()
        except self.BAD_FILE:
            pass
        try:
            with Image.open(Trickle(data, rng), formats=["XIM"]) as im:
                im.load()
                self.assertEqual(im.tobytes(), whole, name)
        except self.BAD_FILE:
            self.assertIsNone(whole, name)
        if not opened:
            # A Parser tries every format of Pillow's, and this is no Xim
            # file.
            return
        parser = ImageFile.Parser()
        try:
            at = 0
            while at < len(data):
                n = rng.randint(1, 4096)
                parser.feed(data[at : at + n])
                at += n
            im = parser.close()
            self.assertEqual(im.tobytes(), whole, name)
        except self.BAD_FILE:
            pass

    def test_corpus(self):
        rng = random.Random(30)
        count = 0
        for folder in ("fuzz/corpus", "fuzz/decoder_corpus", "examples"):
            directory = os.path.join(SOURCE_DIR, folder)
            for name in sorted(os.listdir(directory)):
                with open(os.path.join(directory, name), "rb") as f:
                    data = f.read()
                for truncated in (False, True):
                    with self.subTest(name, truncated=truncated):
                        self.replay(name, data, rng, truncated)
                count += 1
        self.assertGreater(count, 0)


def tearDownModule():
    WORK.cleanup()


if __name__ == "__main__":
    unittest.main(verbosity=1)
