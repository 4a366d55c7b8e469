#!/usr/bin/env bash
# The file(1) magic, alone with file -m: the exact line for each example
# and for headers that test its cases (a depth of 0 or 24, no author, one
# channel, deep samples), nothing for numbers that only begin as Xim's do;
# the same lines through the system's collection after it; and no file of
# this system's /usr/bin, /usr/lib and /usr/share named an Xim image.
#
#   magic_test.sh SOURCE_DIR [--no-scan]
set -euo pipefail
fail() {
  echo "$*" >&2
  exit 1
}
source_dir=$(realpath "$1")
magic=$source_dir/desktop/share/ximconv/xim.magic
command -v file > /dev/null || {
  echo "no file"
  [ -n "${XIMCONV_REQUIRE_TOOLS:-}" ] && exit 1
  exit 77
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A header of 1024 bytes with TEXT at OFFSET for each OFFSET=TEXT, then
# 64 bytes of planes.
header() {
  local out=$1
  shift
  head -c 1088 /dev/zero > "$out"
  local field
  for field in "$@"; do
    printf '%s' "${field#*=}" | dd of="$out" bs=1 seek="${field%%=*}" conv=notrunc status=none
  done
}
common=(0=3 8=1024 16=7 24=5 32=0 43=7 56=0)
header "$work/depth0" "${common[@]}" 40=3 52=0 64="Ada Lovelace"
header "$work/depth24" "${common[@]}" 40=1 52=24
header "$work/deep" "${common[@]}" 40=4 52=16 64=me
header "$work/one" "${common[@]}" 40=1 52=8
header "$work/version30" "${common[@]}" 0=30 40=3 52=8
header "$work/size10240" "${common[@]}" 8=10240 40=3 52=8
header "$work/size1025" "${common[@]}" 8=1025 40=3 52=8

expect() {
  local file=$1 expected=$2 found
  found=$(file -b -m "$magic" "$file")
  [ "$found" = "$expected" ] || fail "$(basename "$file"): '$found', not '$expected'"
  if [ "$expected" != data ]; then
    found=$(file -b -m "$magic:/usr/share/misc/magic" "$file")
    [ "$found" = "$expected" ] || fail "$(basename "$file") with the system's magic: '$found'"
    [ "$(file -b --mime-type -m "$magic" "$file")" = image/x-xim ] \
      || fail "$(basename "$file"): not image/x-xim to file --mime-type"
  fi
}
expect "$source_dir/examples/rgb.xim" "Xim image data, 160 x 120, 3 channels of 8 bits, author ximgen"
expect "$source_dir/examples/rgba.xim" "Xim image data, 128 x 96, 4 channels of 8 bits, author ximgen"
expect "$source_dir/examples/colormap.xim" "Xim image data, 160 x 120, 1 channel of 8 bits, author ximgen"
expect "$work/depth0" "Xim image data, 7 x 5, 3 channels of 8 bits, author Ada Lovelace"
expect "$work/depth24" "Xim image data, 7 x 5, 3 channels of 8 bits"
expect "$work/deep" "Xim image data, 7 x 5, 4 channels of 16 bits, author me"
expect "$work/one" "Xim image data, 7 x 5, 1 channel of 8 bits"
for other in version30 size10240 size1025; do expect "$work/$other" data; done
echo "the magic names the examples and the test headers"

[ "${2:-}" = --no-scan ] && exit 0
# Every file big enough to hold a header, a few thousand to a call, on a
# few processes at once; file reads only what the magic looks at.
found=$(find /usr/bin /usr/lib /usr/share -type f -size +1023c -print0 2> /dev/null \
  | xargs -0 -r -P 4 -n 4000 file -N -P bytes=1100 -m "$magic" 2> /dev/null \
  | grep "Xim image data" || true)
[ -z "$found" ] || fail "files of this system taken for Xim images:
$found"
echo "no file under /usr/bin, /usr/lib or /usr/share is taken for an Xim image"
