"""Decodes a PPM or PGM file with Pillow and compares it, sample for sample,
with an expected image given as a binary PPM or PGM file.

    python3 conformance.py OUTPUT EXPECTED

Pillow hands out 8-bit samples for RGB and for PGM up to maxval 255, and
16-bit ones for deeper PGM, scaling from the file's maxval; the expected
samples are scaled the same way. Exit status 0 when they match, 1 when
they differ, 77 when Pillow is missing.
"""
import sys

try:
    from PIL import Image
except ImportError:
    print("Pillow is not installed")
    sys.exit(77)


def parse(data):
    """Reads a binary PPM or PGM file without Pillow."""
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    pos += 1
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    channels = 3 if magic == b"P6" else 1
    size = 2 if maxval > 255 else 1
    samples = []
    for i in range(width * height * channels):
        samples.append(int.from_bytes(data[pos + i * size:pos + (i + 1) * size], "big"))
    return width, height, maxval, channels, samples


def main():
    output, expected = sys.argv[1], sys.argv[2]
    width, height, maxval, channels, samples = parse(open(expected, "rb").read())
    image = Image.open(output)
    image.load()
    if image.size != (width, height):
        print(f"size {image.size}, expected {(width, height)}")
        return 1
    scale = 65535 if image.mode == "I" else 255
    decoded = []
    for value in image.getdata():
        decoded.extend(value if isinstance(value, tuple) else (value,))
    if len(decoded) != len(samples):
        print(f"{len(decoded)} samples in mode {image.mode}, expected {len(samples)}")
        return 1
    for i, (got, want) in enumerate(zip(decoded, samples)):
        want = min(want, maxval)
        scaled = want if maxval == scale else want * scale / maxval
        if abs(got - scaled) > (0 if maxval == scale else 1):
            print(f"sample {i}: {got}, expected {scaled} (maxval {maxval}, mode {image.mode})")
            return 1
    print(f"ok: {width}x{height}, {channels} channel(s), maxval {maxval}, mode {image.mode}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
