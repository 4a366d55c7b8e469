#!/usr/bin/env bash
# The gdk-pixbuf loader exports fill_info and fill_vtable and nothing else,
# and takes the library from libxim.so.1 rather than a copy of its own.
#
#   exports_test.sh LOADER
set -euo pipefail
for tool in nm objdump; do
  command -v "$tool" > /dev/null || {
    echo "no $tool"
    [ -n "${XIMCONV_REQUIRE_TOOLS:-}" ] && exit 1
    exit 77
  }
done
defined=$(nm -D --defined-only "$1")
exported=$(awk '{print $3}' <<< "$defined" | sort | paste -sd ' ' -)
[ "$exported" = "fill_info fill_vtable" ] || {
  echo "the loader exports: $exported (not fill_info fill_vtable alone)" >&2
  exit 1
}
headers=$(objdump -p "$1")
grep -q 'NEEDED *libxim\.so\.1$' <<< "$headers" || {
  echo "the loader does not link libxim.so.1" >&2
  exit 1
}
! grep -q ' xim_' <<< "$defined" || {
  echo "the loader defines xim_ names of its own" >&2
  exit 1
}
echo "the loader exports fill_info and fill_vtable alone and links libxim.so.1"
