"""Builds Xim files in memory for the Python tests, as
tests/support/xim_builder.h does for the C++ ones."""

HEADER_SIZE = 1024

# Where each header field starts.
_FIELDS = {
    "version": 0,
    "header_size": 8,
    "width": 16,
    "height": 24,
    "ncolors": 32,
    "nchannels": 40,
    "bytes_per_line": 43,
    "bits": 52,
    "alpha_flag": 56,
}
_AUTHOR, _DATE, _PROGRAM, _COLORMAP = 64, 112, 144, 256


def pattern_byte(column, row, plane):
    """A byte that differs in every direction: a swapped channel, a flipped
    row or a shifted column changes it."""
    return (column * 7 + row * 31 + plane * 67 + column * row // 3 + 1) & 0xFF


def pattern_plane(bytes_per_line, rows, plane):
    return bytes(
        pattern_byte(c, r, plane) for r in range(rows) for c in range(bytes_per_line)
    )


def pattern_colormap(count=256):
    """`count` entries whose channels differ, so that a swapped channel
    shows."""
    return [((i * 3) & 0xFF, (i * 5 + 3) & 0xFF, (255 - i) & 0xFF) for i in range(count)]


def header(width, height, channels=3, bits=8, bytes_per_line=None, ncolors=0, colormap=(),
           author=b"", date=b"", program=b""):
    h = bytearray(HEADER_SIZE)
    values = {
        "version": 3,
        "header_size": HEADER_SIZE,
        "width": width,
        "height": height,
        "ncolors": ncolors,
        "nchannels": channels,
        "bytes_per_line": width if bytes_per_line is None else bytes_per_line,
        "bits": bits,
        "alpha_flag": 1 if channels == 4 else 0,
    }
    # Last field first, as xim_builder.h writes them: a long number runs on
    # over the start of the next.
    for offset, text in ((_PROGRAM, program), (_DATE, date), (_AUTHOR, author)):
        h[offset : offset + len(text)] = text
    for name, offset in sorted(_FIELDS.items(), key=lambda f: -f[1]):
        text = str(values[name]).encode()
        h[offset : offset + len(text)] = text
    for i, (r, g, b) in enumerate(colormap[:256]):
        h[_COLORMAP + 3 * i : _COLORMAP + 3 * i + 3] = bytes((r, g, b))
    return bytes(h)


def pattern_image(width, height, channels=3, bits=8, bytes_per_line=None, **texts):
    """A direct-colour image (3 or 4 channels), or a colour-mapped one (1
    channel, given `ncolors` and `colormap`), of full pattern planes."""
    line = width if bytes_per_line is None else bytes_per_line
    planes = b"".join(pattern_plane(line, height, p) for p in range(channels))
    return header(width, height, channels, bits, line, **texts) + planes
