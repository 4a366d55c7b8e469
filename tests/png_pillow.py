"""Decodes a PNG file with Pillow, for the PNG tests to compare.

    python3 png_pillow.py IMAGE.png SAMPLES

Writes the decoded samples (Image.tobytes) to SAMPLES and the palette, where
there is one, to SAMPLES.palette; prints the mode, width and height on one
line, then one line for each text: its keyword, a tab, and its bytes in
hexadecimal. Exit status 77 when Pillow is missing.
"""
import sys

try:
    from PIL import Image
except ImportError:
    print("Pillow is not installed")
    sys.exit(77)

with Image.open(sys.argv[1]) as image:
    image.load()
    with open(sys.argv[2], "wb") as out:
        out.write(image.tobytes())
    if image.mode == "P":
        with open(sys.argv[2] + ".palette", "wb") as out:
            out.write(bytes(image.getpalette()))
    print(image.mode, image.size[0], image.size[1])
    for keyword, text in image.text.items():
        print(keyword + "\t" + text.encode("latin-1").hex())
