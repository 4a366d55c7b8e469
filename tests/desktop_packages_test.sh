#!/usr/bin/env bash
# The plugins' Debian packages that cpack makes from the release build
# BUILD, checked and then installed on this machine, as a user installs
# them: libxim-gdk-pixbuf (the MIME type, the file(1) magic, the
# thumbnailer and the gdk-pixbuf loader), qt5- and qt6-image-formats-plugin-xim
# (Qt's image-format plugin) and python3-xim-pillow (the Pillow plugin).
# Each package's name, section, architecture, dependencies and files are
# checked; then every package of the build is installed with apt-get, and
# with nothing done by hand (the packages' triggers update the MIME database
# and gdk-pixbuf's loaders.cache) the examples must open as the program
# converts them: xdg-mime and GIO name their type, with and without the
# extension; file -m with the installed magic describes them;
# gdk-pixbuf-thumbnailer and ximconv-thumbnailer (as its .thumbnailer entry
# runs it) make thumbnails of the library's scaled picture; a Qt program of
# each Qt reads them with no QT_PLUGIN_PATH; Debian's python3 opens them
# with Pillow and saves them as PNG. Pixels are compared with BUILD's
# ximconv's own conversion. Everything installed is purged on the way out,
# leaving the machine's packages as they were.
#
#   desktop_packages_test.sh BUILD
#
# Installing takes root, and CI machines, which run this, are thrown away
# afterwards. A part whose folder makes no package yet is skipped with a
# line saying so. A package that was built makes its part run in full: a
# tool it needs that is missing is a failure. Exits 77 where the packages
# cannot be made or installed here (1 where XIMCONV_REQUIRE_TOOLS is set, as
# in CI, which is also where a folder that makes a package but found too
# little to build it fails).
set -euo pipefail
fail() {
  echo "$*" >&2
  exit 1
}
unable() {
  echo "$*"
  # CI, which installs every tool and runs as root, fails here instead.
  [ -n "${XIMCONV_REQUIRE_TOOLS:-}" ] && exit 1
  exit 77
}
build=$(realpath "$1")
source_dir=$(realpath "$(dirname "$0")/..")
ximconv="$build/ximconv"
# Debian's python3, which has Pillow (the first python3 on PATH may not).
python=/usr/bin/python3
for tool in cpack dpkg dpkg-deb dpkg-query apt-get "$python"; do
  command -v "$tool" > /dev/null || unable "no $tool"
done
[ "$(id -u)" -eq 0 ] || unable "not root: the packages cannot be installed"
[ -x "$ximconv" ] || fail "no $ximconv: build the release preset first"
"$python" -c 'import PIL' 2> /dev/null || unable "$python has no Pillow (python3-pil)"
multiarch=$(${CC:-cc} -print-multiarch)
[ -n "$multiarch" ] || fail "the compiler names no multiarch directory"
architecture=$(dpkg --print-architecture)
libdir="usr/lib/$multiarch"

work=$(mktemp -d)
installed=()
# Puts the machine's packages back as they were: purges the packages the
# install added (the build's and any dependency apt-get brought along),
# and only those, since others may install packages of their own
# meanwhile. The packages' triggers then take the type and the loader out
# of the databases again.
restore() {
  local status=$?
  if [ ${#installed[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive dpkg --purge "${installed[@]}" > "$work/purge.log" 2>&1 || {
      cat "$work/purge.log"
      echo "purging the installed packages failed" >&2
      status=1
    }
    for name in "${installed[@]}"; do
      if dpkg-query -W -f='${Status}' "$name" 2> /dev/null | grep -q "ok installed"; then
        echo "$name is still installed" >&2
        status=1
      fi
    done
    ! grep -qx 'image/x-xim' /usr/share/mime/types || {
      echo "image/x-xim is still in /usr/share/mime/types after the purge" >&2
      status=1
    }
    ! grep -qs 'libpixbufloader-xim' "/$libdir/gdk-pixbuf-2.0/2.10.0/loaders.cache" || {
      echo "the Xim loader is still in loaders.cache after the purge" >&2
      status=1
    }
  fi
  rm -rf "$work"
  exit $status
}
trap restore EXIT

rm -rf "$build/packages"
(cd "$build" && cpack -B packages > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
deb() {
  local found=("$build"/packages/"$1"_*.deb)
  [ -f "${found[0]}" ] || return 0
  [ ${#found[@]} -eq 1 ] || fail "cpack made more than one $1 package"
  echo "${found[0]}"
}
version=$(dpkg-deb -f "$(deb libxim1)" Version)

# A part runs when its package was built. A folder that is still the stub
# it began as (it adds no component to XIMCONV_PLUGIN_COMPONENTS) makes none
# yet, and its part is skipped with a line saying so; one that adds its
# component but made no package found too little to build it here.
makes_package() { grep -q 'XIMCONV_PLUGIN_COMPONENTS' "$source_dir/$1/CMakeLists.txt"; }
part() {
  local package=$1 folder=$2 what=$3 path
  path=$(deb "$package")
  if [ -n "$path" ]; then
    echo "$path"
  elif makes_package "$folder"; then
    echo "skipped: $what ($package): $folder/ makes the package, but this build made none" >&2
    [ -z "${XIMCONV_REQUIRE_TOOLS:-}" ] || fail "a package of $folder/ was not built"
  else
    echo "skipped: $what ($package): $folder/ makes no package yet" >&2
  fi
}
desktop=$(part libxim-gdk-pixbuf desktop "the MIME type, the magic and the thumbnailer")
qt5=$(part qt5-image-formats-plugin-xim qt "the Qt 5 plugin")
qt6=$(part qt6-image-formats-plugin-xim qt "the Qt 6 plugin")
pillow=$(part python3-xim-pillow python "the Pillow plugin")
plugins=()
for package in "$desktop" "$qt5" "$qt6" "$pillow"; do
  [ -n "$package" ] && plugins+=("$package")
done
[ ${#plugins[@]} -gt 0 ] || {
  echo "no plugin package is built yet: nothing to install"
  exit 0
}
# The loader is in the desktop package once gdk-pixbuf/ installs it.
loader=""
if [ -n "$desktop" ]; then
  loader=$(dpkg-deb -c "$desktop" | awk '{sub(/^\.\//, "", $6); print $6}' | grep '/libpixbufloader-xim\.so$' || true)
  if [ -z "$loader" ]; then
    if grep -q 'install(' "$source_dir/gdk-pixbuf/CMakeLists.txt"; then
      fail "gdk-pixbuf/ installs the loader, but the desktop package does not hold it"
    fi
    echo "skipped: gdk-pixbuf-thumbnailer: gdk-pixbuf/ installs no loader yet" >&2
  fi
fi

# ---- What each package is, holds and needs.
field() { dpkg-deb -f "$1" "$2"; }
expect_field() {
  [ "$(field "$1" "$2")" = "$3" ] || fail "$(basename "$1"): $2 is '$(field "$1" "$2")', not '$3'"
}
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6}' | sort; }
expect_contents() {
  local package=$1 expected
  expected=$(grep -v "^$" | sort)
  [ "$(contents "$package")" = "$expected" ] || {
    diff <(echo "$expected") <(contents "$package") || true
    fail "$(basename "$package") does not hold what it should (< expected, > held)"
  }
}
# Depends names every package of NEEDED, each once, and no other but those
# of MAY (the C and C++ runtimes, which dpkg-shlibdeps finds as the code
# needs them). Alternatives and versions are read past; libxim1's must
# admit this version.
expect_depends() {
  local package=$1 needed=$2 may=$3 names name
  names=$(field "$package" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/:any//; s/ //g' | grep -v '^$' | sort)
  [ "$(uniq -d <<< "$names")" = "" ] || fail "$(basename "$package") depends twice on $(uniq -d <<< "$names")"
  for name in $needed; do
    grep -qx "$name" <<< "$names" || fail "$(basename "$package") does not depend on $name: $(field "$package" Depends)"
  done
  for name in $names; do
    tr ' ' '\n' <<< "$needed $may" | grep -qxF -- "$name" || fail "$(basename "$package") depends on $name, which it does not use"
  done
  if grep -qx libxim1 <<< "$names"; then
    field "$package" Depends | grep -Eq "libxim1 \((>=|=) $version\)" \
      || fail "$(basename "$package"): its libxim1 dependency does not ask for $version: $(field "$package" Depends)"
  fi
}
expect_package() {
  local package=$1 name=$2 section=$3 arch=$4
  expect_field "$package" Package "$name"
  expect_field "$package" Version "$version"
  expect_field "$package" Section "$section"
  expect_field "$package" Architecture "$arch"
  [ "$(field "$package" Description | wc -l)" -ge 4 ] || fail "$(basename "$package"): a description of fewer than four lines"
  dpkg-deb --fsys-tarfile "$package" | tar -xO "./usr/share/doc/$name/copyright" | cmp -s - "$source_dir/LICENSE" \
    || fail "$(basename "$package"): usr/share/doc/$name/copyright is not LICENSE"
}
runtimes="libc6 libstdc++6 libgcc-s1"
# Which packages of the machine a library lives in, for the dependencies
# dpkg-shlibdeps finds: the names of Debian's releases differ (t64).
owner() { dpkg -S "/$libdir/$1" | cut -d: -f1; }

if [ -n "$desktop" ]; then
  expect_package "$desktop" libxim-gdk-pixbuf graphics "$architecture"
  # The thumbnailer is static, so that it runs in GNOME's sandbox: it
  # needs nothing. The loader needs libxim1 and gdk-pixbuf; the MIME type,
  # shared-mime-info, whose trigger builds the database from it.
  needed="shared-mime-info"
  may=$runtimes
  if [ -n "$loader" ]; then
    needed="$needed libxim1 $(owner "libgdk_pixbuf-2.0.so.0")"
    may="$may $(owner "libglib-2.0.so.0") $(owner "libgobject-2.0.so.0")"
  fi
  expect_depends "$desktop" "$needed" "$may"
  expect_contents "$desktop" << EOF
usr/bin/ximconv-thumbnailer
usr/share/thumbnailers/ximconv.thumbnailer
usr/share/mime/packages/xim.xml
usr/share/man/man1/ximconv-thumbnailer.1.gz
usr/share/ximconv/xim.magic
usr/share/ximconv/Magdir/xim
usr/share/doc/libxim-gdk-pixbuf/copyright
$loader
EOF
  dpkg-deb -x "$desktop" "$work/desktop"
  ! file "$work/desktop/usr/bin/ximconv-thumbnailer" | grep -q "dynamically linked" \
    || fail "the packaged ximconv-thumbnailer is not static: GNOME's sandbox has only /usr"
fi
for qt in 5 6; do
  package=$qt5
  [ $qt = 6 ] && package=$qt6
  [ -n "$package" ] || continue
  expect_package "$package" "qt$qt-image-formats-plugin-xim" libs "$architecture"
  expect_depends "$package" "libxim1 $(owner "libQt${qt}Gui.so.$qt") $(owner "libQt${qt}Core.so.$qt")" "$runtimes"
  expect_contents "$package" << EOF
$libdir/qt$qt/plugins/imageformats/libqxim.so
usr/share/doc/qt$qt-image-formats-plugin-xim/copyright
EOF
done
if [ -n "$pillow" ]; then
  expect_package "$pillow" python3-xim-pillow python all
  # ctypes opens libxim.so.1, which no tool can see.
  expect_depends "$pillow" "python3 python3-pil libxim1" ""
  # The module and its Pillow plugin, where Debian's python3 finds them,
  # and the Dask example.
  expect_contents "$pillow" << EOF
usr/lib/python3/dist-packages/xim_pillow.py
usr/lib/python3/dist-packages/XimImagePlugin.py
usr/share/doc/python3-xim-pillow/copyright
usr/share/doc/python3-xim-pillow/examples/dask_convert.py
EOF
fi

# ---- Installed: every package of the build, the program's and the
# library's too, as a user installs them. None may be installed already,
# so that purging them leaves the machine as it was.
all=("$build"/packages/*.deb)
for package in "${all[@]}"; do
  name=$(field "$package" Package)
  if dpkg-query -W -f='${Status}' "$name" 2> /dev/null | grep -q "ok installed"; then
    fail "$name is installed already: purge it first (this test installs and purges its own)"
  fi
done
# What apt-get will install: these packages and what they need that the
# machine lacks.
apt-get install -s -q --no-install-recommends "${all[@]}" > "$work/plan.log" 2>&1 \
  || { cat "$work/plan.log"; fail "apt-get cannot install the packages"; }
mapfile -t installed < <(sed -n 's/^Inst \([^ ]*\) .*/\1/p' "$work/plan.log")
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  -o DPkg::Lock::Timeout=300 "${all[@]}" > "$work/install.log" 2>&1 \
  || { cat "$work/install.log"; fail "apt-get install of the packages failed"; }
echo "installed: ${installed[*]}"

# The examples, named as they are and without the extension, so that the
# type comes from the magic too; with the program's conversion of each.
mkdir -p "$work/files" "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
names=()
for example in "$source_dir"/examples/*.xim; do
  name=$(basename "$example" .xim)
  names+=("$name")
  cp "$example" "$work/files/$name.xim"
  cp "$example" "$work/files/$name"
  alpha=-
  if [ "$("$ximconv" --info --json "$example" | "$python" -c 'import json, sys; print(json.load(sys.stdin)["channels"])')" = 4 ]; then
    alpha="$work/files/$name.pgm"
    "$ximconv" -alphaout="$alpha" "$example" > "$work/files/$name.ppm"
  else
    "$ximconv" "$example" > "$work/files/$name.ppm"
  fi
  echo "$alpha" > "$work/files/$name.alpha"
done
# Compares an image a plugin made (a PNG, or raw RGBA with --raw) with the
# program's conversion of the example NAME: tests/packages/pixels.py.
same_pixels() {
  local name=$1
  shift
  "$python" "$source_dir/tests/packages/pixels.py" "$work/files/$name.ppm" "$(cat "$work/files/$name.alpha")" "$@"
}
# The tools run as in a new session of a user with nothing of their own:
# the system's databases, caches and plugin directories alone.
session=(env -u GDK_PIXBUF_MODULE_FILE -u GDK_PIXBUF_MODULEDIR -u QT_PLUGIN_PATH -u PYTHONPATH
  -u XDG_DATA_DIRS -u LD_LIBRARY_PATH HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share"
  XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime")
need() {
  command -v "$1" > /dev/null || fail "no $1, which the installed $2 is tried with"
}

if [ -n "$desktop" ]; then
  # The database as shared-mime-info's trigger rebuilt it.
  grep -qx 'image/x-xim' /usr/share/mime/types \
    || fail "/usr/share/mime/types has no image/x-xim: the package's trigger did not update the MIME database"
  need xdg-mime "MIME type"
  # Outside a desktop session xdg-mime asks mimetype (libfile-mimeinfo-perl,
  # which xdg-utils recommends), which reads the shared MIME database;
  # without it, file(1), which does not.
  need mimetype "MIME type"
  need gio "MIME type"
  for name in "${names[@]}"; do
    for file in "$work/files/$name.xim" "$work/files/$name"; do
      type=$("${session[@]}" xdg-mime query filetype "$file")
      [ "$type" = image/x-xim ] || fail "xdg-mime names $file $type, not image/x-xim"
      type=$("${session[@]}" gio info -a standard::content-type "$file" 2> /dev/null \
        | sed -n 's/^ *standard::content-type: //p')
      [ "$type" = image/x-xim ] || fail "gio names $file '$type', not image/x-xim"
    done
  done
  echo "xdg-mime and gio: image/x-xim for the examples, with and without the extension"

  need file "magic"
  magic=/usr/share/ximconv/xim.magic
  for name in "${names[@]}"; do
    facts=$("$ximconv" --info --json "$work/files/$name.xim" | "$python" -c '
import json, sys
info = json.load(sys.stdin)
print("\t".join(str(info[key] or "") for key in ("width", "height", "channels", "bits", "author")))')
    IFS=$'\t' read -r width height channels bits author <<< "$facts"
    described=$(file -b -m "$magic" "$work/files/$name")
    plural=s
    [ "$channels" = 1 ] && plural=""
    expected="Xim image data, $width x $height, $channels channel$plural of $bits bits${author:+, author $author}"
    [ "$described" = "$expected" ] || fail "file -m $magic describes $name as '$described', not '$expected'"
  done
  echo "file -m $magic: $described (and the other examples likewise)"

  # The thumbnailer as its entry runs it: the Exec line, with the size,
  # the input's path or URI and the output put in.
  entry=/usr/share/thumbnailers/ximconv.thumbnailer
  grep -Eq '^MimeType=(.*;)?image/x-xim(;|$)' "$entry" || fail "$entry is not for image/x-xim"
  exec_line=$(sed -n 's/^Exec=//p' "$entry")
  # The installed program, whatever else PATH holds.
  case ${exec_line%% *} in
    ximconv-thumbnailer) exec_line="/usr/bin/$exec_line" ;;
    /usr/bin/ximconv-thumbnailer) ;;
    *) fail "$entry runs '$exec_line', not the installed ximconv-thumbnailer" ;;
  esac
  for name in "${names[@]}"; do
    for input in "$work/files/$name.xim" "$work/files/$name"; do
      output="$work/$(basename "$input")-thumbnail.png"
      command=${exec_line//%s/128}
      command=${command//%i/$input}
      command=${command//%u/file://$input}
      command=${command//%o/$output}
      # shellcheck disable=SC2086
      "${session[@]}" $command || fail "$entry's command '$command' failed"
      same_pixels "$name" "$output" --size 128
    done
  done
  echo "ximconv-thumbnailer, as $entry runs it: the library's scaled picture of each example"

  if [ -n "$loader" ]; then
    need gdk-pixbuf-thumbnailer "loader"
    cache="$(dirname "$(dirname "/$loader")")/loaders.cache"
    if ! grep -q "/libpixbufloader-xim\.so\"" "$cache" || ! grep -q '"image/x-xim"' "$cache"; then
      fail "$cache names no Xim loader for image/x-xim: the package's trigger did not update it"
    fi
    for name in "${names[@]}"; do
      for input in "$work/files/$name.xim" "$work/files/$name"; do
        output="$work/$(basename "$input")-gdk-pixbuf.png"
        "${session[@]}" gdk-pixbuf-thumbnailer -s 128 "$input" "$output" \
          || fail "gdk-pixbuf-thumbnailer could not make a thumbnail of $input"
        same_pixels "$name" "$output" --size 128
      done
    done
    echo "gdk-pixbuf-thumbnailer, through the loader in $cache: the same thumbnails"
  fi
fi

for qt in 5 6; do
  package=$qt5
  [ $qt = 6 ] && package=$qt6
  [ -n "$package" ] || continue
  need pkg-config "Qt $qt plugin"
  need "${CXX:-c++}" "Qt $qt plugin"
  # shellcheck disable=SC2046
  "${CXX:-c++}" -std=c++17 -fPIC -o "$work/qt${qt}_reader" "$source_dir/tests/packages/qt_reader.cpp" \
    $(pkg-config --cflags --libs "Qt${qt}Gui") || fail "the Qt $qt reader does not build against the system's Qt"
  for name in "${names[@]}"; do
    for input in "$work/files/$name.xim" "$work/files/$name"; do
      read_as=$("${session[@]}" QT_QPA_PLATFORM=offscreen "$work/qt${qt}_reader" "$input" \
        "$work/$name.rgba" 2> "$work/qt.log") || { cat "$work/qt.log"; fail "Qt $qt could not read $input"; }
      read -r format width height alpha <<< "$read_as"
      [ "$format" = xim ] || fail "Qt $qt read $input as $format, not xim"
      want_alpha=opaque
      [ "$(cat "$work/files/$name.alpha")" = - ] || want_alpha=alpha
      [ "$alpha" = "$want_alpha" ] || fail "Qt $qt read $input as an image with$([ "$alpha" = opaque ] && echo "out") alpha"
      same_pixels "$name" "$work/$name.rgba" --raw "$width" "$height"
    done
  done
  echo "Qt $qt: QImageReader reads each example, by its name and by its content, with the program's pixels"
done

if [ -n "$pillow" ]; then
  # Outside the source tree, so that only the installed module is found.
  for name in "${names[@]}"; do
    (cd "$work/home" && "${session[@]}" "$python" -c '
import sys
from PIL import Image
import xim_pillow
source, png = sys.argv[1:]
with Image.open(source) as image:
    image.load()
    print(xim_pillow.__file__, image.format, image.mode)
    image.save(png)
' "$work/files/$name.xim" "$work/$name-pillow.png") > "$work/pillow.txt" \
      || fail "Pillow could not open and save $name.xim"
    read -r module format mode < "$work/pillow.txt"
    [[ "$module" == /usr/lib/python3/dist-packages/xim_pillow* ]] || fail "Python found xim_pillow at $module, not as installed"
    [ "$format" = XIM ] || [ "$format" = Xim ] || fail "Pillow opened $name.xim as $format"
    case $name in
      colormap) want_mode=P ;;
      rgba) want_mode=RGBA ;;
      *) want_mode=RGB ;;
    esac
    [ "$mode" = "$want_mode" ] || fail "Pillow opened $name.xim as $mode, not $want_mode"
    same_pixels "$name" "$work/$name-pillow.png"
  done
  echo "Pillow, with the installed xim_pillow: each example opened in its mode and saved as PNG with the program's pixels"
fi
echo "the plugins' packages $version: each holding and needing what it should, installed, opening the examples as the program converts them"
