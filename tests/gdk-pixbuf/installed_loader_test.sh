#!/usr/bin/env bash
# The loader installed with --prefix as the README's GTK section tells:
# under the prefix, in gdk-pixbuf's loader directory as it lies under
# gdk-pixbuf's own prefix, loading the prefix's libxim.so.1, and used by
# gdk-pixbuf through a loaders.cache of the system's loaders and this one,
# named by GDK_PIXBUF_MODULE_FILE.
#
#   installed_loader_test.sh BUILD QUERY_LOADERS LOADER_DIR TESTS
#
# LOADER_DIR is the loader's directory under the prefix, TESTS the
# gdk-pixbuf test program, which then loads images through the cache.
set -euo pipefail
fail() {
  echo "$*" >&2
  exit 1
}
build=$1 query=$2 loader_dir=$3 tests=$4
for tool in cmake ldd "$query"; do
  command -v "$tool" > /dev/null || {
    echo "no $tool"
    [ -n "${XIMCONV_REQUIRE_TOOLS:-}" ] && exit 1
    exit 77
  }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
for component in libs desktop; do
  cmake --install "$build" --prefix "$prefix" --component $component > /dev/null
done
loader="$prefix/$loader_dir/libpixbufloader-xim.so"
[ -f "$loader" ] || fail "no loader at $loader"
# (Each tool's output is taken whole: grep -q leaving a pipe early would
# fail the pipeline under pipefail.)
libraries=$(ldd "$loader")
grep -q "libxim.so.1 => $prefix/" <<< "$libraries" || fail "the loader does not load the prefix's libxim.so.1"

# The system's loaders but an Xim loader installed there, which would
# otherwise come first.
system_dir=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0 2> /dev/null || true)
others=()
for module in "$system_dir"/*.so; do
  [ -f "$module" ] && [ "${module##*/}" != libpixbufloader-xim.so ] && others+=("$module")
done
"$query" "${others[@]}" "$loader" > "$work/loaders.cache"
grep -q "^\"$loader\"" "$work/loaders.cache" || fail "the cache does not name the loader"
GDK_PIXBUF_MODULE_FILE="$work/loaders.cache" "$tests" \
  --gtest_filter='GdkPixbufLoader.ShowsTheProgramsPixelsFedInPieces:GdkPixbufFromFile.*' > "$work/log" 2>&1 \
  || { cat "$work/log"; fail "gdk-pixbuf through the installed loader"; }
echo "the loader installed under $prefix/$loader_dir shows the program's pixels through its cache"
