"""Xim images in Pillow, under the name Pillow gives its format plugins:
``import XimImagePlugin`` is ``import xim_pillow`` (see there)."""

from xim_pillow import XimImageFile, XimImagePlugin, library_version, read_channels16

__all__ = ["XimImageFile", "XimImagePlugin", "library_version", "read_channels16"]
