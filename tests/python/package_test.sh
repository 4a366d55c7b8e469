#!/usr/bin/env bash
# The package python3-xim-pillow that cpack makes from the build BUILD: an
# architecture-independent package holding the module where Debian's
# python3 finds it and the Dask example with its documentation, depending
# on what ctypes loads by name; then the module unpacked from it opens an
# example through PYTHON's Pillow, on the build's library LIBRARY.
#
#   package_test.sh BUILD PYTHON LIBRARY
set -euo pipefail
fail() {
  echo "$*" >&2
  exit 1
}
build=$(realpath "$1")
python=$2
library=$3
source_dir=$(realpath "$(dirname "$0")/../..")
for tool in cpack dpkg-deb; do
  command -v "$tool" > /dev/null || {
    echo "no $tool"
    [ -n "${XIMCONV_REQUIRE_TOOLS:-}" ] && exit 1
    exit 77
  }
done
"$python" -c "import PIL" 2> /dev/null || {
  echo "no Pillow for $python"
  [ -n "${XIMCONV_REQUIRE_TOOLS:-}" ] && exit 1
  exit 77
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -D CPACK_COMPONENTS_ALL=python -B "$work/packages" > "$work/cpack.log" 2>&1) \
  || { cat "$work/cpack.log"; fail "cpack failed"; }
found=("$work"/packages/python3-xim-pillow_*_all.deb)
[ -f "${found[0]}" ] && [ ${#found[@]} -eq 1 ] || fail "cpack made no single python3-xim-pillow package"
deb=${found[0]}

contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6}' | sort)
expected=$(sort << 'EOF2'
usr/lib/python3/dist-packages/XimImagePlugin.py
usr/lib/python3/dist-packages/xim_pillow.py
usr/share/doc/python3-xim-pillow/copyright
usr/share/doc/python3-xim-pillow/examples/dask_convert.py
EOF2
)
[ "$contents" = "$expected" ] || { diff <(echo "$expected") <(echo "$contents") || true; fail "the package does not hold what it should (< expected, > held)"; }
field() { dpkg-deb -f "$deb" "$1"; }
version=$(grep -m1 '^project(' "$source_dir/CMakeLists.txt" | grep -o 'VERSION [0-9.]*' | cut -d' ' -f2)
[ "$(field Architecture)" = all ] || fail "Architecture is $(field Architecture), not all"
[ "$(field Section)" = python ] || fail "Section is $(field Section), not python"
[ "$(field Depends)" = "python3, python3-pil, libxim1 (>= $version)" ] || fail "Depends is '$(field Depends)'"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm; do
  [ -x "$work/control/$script" ] || fail "the package has no $script"
done
grep -q "py3compile -p python3-xim-pillow" "$work/control/postinst" || fail "postinst compiles nothing"

dpkg-deb -x "$deb" "$work/root"
cmp -s "$source_dir/LICENSE" "$work/root/usr/share/doc/python3-xim-pillow/copyright" \
  || fail "the copyright is not LICENSE"
# The unpacked module, not the source tree's, on this build's library.
PYTHONPATH="$work/root/usr/lib/python3/dist-packages" XIM_LIBRARY="$library" PYTHONDONTWRITEBYTECODE=1 \
  "$python" - "$source_dir/examples/colormap.xim" "$work/a.png" << 'EOF2'
import sys
from PIL import Image
import xim_pillow
assert xim_pillow.__file__.endswith("dist-packages/xim_pillow.py"), xim_pillow.__file__
Image.open(sys.argv[1]).save(sys.argv[2])
with Image.open(sys.argv[2]) as im:
    assert (im.format, im.mode, im.size) == ("PNG", "P", (160, 120)), (im.format, im.mode, im.size)
EOF2
echo "python3-xim-pillow $version: holding what it should, and opening an example from where it installs"
