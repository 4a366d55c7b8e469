#!/usr/bin/env bash
# The library as it is installed under PREFIX, used as programs outside the
# tree use it: consumers found by pkg-config and by find_package (a project
# in C alone), each linked shared and static, must give the bytes of the
# program XIMCONV; the static ones must need no libxim.so, and a plugin that
# links libxim.a must export none of its names. libxim.so.1 must export
# every function of xim.h and nothing else, each under the version XIM_1.
#
#   installed_library_test.sh PREFIX XIMCONV
#   installed_library_test.sh --install BUILD XIMCONV
#
# The second installs the library of the build tree BUILD (cmake --install,
# its components libs and dev) under a scratch prefix first. CC names the C
# compiler (cc by default). Exits 77 where a tool it needs is missing (1
# where XIMCONV_REQUIRE_TOOLS is set).
set -euo pipefail
fail() {
  echo "$*" >&2
  exit 1
}
list() { paste -sd ' ' -; }

source_dir=$(realpath "$(dirname "$0")/..")
cc=${CC:-cc}
for tool in "$cc" cmake pkg-config nm objdump ldd; do
  command -v "$tool" > /dev/null || {
    echo "no $tool"
    # CI, which installs every tool, fails for want of one.
    [ -n "${XIMCONV_REQUIRE_TOOLS:-}" ] && exit 1
    exit 77
  }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "$1" = --install ]; then
  prefix="$work/prefix"
  for component in libs dev; do
    cmake --install "$2" --prefix "$prefix" --component $component > /dev/null
  done
  shift
else
  prefix=$(realpath "$1")
fi
ximconv=$(realpath "$2")

pc=$(find "$prefix" -name xim.pc)
[ -n "$pc" ] || fail "no xim.pc under $prefix"
libdir=$(realpath "$(dirname "$pc")/..")
export PKG_CONFIG_PATH="$libdir/pkgconfig"

# By pkg-config, as the README links: libxim.so; libxim.a with what
# --static adds, asked for by name since the shared library lies beside
# it; and a program static throughout.
# shellcheck disable=SC2046
"$cc" -o "$work/pkg-config-shared" "$source_dir/tests/consumer/consumer.c" \
  $(pkg-config --cflags --libs xim)
# shellcheck disable=SC2046
"$cc" -o "$work/pkg-config-static" "$source_dir/tests/consumer/consumer.c" $(pkg-config --cflags xim) \
  $(pkg-config --static --libs xim | sed 's/-lxim/-l:libxim.a/')
# shellcheck disable=SC2046
"$cc" -static -o "$work/pkg-config-all-static" "$source_dir/tests/consumer/consumer.c" \
  $(pkg-config --cflags --static --libs xim)
# By find_package, from a project in C alone, which has no C++ compiler to
# link with: xim::xim_static must bring the C++ library itself.
for linking in OFF ON; do
  cmake -S "$source_dir/tests/consumer" -B "$work/cmake-$linking" -G Ninja -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" -DXIM_STATIC=$linking > "$work/cmake.log" 2>&1 \
    || { cat "$work/cmake.log"; fail "the C-only consumer (XIM_STATIC=$linking) did not configure"; }
  grep -q "CMAKE_CXX_COMPILER" "$work/cmake-$linking/CMakeCache.txt" \
    && fail "the consumer enabled C++: it would not show a C-only project's link"
  cmake --build "$work/cmake-$linking" > "$work/build.log" 2>&1 \
    || { cat "$work/build.log"; fail "the C-only consumer (XIM_STATIC=$linking) did not build"; }
done

for image in "$source_dir"/examples/*.xim; do
  "$ximconv" "$image" > "$work/expected.ppm"
  for program in pkg-config-shared pkg-config-static pkg-config-all-static cmake-OFF/consumer \
    cmake-ON/consumer; do
    LD_LIBRARY_PATH="$libdir" "$work/$program" "$image" > "$work/out.ppm" \
      || fail "$program failed on $image"
    cmp -s "$work/expected.ppm" "$work/out.ppm" || fail "$program: not the program's bytes for $image"
  done
done
for program in pkg-config-static pkg-config-all-static cmake-ON/consumer; do
  ! ldd "$work/$program" 2>&1 | grep -q libxim || fail "$program needs libxim.so"
done
for program in pkg-config-shared cmake-OFF/consumer; do
  LD_LIBRARY_PATH="$libdir" ldd "$work/$program" | grep -q "libxim.so.1 => $libdir/" \
    || fail "$program does not load the installed libxim.so.1"
  # Its references are bound to the version, so that a library without
  # it is refused when the program starts.
  unversioned=$(objdump -T "$work/$program" | awk '$NF ~ /^xim_/ && $(NF-1) != "(XIM_1)" {print $NF}' | list)
  [ -z "$unversioned" ] || fail "$program refers to xim_ names without XIM_1: $unversioned"
done

# The plugin carries the library's code, and exports only its own name.
plugin="$work/cmake-ON/libplugin.so"
[ -f "$plugin" ] || fail "the consumer made no libplugin.so"
leaked=$(nm -D "$plugin" | awk '$NF ~ /^xim_/ {print $NF}' | list)
[ -z "$leaked" ] || fail "the plugin that links libxim.a exports or needs xim_ names: $leaked"
nm -D --defined-only "$plugin" | grep -q ' plugin_convert$' || fail "the plugin lacks plugin_convert"

# libxim.so.1: every function xim.h declares, under XIM_1, and nothing else
# (the absolute symbol XIM_1 is the version's own entry).
so="$libdir/libxim.so.1"
exported=$(nm -D --defined-only "$so" | awk '$3 != "XIM_1" {print $3}' | sort)
declared=$(grep '^XIM_API' "$prefix/include/xim.h" | grep -o 'xim_[a-z0-9_]*(' | tr -d '(' | sort)
[ -n "$declared" ] || fail "no function found in xim.h"
expected=$(awk '{print $0 "@@XIM_1"}' <<< "$declared")
[ "$exported" = "$expected" ] || {
  diff <(echo "$expected") <(echo "$exported") || true
  fail "libxim.so.1 does not export exactly xim.h's functions under XIM_1 (< declared, > exported)"
}
echo "the library under $prefix: 5 consumers gave the program's bytes, the static ones and the plugin"
echo "hold their own copy and the plugin exports none of it; libxim.so.1 exports xim.h's functions under XIM_1"
