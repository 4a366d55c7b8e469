"""Xim images in Pillow, under the name Pillow gives its format plugins:
``import XimImagePlugin`` is ``import xim_pillow`` (see there)."""

from xim_pillow import *  # noqa: F401,F403
from xim_pillow import XimImageFile, XimImagePlugin, read_channels16, library_version  # noqa: F401
