"""Compares an image that an installed plugin made from an Xim file with the
program's own conversion of that file.

    pixels.py PPM PGM IMAGE [--raw WIDTH HEIGHT] [--size SIZE]

PPM and PGM are what ximconv wrote for the file (PGM "-" for an image
without an alpha plane, which is opaque). IMAGE is a PNG file, or with
--raw its pixels as RGBA, 8 bits a sample, WIDTH x HEIGHT. With --size,
IMAGE is a thumbnail: no larger than SIZE on its longer side, never
upscaled, and its pixels are the scaled picture the library documents for
xim_decode_scaled (each pixel the area-weighted mean of the image's pixels
under it, colours weighted by alpha, halves rounded up). Without it IMAGE
has the image's own size and samples.

A pixel whose alpha is 0 shows no colour, and a viewer may keep or drop its
colour samples: only its alpha is compared. Run by Debian's /usr/bin/python3,
which has Pillow, to read PNG files. Prints the first differing pixel and
exits 1 when they differ.
"""
import sys


def read_ppm_or_pgm(path):
    """The samples of a binary PPM or PGM file, scaled to 8 bits as the
    library's RGBA8 rows scale them, with its width and height."""
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos : pos + 1].isspace():
            pos += 1
        if data[pos : pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end : end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    pos += 1
    channels = {b"P6": 3, b"P5": 1}[magic]
    count = width * height * channels
    if maxval < 256:
        raw = data[pos : pos + count]
    else:
        raw = [data[pos + 2 * i] << 8 | data[pos + 2 * i + 1] for i in range(count)]
    samples = bytes((v * 255 + maxval // 2) // maxval for v in raw) if maxval != 255 else raw
    if len(samples) != count:
        sys.exit(f"{path}: {len(samples)} samples, not {count}")
    return width, height, channels, samples


def program_rgba(ppm, pgm):
    width, height, _, colour = read_ppm_or_pgm(ppm)
    if pgm == "-":
        alpha = b"\xff" * (width * height)
    else:
        alpha_width, alpha_height, _, alpha = read_ppm_or_pgm(pgm)
        if (alpha_width, alpha_height) != (width, height):
            sys.exit(f"{pgm} is {alpha_width} x {alpha_height}, {ppm} {width} x {height}")
    rgba = bytearray(width * height * 4)
    rgba[0::4] = colour[0::3]
    rgba[1::4] = colour[1::3]
    rgba[2::4] = colour[2::3]
    rgba[3::4] = alpha
    return width, height, bytes(rgba)


def spans(size, scaled):
    """For each pixel of a picture `scaled` wide of an image `size` wide,
    the image's pixels under it and the length each shares with it, in
    units of 1/scaled of a pixel: integers, so the sums are exact."""
    out = []
    for x_out in range(scaled):
        start, end = x_out * size, (x_out + 1) * size
        out.append(
            [
                (x, min(end, (x + 1) * scaled) - max(start, x * scaled))
                for x in range(start // scaled, min(size, -(-end // scaled)))
                if min(end, (x + 1) * scaled) > max(start, x * scaled)
            ]
        )
    return out


def rounded(numerator, denominator):
    return (2 * numerator + denominator) // (2 * denominator)


def scaled_rgba(width, height, rgba, out_width, out_height):
    columns, rows = spans(width, out_width), spans(height, out_height)
    out = bytearray(out_width * out_height * 4)
    for y_out, row_span in enumerate(rows):
        for x_out, column_span in enumerate(columns):
            weights = alpha_sum = 0
            colour = [0, 0, 0]
            for y, wy in row_span:
                for x, wx in column_span:
                    weight = wy * wx
                    pixel = (y * width + x) * 4
                    a = rgba[pixel + 3]
                    weights += weight
                    alpha_sum += weight * a
                    for c in range(3):
                        colour[c] += weight * a * rgba[pixel + c]
            pixel = (y_out * out_width + x_out) * 4
            for c in range(3):
                out[pixel + c] = rounded(colour[c], alpha_sum) if alpha_sum else 0
            out[pixel + 3] = rounded(alpha_sum, weights)
    return bytes(out)


def main(argv):
    ppm, pgm, image = argv[:3]
    options = argv[3:]
    size = None
    raw = None
    while options:
        if options[0] == "--raw":
            raw = (int(options[1]), int(options[2]))
            options = options[3:]
        elif options[0] == "--size":
            size = int(options[1])
            options = options[2:]
        else:
            sys.exit(f"unknown option {options[0]}")
    if raw:
        got_width, got_height = raw
        with open(image, "rb") as f:
            got = f.read()
    else:
        from PIL import Image

        with Image.open(image) as decoded:
            if decoded.format != "PNG":
                sys.exit(f"{image}: a {decoded.format} image, not PNG")
            got_width, got_height = decoded.size
            got = decoded.convert("RGBA").tobytes()
    if len(got) != got_width * got_height * 4:
        sys.exit(f"{image}: {len(got)} bytes, not {got_width} x {got_height} RGBA pixels")

    width, height, want = program_rgba(ppm, pgm)
    if size is None:
        if (got_width, got_height) != (width, height):
            sys.exit(f"{image} is {got_width} x {got_height}, the image {width} x {height}")
    else:
        longer = min(size, max(width, height))
        # The shorter side in proportion, rounded either way, at least 1.
        if width >= height:
            want_size = (longer, height * longer / width)
            got_size = (got_width, got_height)
        else:
            want_size = (longer, width * longer / height)
            got_size = (got_height, got_width)
        if got_size[0] != want_size[0] or abs(got_size[1] - want_size[1]) >= 1 or got_size[1] < 1:
            sys.exit(
                f"{image} is {got_width} x {got_height}: not a thumbnail of {longer} pixels "
                f"on its longer side of the image's {width} x {height}"
            )
        if (got_width, got_height) != (width, height):
            want = scaled_rgba(width, height, want, got_width, got_height)

    for i in range(0, len(want), 4):
        g, w = got[i : i + 4], want[i : i + 4]
        if g != w and not (g[3] == 0 and w[3] == 0):
            pixel = i // 4
            sys.exit(
                f"{image}: pixel ({pixel % got_width}, {pixel // got_width}) is {tuple(g)}, "
                f"the program's {tuple(w)}"
            )


if __name__ == "__main__":
    main(sys.argv[1:])
