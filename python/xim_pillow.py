"""Xim images in Pillow: ``import xim_pillow`` and ``Image.open`` reads them.

    from PIL import Image
    import xim_pillow

    with Image.open("a.xim") as im:
        im.save("a.png")

Pillow finds no plugin by itself, so the import is needed. Every Xim file is
read by the xim library, libxim.so.1 (or the file XIM_LIBRARY names), through
ctypes: this module reads no header itself.

What an image holds:
- mode "P" with the file's colour map for a colour-mapped image (an index
  beyond the colours in use shows black, as the program's PPM image does),
  "RGB" for three channels, "RGBA" for four;
- every depth scaled from 0..maxval to 8 bits (Pillow has no 16-bit colour
  mode); read_channels16() gives the exact samples, one "I;16" image a
  channel, and save_png() the PNG image ximconv -png writes, 16 bits and
  all, through the library's own writer;
- where a cut-short file did not deliver the alpha plane's bytes, the
  pixels are opaque, and the damage is reported;
- after draft() (which Image.thumbnail() calls), the library's scaled
  picture instead, reduced by a whole factor, averaged rather than sampled.

im.info holds the header's texts under PNG's names ("Author", "Creation
Time", "Software"), where the file has them, and under "xim" a dict named as
``ximconv --info --json`` names its fields: kind, channels, bits, maxval,
colors, bytes_per_line, author, date, program, plane_bytes, and, once the
image is loaded, planes (each plane's name and the bytes it held), verdict ("complete" or "damaged"), damage (the names of what was lost or
mended: short, clamped, colors, shrunk) and messages (the library's lines).

Image.MAX_IMAGE_PIXELS is the library's limit: as for Pillow's own formats,
an image above it gives a DecompressionBombWarning, one above twice it a
DecompressionBombError before anything is allocated, and None lifts the
library's limits. A file cut short raises OSError on load unless
ImageFile.LOAD_TRUNCATED_IMAGES is set; then what it lacks reads as zeros.
"""

import ctypes
import ctypes.util
import errno
import os
import stat

from PIL import Image, ImageFile, ImagePalette

__all__ = ["XimImageFile", "XimImagePlugin", "read_channels16", "save_png", "library_version"]

# ---- The library.

_OK = 0
_NOT_XIM = 1
_TOO_LARGE = 3
_NO_MEMORY = 4
_NEED_MORE = 8
_NO_LIMIT = 2**64 - 1

_COLORMAPPED = 1
_RGB = 3
_RGBA = 4

_ROWS_PPM = 1
_ROWS_PGM = 2
_ROWS_RGBA8 = 3
_ROWS_INDEX8 = 4
_ROWS_RGB8 = 5

_PPM_IMAGE = 1

_HEADER_SIZE = 1024
# The first release whose xim_info ends in the members below.
_LEAST_VERSION = 10100

_DAMAGE_NAMES = ((1, "short"), (2, "clamped"), (4, "colors"), (8, "shrunk"))
# A file cut short, or that became shorter as it was read.
_DAMAGE_LOST = 1 | 8


class _Info(ctypes.Structure):
    """The members of xim_info this module reads: the library's record
    begins with them, and later releases only append to it."""

    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("kind", ctypes.c_int),
        ("channels", ctypes.c_int),
        ("bits", ctypes.c_int),
        ("maxval", ctypes.c_uint32),
        ("colors", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int),
        ("author", ctypes.c_void_p),
        ("date", ctypes.c_void_p),
        ("program", ctypes.c_void_p),
        ("plane_bytes", ctypes.c_uint64),
        ("held", ctypes.c_uint64 * 4),
        ("damage", ctypes.c_uint32),
    ]


# The library refuses a record smaller than its own and writes no more than
# its own, so the record handed to it is given room to spare: a later
# library whose xim_info has grown still takes it, and its new members land
# where this module does not look.
_INFO_ROOM = 4096


class _PngOptions(ctypes.Structure):
    """The members of xim_png_options this module sets; later releases
    only append to the record."""

    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("compression_level", ctypes.c_int),
        ("threads", ctypes.c_int),
    ]


# The library takes a record of its own size or larger, and a record of
# zeros but its size asks for its defaults: the record handed to it is
# zeros with room to spare, so that a later library whose xim_png_options
# has grown reads its defaults in the members this module does not know.
_PNG_OPTIONS_ROOM = 4096

_WRITE_FN = ctypes.CFUNCTYPE(ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                             ctypes.POINTER(ctypes.c_int))


class _Limits(ctypes.Structure):
    _fields_ = [("max_pixels", ctypes.c_uint64), ("max_bytes", ctypes.c_uint64)]


def _load_library():
    path = os.environ.get("XIM_LIBRARY")
    names = [path] if path else ["libxim.so.1", ctypes.util.find_library("xim")]
    errors = []
    for name in names:
        if not name:
            continue
        try:
            return ctypes.CDLL(name)
        except OSError as e:
            errors.append(str(e))
    raise ImportError(
        "xim_pillow needs the xim library, libxim.so.1 (Debian's libxim1): "
        + ("; ".join(errors) or "not found")
    )


def _bind(lib):
    void_p, size_t, int32 = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int32
    signatures = {
        "xim_version_number": (ctypes.c_uint, []),
        "xim_strerror": (ctypes.c_char_p, [ctypes.c_int]),
        "xim_probe": (ctypes.c_int, [void_p, size_t, void_p]),
        "xim_decoder_new": (void_p, [void_p]),
        "xim_decoder_free": (None, [void_p]),
        "xim_set_limits": (ctypes.c_int, [void_p, ctypes.POINTER(_Limits)]),
        "xim_set_source_push": (ctypes.c_int, [void_p]),
        "xim_set_source_fd": (ctypes.c_int, [void_p, ctypes.c_int]),
        "xim_feed": (ctypes.c_int, [void_p, ctypes.c_char_p, size_t]),
        "xim_feed_end": (ctypes.c_int, [void_p]),
        "xim_read_header": (ctypes.c_int, [void_p, void_p]),
        "xim_read_image": (ctypes.c_int, [void_p, void_p]),
        "xim_get_info": (ctypes.c_int, [void_p, void_p]),
        "xim_get_colormap": (ctypes.c_int, [void_p, void_p, ctypes.POINTER(ctypes.c_int)]),
        "xim_row_bytes": (size_t, [void_p, ctypes.c_int]),
        "xim_decode_rows": (ctypes.c_int, [void_p, ctypes.c_int, int32, int32, void_p, size_t]),
        "xim_decode_scaled": (ctypes.c_int, [void_p, ctypes.c_int, int32, int32, void_p, size_t]),
        "xim_messages": (ctypes.c_char_p, [void_p]),
        "xim_image_header": (ctypes.c_int, [void_p, ctypes.c_int, void_p, size_t,
                                            ctypes.POINTER(size_t)]),
        "xim_write_png": (ctypes.c_int, [void_p, _WRITE_FN, void_p, void_p]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    version = lib.xim_version_number()
    if version < _LEAST_VERSION:
        raise ImportError(
            f"xim_pillow needs the xim library 1.1.0 or later; {lib._name} is {version}"
        )
    return lib


_lib = _bind(_load_library())


def library_version():
    """The running library's version, as "MAJOR.MINOR.PATCH"."""
    v = _lib.xim_version_number()
    return f"{v // 10000}.{v // 100 % 100}.{v % 100}"


def _new_info():
    buffer = ctypes.create_string_buffer(_INFO_ROOM)
    ctypes.memmove(buffer, ctypes.byref(ctypes.c_uint32(_INFO_ROOM)), 4)
    return buffer


def _view(buffer):
    return _Info.from_buffer(buffer)


def _text(pointer):
    """A header text as ``ximconv --info --json`` gives it."""
    return _decoded(ctypes.string_at(pointer)) if pointer else None


def _decoded(raw):
    """Bytes as ``ximconv --info --json`` gives them: UTF-8 where they are
    UTF-8, each other byte as its Latin-1 character."""
    out = []
    while raw:
        try:
            out.append(raw.decode("utf-8"))
            break
        except UnicodeDecodeError as e:
            out.append(raw[: e.start].decode("utf-8"))
            out.append(chr(raw[e.start]))
            raw = raw[e.start + 1 :]
    return "".join(out)


def _limits():
    """Pillow's pixel cap as the library's: Pillow refuses past twice it,
    and warns between; None lifts the library's limits too."""
    cap = Image.MAX_IMAGE_PIXELS
    if cap is None:
        return _Limits(_NO_LIMIT, _NO_LIMIT)
    # 0 would ask for the library's default; Pillow refuses every pixel
    # past its cap itself.
    return _Limits(min(max(2 * int(cap), 1), _NO_LIMIT - 1), 0)


class _Decoder:
    """One xim decoder, on a push source or on the file descriptor `fd`;
    freed with close()."""

    def __init__(self, limits, fd=None):
        self.handle = _lib.xim_decoder_new(None)
        if not self.handle:
            raise OSError("out of memory")
        self.info = _new_info()
        self.header = False
        self.image = False
        status = _lib.xim_set_limits(self.handle, ctypes.byref(limits))
        if status == _OK:
            if fd is None:
                status = _lib.xim_set_source_push(self.handle)
            else:
                status = _lib.xim_set_source_fd(self.handle, fd)
        self.check(status)

    def close(self):
        if self.handle:
            _lib.xim_decoder_free(self.handle)
            self.handle = None

    # ImageFile.Parser never calls a decoder's cleanup().
    __del__ = close

    def messages(self):
        text = _lib.xim_messages(self.handle) if self.handle else b""
        return _decoded(text).split("\n")[:-1] if text else []

    def check(self, status):
        if status in (_OK, _NEED_MORE):
            return status
        # The reason ximconv --info gives: the first line that says more
        # than that the file could not be read.
        generic = ("can't read xim header", "can't read xim data")
        lines = [m for m in self.messages()
                 if m not in generic and not m.startswith("the file looks like ")]
        reason = lines[0] if lines else _lib.xim_strerror(status).decode()
        if status == _NOT_XIM:
            raise SyntaxError("not an Xim file: " + reason)
        if status == _TOO_LARGE:
            raise Image.DecompressionBombError(reason)
        raise OSError(reason if status != _NO_MEMORY else "out of memory")

    def feed(self, data):
        """Feeds `data`; whether there was any."""
        if data:
            self.check(_lib.xim_feed(self.handle, bytes(data), len(data)))
        return bool(data)

    def end(self):
        self.check(_lib.xim_feed_end(self.handle))

    def read_header(self):
        if not self.header:
            status = self.check(_lib.xim_read_header(self.handle, self.info))
            self.header = status == _OK
        return self.header

    def read_image(self):
        if not self.image and self.read_header():
            status = self.check(_lib.xim_read_image(self.handle, self.info))
            self.image = status == _OK
        return self.image

    def facts(self):
        if self.header:
            self.check(_lib.xim_get_info(self.handle, self.info))
        return _view(self.info)

    def colormap(self):
        rgb = (ctypes.c_ubyte * 768)()
        count = ctypes.c_int(0)
        self.check(_lib.xim_get_colormap(self.handle, rgb, ctypes.byref(count)))
        # Past the colours in use the program shows black: so does the
        # palette, for every index byte.
        used = 3 * max(0, min(count.value, 256))
        return bytes(rgb)[:used] + bytes(768 - used)

    def rows(self, layout):
        """The image's rows in `layout`, a band at a time: (first row, rows,
        bytes)."""
        info = _view(self.info)
        row_bytes = _lib.xim_row_bytes(self.handle, layout)
        if row_bytes == 0 or info.height <= 0:
            return
        band_rows = max(1, min(info.height, (1 << 20) // row_bytes))
        band = bytearray(band_rows * row_bytes)
        pointer = (ctypes.c_char * len(band)).from_buffer(band)
        for first in range(0, info.height, band_rows):
            count = min(band_rows, info.height - first)
            self.check(_lib.xim_decode_rows(self.handle, layout, first, count, pointer, row_bytes))
            yield first, count, band if count == band_rows else band[: count * row_bytes]
        del pointer


def _regular_fd(stream):
    """The descriptor of a stream on a regular file, or None."""
    try:
        fd = stream.fileno()
        return fd if stat.S_ISREG(os.fstat(fd).st_mode) else None
    except (AttributeError, OSError, ValueError):
        return None


def _accept(prefix):
    return _lib.xim_probe(prefix, len(prefix), None) != _NOT_XIM


def _read_up_to(fp, size):
    data = b""
    while len(data) < size:
        piece = fp.read(size - len(data))
        if not piece:
            break
        data += piece
    return data


def _header_facts(decoder, facts, with_image):
    """What the header says and, after the planes, what they hold, named as
    ximconv --info --json names it."""
    kinds = {_COLORMAPPED: "colormapped", _RGB: "rgb", _RGBA: "rgba"}
    planes = []
    count = 0
    if facts.kind == _COLORMAPPED:
        names = ["index"]
        count = 1
    elif facts.kind in (_RGB, _RGBA):
        names = ["red", "green", "blue", "alpha"]
        count = facts.kind
    for p in range(count):
        planes.append({"name": names[p], "held": facts.held[p]})
    out = {
        "kind": kinds.get(facts.kind, "unsupported"),
        "channels": facts.channels,
        "bits": facts.bits,
        "maxval": facts.maxval,
        "colors": facts.colors,
        "bytes_per_line": facts.bytes_per_line,
        "author": _text(facts.author),
        "date": _text(facts.date),
        "program": _text(facts.program),
        "plane_bytes": facts.plane_bytes,
    }
    if with_image:
        out["planes"] = planes
        out["verdict"] = "damaged" if facts.damage else "complete"
        out["damage"] = [name for bit, name in _DAMAGE_NAMES if facts.damage & bit]
        out["messages"] = decoder.messages()
    return out


def _refuse(fp, header, limits):
    """Raises OSError with the library's reason for an image it reads but
    cannot convert, as ximconv --info gives it: from the planes too and the
    PPM image's header. A regular file is read where it lies; another
    stream's planes are held, within the limits."""
    fd = _regular_fd(fp)
    kept = os.lseek(fd, 0, os.SEEK_CUR) if fd is not None else None
    decoder = None
    try:
        if fd is None:
            decoder = _Decoder(limits)
            decoder.feed(header)
            while decoder.feed(fp.read(1 << 20)):
                pass
            decoder.end()
        else:
            os.lseek(fd, fp.tell() - len(header), os.SEEK_SET)
            decoder = _Decoder(limits, fd)
        if decoder.read_image():
            header, length = ctypes.create_string_buffer(32), ctypes.c_size_t(0)
            decoder.check(_lib.xim_image_header(decoder.handle, _PPM_IMAGE, header, 32,
                                                ctypes.byref(length)))
        facts = decoder.facts()
        raise OSError(f"can't convert an Xim image of {facts.width} x {facts.height} pixels, "
                      f"{facts.channels} channels of {facts.bits} bits")
    finally:
        if decoder is not None:
            decoder.close()
        if fd is not None:
            os.lseek(fd, kept, os.SEEK_SET)


class XimImageFile(ImageFile.ImageFile):
    format = "XIM"
    format_description = "Xim image"

    def _open(self):
        header = _read_up_to(self.fp, _HEADER_SIZE)
        if _lib.xim_probe(header, len(header), None) != _OK:
            raise SyntaxError("not an Xim file")
        limits = _limits()
        decoder = _Decoder(limits)
        try:
            decoder.feed(header)
            decoder.read_header()
            facts = decoder.facts()
            if facts.kind not in (_COLORMAPPED, _RGB, _RGBA) or facts.width < 0 or facts.height < 0:
                _refuse(self.fp, header, limits)
            self._size = (facts.width, facts.height)
            if facts.kind == _COLORMAPPED:
                self.mode = "P"
                self.palette = ImagePalette.raw("RGB", decoder.colormap())
            else:
                self.mode = "RGB" if facts.kind == _RGB else "RGBA"
            texts = (("Author", facts.author), ("Creation Time", facts.date),
                     ("Software", facts.program))
            for key, pointer in texts:
                if pointer:
                    self.info[key] = _text(pointer)
            self.info["xim"] = _header_facts(decoder, facts, False)
        finally:
            decoder.close()
        # An image without pixels has nothing to decode; Pillow takes no
        # tile of it.
        if facts.width > 0 and facts.height > 0:
            self.tile = [("XIM", (0, 0) + self.size, 0, (limits, self.info, None))]
        else:
            self.tile = []

    def draft(self, mode, size):
        """Before load(), asks for a smaller picture, no smaller than `size`
        in either dimension: the library's scaled picture, each pixel the
        average of those it covers (weighted by alpha), of the image cut
        by a whole factor. A colour-mapped image's becomes "RGB". `mode`
        is not changed. Returns (mode, box) as Pillow's draft() does, or
        None where there is nothing to gain."""
        if len(self.tile) != 1 or not size or self.tile[0][3][2] is not None:
            return None
        width, height = self.size
        wanted_width, wanted_height = size
        if wanted_width <= 0 or wanted_height <= 0:
            return None
        # Pillow's thumbnail() asks in floats.
        scale = int(min(width // wanted_width, height // wanted_height))
        if scale < 2:
            return None
        limits, info, _ = self.tile[0][3]
        picture = (-(-width // scale), -(-height // scale))
        self.tile = [("XIM", (0, 0) + picture, 0, (limits, info, picture))]
        self._size = picture
        if self.mode == "P":
            self.mode = "RGB"
            self.palette = None
        return self.mode, (0, 0) + picture


class XimDecoder(ImageFile.PyDecoder):
    """The image from the file's first byte. ImageFile.load() hands it the
    file: a regular file's descriptor is the library's source, which reads
    the planes a band at a time as the rows are decoded, and any other
    stream is read to its end and fed. An ImageFile.Parser feeds it the file
    in pieces, and it decodes the image once every plane is there."""

    # Pillow's own check for a file cut short applies to the bytes it reads
    # itself: a decoder that reads the file makes it, from the library's
    # facts.
    _pulls_fd = True

    def init(self, args):
        self.limits, self.image_info, self.picture = args
        self.decoder = None

    def decode(self, buffer):
        try:
            return self._decode(buffer)
        except SyntaxError as e:
            # The file opened as an Xim image, and has changed since.
            raise OSError(str(e)) from e

    def _decode(self, buffer):
        if self.fd is not None:
            return self._pull()
        if self.decoder is None:
            self.decoder = _Decoder(self.limits)
        self.decoder.feed(buffer)
        if self.decoder.read_image():
            self._finish()
            return -1, 0
        return len(buffer), 0

    def _pull(self):
        fd = _regular_fd(self.fd)
        if fd is None:
            # Fed until the planes are whole, or the stream ends: bytes past
            # them are no part of the image.
            self.decoder = _Decoder(self.limits)
            while not self.decoder.read_image():
                if not self.decoder.feed(self.fd.read(1 << 20)):
                    self.decoder.end()
            self._read_and_finish()
            return -1, 0
        # The library reads from the descriptor's offset, which a buffered
        # stream leaves where its buffer ends: it is set to the stream's
        # position for the library, and put back for the stream after it.
        # The library's reads are positioned, and move it no further.
        kept = os.lseek(fd, 0, os.SEEK_CUR)
        os.lseek(fd, self.fd.tell(), os.SEEK_SET)
        try:
            self.decoder = _Decoder(self.limits, fd)
            self._read_and_finish()
        finally:
            os.lseek(fd, kept, os.SEEK_SET)
        return -1, 0

    def _read_and_finish(self):
        self.decoder.read_image()
        facts = self.decoder.facts()
        if facts.damage & _DAMAGE_LOST and not ImageFile.LOAD_TRUNCATED_IMAGES:
            lines = "; ".join(self.decoder.messages())
            raise OSError("image file is truncated" + (": " + lines if lines else ""))
        self._finish()

    def cleanup(self):
        if self.decoder is not None:
            self.decoder.close()

    def _finish(self):
        if self.picture is None:
            self._finish_rows()
        else:
            self._finish_scaled()
        self.image_info["xim"] = _header_facts(self.decoder, self.decoder.facts(), True)

    def _finish_scaled(self):
        d = self.decoder
        facts = _view(d.info)
        width, height = self.picture
        layout = _ROWS_RGBA8 if self.mode == "RGBA" else _ROWS_RGB8
        if layout == _ROWS_RGBA8 and facts.held[3] < facts.plane_bytes:
            # The library's picture would weigh the alpha the file lost as
            # transparent: the picture is made here, from the rows made
            # opaque there (Pillow's box filter weighs by alpha too).
            full = bytearray()
            for first, count, band in d.rows(layout):
                _opaque_where_undelivered(band, first, count, facts.width, facts.bytes_per_line,
                                          facts.held[3])
                full += band
            image = Image.frombytes("RGBA", (facts.width, facts.height), bytes(full))
            picture = image.resize(self.picture, Image.Resampling.BOX).tobytes()
        else:
            stride = width * (4 if layout == _ROWS_RGBA8 else 3)
            buffer = bytearray(stride * height)
            pointer = (ctypes.c_char * len(buffer)).from_buffer(buffer)
            try:
                d.check(_lib.xim_decode_scaled(d.handle, layout, width, height, pointer, stride))
            finally:
                del pointer
            picture = bytes(buffer)
        raw = Image._getdecoder(self.mode, "raw", self.mode)
        raw.setimage(self.im, (0, 0, width, height))
        raw.decode(picture)

    def _finish_rows(self):
        d = self.decoder
        facts = _view(d.info)
        layout, rawmode = {
            "P": (_ROWS_INDEX8, "P"),
            "RGB": (_ROWS_RGB8, "RGB"),
            "RGBA": (_ROWS_RGBA8, "RGBA"),
        }[self.mode]
        width = facts.width
        alpha_held = facts.held[3] if self.mode == "RGBA" else None
        line = facts.bytes_per_line
        for first, count, band in d.rows(layout):
            if alpha_held is not None and alpha_held < facts.plane_bytes:
                _opaque_where_undelivered(band, first, count, width, line, alpha_held)
            raw = Image._getdecoder(self.mode, "raw", rawmode)
            raw.setimage(self.im, (0, first, width, first + count))
            raw.decode(bytes(band))


def _opaque_where_undelivered(band, first, count, width, line, held):
    """Alpha 255 for each pixel of rows `first`.. in `band` (RGBA, 4 bytes a
    pixel) whose alpha byte, at row * line + column of the plane, lies at or
    past the `held` bytes the file delivered. Columns past the line have no
    byte in any file and keep the program's 0."""
    columns = min(width, max(line, 0))
    if columns == 0:
        return
    for row in range(first, first + count):
        start = row * line
        if start + columns <= held:
            continue
        delivered = max(0, held - start)
        n = columns - delivered
        offset = (row - first) * width * 4 + 4 * delivered + 3
        band[offset : offset + 4 * n : 4] = b"\xff" * n


def read_channels16(fp):
    """The exact samples of a direct-colour Xim image, as the program's PPM
    image and its alpha PGM image hold them (0..maxval, zeros where the file
    has no byte): a list of "I;16" images, red, green, blue and, with an
    alpha plane, alpha. `fp` is a file name or a binary file object; the
    maxval is im.info["xim"]["maxval"] of the image Image.open gives.
    Refuses as Image.open does; ValueError for a colour-mapped image."""
    if isinstance(fp, (str, bytes, os.PathLike)):
        with open(fp, "rb") as f:
            return read_channels16(f)
    decoder = _Decoder(_limits())
    try:
        while True:
            piece = fp.read(1 << 20)
            if not piece:
                break
            decoder.feed(piece)
        decoder.end()
        decoder.read_image()
        facts = decoder.facts()
        if facts.kind not in (_RGB, _RGBA):
            raise ValueError("read_channels16: not a direct-colour image")
        size = (max(facts.width, 0), max(facts.height, 0))
        colour = bytearray()
        for _, _, band in decoder.rows(_ROWS_PPM):
            colour += band
        wide = facts.maxval > 255
        step = 2 if wide else 1
        channels = []
        for c in range(3):
            channels.append(_channel16(colour, c, 3, step, size))
        if facts.kind == _RGBA:
            alpha = bytearray()
            for _, _, band in decoder.rows(_ROWS_PGM):
                alpha += band
            channels.append(_channel16(alpha, 0, 1, step, size))
        return channels
    finally:
        decoder.close()


def _channel16(samples, channel, per_pixel, step, size):
    """One channel of interleaved PPM or PGM samples (one byte each, or two
    most significant first) as an "I;16" image."""
    pixels = size[0] * size[1]
    out = bytearray(2 * pixels)
    if step == 2:
        stride = 2 * per_pixel
        out[0::2] = samples[2 * channel + 1 :: stride][:pixels]
        out[1::2] = samples[2 * channel :: stride][:pixels]
    else:
        out[0::2] = samples[channel::per_pixel][:pixels]
    return Image.frombytes("I;16", size, bytes(out))


def save_png(source, target, threads=1):
    """Writes the PNG image ``ximconv -png`` writes of the Xim file `source`
    (a file name, or a binary file object read to its end) to `target` (a
    file name or a writable binary stream), byte for byte: deep samples in
    16 bits with an sBIT chunk of the file's bits, a colour map as a
    palette of 256 entries, the header's texts as tEXt chunks. `threads`
    deflate it (0: one a processor); the bytes do not depend on it.
    Returns the facts im.info["xim"] holds after load().

    Refuses as Image.open() and load() do, before writing anything: OSError
    with the library's reason (UnidentifiedImageError for a file that is no
    Xim image), DecompressionBombError past Image.MAX_IMAGE_PIXELS, and
    OSError for a file cut short unless ImageFile.LOAD_TRUNCATED_IMAGES is
    set. Then the bytes it lacks are the program's zeros, an alpha plane's
    too: transparent, where the image Image.open() gives shows them opaque.
    A file `target` names that this call created is removed if writing
    fails."""
    # Every image goes through the library's writer, 8-bit ones too: it is
    # the writer ximconv -png uses, so one path gives the program's bytes for
    # every file. Pillow's save of the image Image.open() gives would differ
    # somewhere for each kind: deep images in 8 bits, no texts, a palette cut
    # to the colours in use, lost alpha opaque, its own deflate.
    if isinstance(source, (str, bytes, os.PathLike)):
        with open(source, "rb") as f:
            return save_png(f, target, threads)
    # A regular file is the library's source, from the stream's position:
    # it reads the planes a band at a time as the rows are written.
    # Its descriptor's offset, where the library starts, is put back for
    # the stream after it.
    fd = _regular_fd(source)
    kept = None
    if fd is not None:
        kept = os.lseek(fd, 0, os.SEEK_CUR)
        os.lseek(fd, source.tell(), os.SEEK_SET)
    decoder = None
    try:
        decoder = _Decoder(_limits(), fd)
        if fd is None:
            while decoder.feed(source.read(1 << 20)):
                pass
            decoder.end()
        try:
            decoder.read_header()
        except SyntaxError as e:
            raise Image.UnidentifiedImageError(str(e)) from e
        facts = decoder.facts()
        Image._decompression_bomb_check((max(facts.width, 0), max(facts.height, 0)))
        decoder.read_image()
        _check_truncated(decoder)
        if isinstance(target, (str, bytes, os.PathLike)):
            created = not os.path.exists(target)
            try:
                with open(target, "wb") as out:
                    _write_png(decoder, out, threads)
            except BaseException:
                if created and os.path.exists(target):
                    os.remove(target)
                raise
        else:
            _write_png(decoder, target, threads)
        return _header_facts(decoder, decoder.facts(), True)
    finally:
        if decoder is not None:
            decoder.close()
        if kept is not None:
            os.lseek(fd, kept, os.SEEK_SET)


def _check_truncated(decoder):
    if decoder.facts().damage & _DAMAGE_LOST and not ImageFile.LOAD_TRUNCATED_IMAGES:
        lines = "; ".join(decoder.messages())
        raise OSError("image file is truncated" + (": " + lines if lines else ""))


def _write_png(decoder, out, threads):
    failures = []

    def write(_user, data, size, error):
        try:
            written = out.write(ctypes.string_at(data, size))
        except BaseException as e:  # noqa: B036 -- raised again below, not in C
            failures.append(e)
            error[0] = getattr(e, "errno", None) or errno.EIO
            return 0
        # A raw stream may write fewer; a buffered one, or one whose write()
        # returns nothing, takes them all.
        return written if isinstance(written, int) else size

    options = ctypes.create_string_buffer(_PNG_OPTIONS_ROOM)
    view = _PngOptions.from_buffer(options)
    view.struct_size = _PNG_OPTIONS_ROOM
    view.threads = max(0, int(threads))
    del view
    callback = _WRITE_FN(write)
    status = _lib.xim_write_png(decoder.handle, callback, None, options)
    if failures:
        raise failures[0]
    decoder.check(status)
    # A file that became shorter as it was read.
    _check_truncated(decoder)


XimImagePlugin = XimImageFile

Image.register_open(XimImageFile.format, XimImageFile, _accept)
Image.register_decoder("XIM", XimDecoder)
Image.register_extension(XimImageFile.format, ".xim")
Image.register_mime(XimImageFile.format, "image/x-xim")
