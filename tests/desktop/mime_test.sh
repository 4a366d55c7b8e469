#!/usr/bin/env bash
# The MIME type image/x-xim as the desktop finds it: the desktop component
# installed from BUILD under a prefix in a scratch directory, the shared
# MIME database built there with update-mime-database, and then GIO (gio
# info, as GNOME's xdg-mime asks it) and xdg-mime's own lookup (the
# mimetype program, for desktops it does not know) name each example, an
# extension-less copy and an upper-case .XIM name image/x-xim, and files
# that are no Xim images something else. The install under a prefix says
# which command makes the type known; one into a DESTDIR, as cpack's for
# the package, leaves that to shared-mime-info's trigger, which must watch
# the directory the package installs into.
#
#   mime_test.sh SOURCE_DIR BUILD
set -euo pipefail
fail() {
  echo "$*" >&2
  exit 1
}
source_dir=$(realpath "$1")
build=$(realpath "$2")
for tool in update-mime-database gio xdg-mime mimetype; do
  command -v "$tool" > /dev/null || {
    echo "no $tool"
    [ -n "${XIMCONV_REQUIRE_TOOLS:-}" ] && exit 1
    exit 77
  }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

prefix=$work/prefix
cmake --install "$build" --component desktop --prefix "$prefix" > "$work/install.log" 2>&1 \
  || { cat "$work/install.log"; fail "the desktop component does not install"; }
[ -f "$prefix/share/mime/packages/xim.xml" ] || fail "no share/mime/packages/xim.xml installed"
grep -qF "update-mime-database \"$prefix/share/mime\"" "$work/install.log" \
  || { cat "$work/install.log"; fail "the install under a prefix does not say how to update the database"; }
DESTDIR=$work/staged cmake --install "$build" --component desktop --prefix /usr > "$work/staged.log" 2>&1
! grep -q update-mime-database "$work/staged.log" || fail "an install into a DESTDIR asks for update-mime-database"
[ -f "$work/staged/usr/share/mime/packages/xim.xml" ] || fail "no usr/share/mime/packages/xim.xml staged"
triggers=/var/lib/dpkg/info/shared-mime-info.triggers
if [ -f "$triggers" ]; then
  grep -Eq '^interest(-noawait)? /usr/share/mime/packages$' "$triggers" \
    || fail "shared-mime-info's trigger does not watch /usr/share/mime/packages"
fi

# Only the scratch database and the system's, without the user's own.
export XDG_DATA_HOME=$work/home XDG_DATA_DIRS=$prefix/share:/usr/share
update-mime-database "$prefix/share/mime"
[ -f "$prefix/share/mime/mime.cache" ] || fail "update-mime-database made no mime.cache"

files=$work/files
mkdir "$files"
cp "$source_dir"/examples/*.xim "$files/"
cp "$source_dir/examples/rgba.xim" "$files/no-extension"
cp "$source_dir/examples/colormap.xim" "$files/UPPER.XIM"
# No Xim images: a PPM, text, and a header whose version and size go on
# in another digit.
printf 'P6\n2 1\n255\n\1\2\3\4\5\6' > "$files/image.ppm"
printf 'Just some text.\n' > "$files/notes"
{ printf '30\0\0\0\0\0\0102400'; head -c 1014 /dev/zero; } > "$files/thirty"

for file in "$files"/*; do
  name=$(basename "$file")
  case $name in
    *.xim | *.XIM | no-extension) expected=image/x-xim ;;
    *) expected=other ;;
  esac
  gio_type=$(gio info -a standard::content-type "$file" | sed -n 's/^ *standard::content-type: //p')
  generic=$(env -u XDG_CURRENT_DESKTOP xdg-mime query filetype "$file")
  gnome=$(XDG_CURRENT_DESKTOP=GNOME xdg-mime query filetype "$file")
  for found in "gio:$gio_type" "xdg-mime:$generic" "xdg-mime under GNOME:$gnome"; do
    type=${found##*:}
    if [ "$expected" = image/x-xim ]; then
      [ "$type" = image/x-xim ] || fail "$name: ${found%:*} says '$type', not image/x-xim"
    else
      [ -n "$type" ] && [ "$type" != image/x-xim ] || fail "$name: ${found%:*} says '$type'"
    fi
  done
done
echo "image/x-xim: named by GIO and xdg-mime from a database built under $prefix"
