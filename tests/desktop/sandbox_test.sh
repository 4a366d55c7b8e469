#!/usr/bin/env bash
# The thumbnailer as GNOME runs it: the desktop component installed from
# BUILD for /usr into a scratch tree, as the package lays it out, and that
# tree alone bound at /usr in bubblewrap, with /etc/ld.so.cache, every
# namespace unshared (the network among them), the input bound read-only
# at the fixed /tmp path and the output directory at /tmp, the command
# taken from the installed .thumbnailer entry with %s, %u and %o replaced,
# and gnome-desktop's seccomp filter applied, made by FILTER
# (seccomp_filter.c) where the build has libseccomp; without it, the
# sandbox has no filter, which CI does not accept.
#
#   sandbox_test.sh SOURCE_DIR BUILD [FILTER]
set -euo pipefail
fail() {
  echo "$*" >&2
  exit 1
}
source_dir=$(realpath "$1")
build=$(realpath "$2")
filter=${3:-}
skip() {
  echo "$*"
  [ -n "${XIMCONV_REQUIRE_TOOLS:-}" ] && exit 1
  exit 77
}
command -v bwrap > /dev/null || skip "no bwrap"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

root=$work/root
DESTDIR=$root cmake --install "$build" --component desktop --prefix /usr > "$work/install.log" 2>&1 \
  || { cat "$work/install.log"; fail "the desktop component does not install"; }
entry=$root/usr/share/thumbnailers/ximconv.thumbnailer
[ -f "$entry" ] || fail "no usr/share/thumbnailers/ximconv.thumbnailer installed"
grep -qx 'MimeType=image/x-xim;' "$entry" || fail "the entry is not for image/x-xim"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[ -x "$root/usr/bin/${exec_line%% *}" ] || fail "the entry's program is not in usr/bin"

infile=/tmp/gnome-desktop-file-to-thumbnail.xim
outfile=/tmp/gnome-desktop-thumbnailer.png
out=$work/out
mkdir "$out"
# The entry's command, as gnome-desktop expands it.
command=()
for word in $exec_line; do
  case $word in
    %s) command+=(128) ;;
    %u) command+=("file://$infile") ;;
    %i) command+=("$infile") ;;
    %o) command+=("$outfile") ;;
    *) command+=("$word") ;;
  esac
done
sandbox=(bwrap --ro-bind "$root/usr" /usr --ro-bind /etc/ld.so.cache /etc/ld.so.cache)
# The system's /bin, /lib and the like are links into /usr on Debian; they
# lead into the tree the package makes.
for dir in bin lib lib64 sbin; do
  [ -L "/$dir" ] && sandbox+=(--symlink "$(readlink "/$dir")" "/$dir")
done
sandbox+=(--proc /proc --dev /dev --chdir / --setenv GIO_USE_VFS local --unshare-all
  --die-with-parent --clearenv --setenv PATH /usr/bin
  --bind "$out" /tmp --ro-bind "$source_dir/examples/rgba.xim" "$infile")
if ! bwrap --unshare-all --ro-bind / / true 2> "$work/bwrap.log"; then
  skip "bwrap cannot make its namespaces here: $(cat "$work/bwrap.log")"
fi
if [ -n "$filter" ]; then
  "$filter" > "$work/seccomp.bpf" || fail "no seccomp filter made"
  sandbox+=(--seccomp 9)
elif [ -n "${XIMCONV_REQUIRE_TOOLS:-}" ]; then
  fail "no seccomp filter: the build found no libseccomp"
else
  echo "no libseccomp: the sandbox applies no seccomp filter"
  : > "$work/seccomp.bpf"
fi
"${sandbox[@]}" "${command[@]}" 9< "$work/seccomp.bpf" \
  || fail "the thumbnailer failed in the sandbox: ${sandbox[*]} ${command[*]}"
png=$out/$(basename "$outfile")
[ -s "$png" ] || fail "the thumbnailer wrote no thumbnail in the sandbox"
# The same thumbnail as outside, but for the texts that name the file.
"$build/desktop/ximconv-thumbnailer" -s 128 "$source_dir/examples/rgba.xim" "$work/outside.png"
if [ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import PIL' 2> /dev/null; then
  /usr/bin/python3 - "$png" "$work/outside.png" << 'PY' || fail "the sandbox's thumbnail differs"
import sys
from PIL import Image
inside, outside = (Image.open(p) for p in sys.argv[1:3])
assert inside.mode == "RGBA" and inside.size == (128, 96), (inside.mode, inside.size)
assert inside.tobytes() == outside.tobytes()
assert inside.text["Thumb::URI"] == "file:///tmp/gnome-desktop-file-to-thumbnail.xim", inside.text
PY
fi
echo "the installed thumbnailer ran in bubblewrap with only the package's /usr"
