#!/usr/bin/env bash
# The Debian packages that cpack makes from the release build BUILD, split
# as Debian splits a library: ximconv (the program, static, needing no other
# package), libxim1 (the shared library) and libxim-dev (what building on
# it takes, needing libxim1 of the same version), the libraries in the
# multiarch directory, each package with its licence and a description of
# its own, the manual compressed as Debian compresses manuals. Then the
# library unpacked from the packages is tried as installed_library_test.sh
# tries an installed one, against the packaged program.
#
#   packages_test.sh BUILD
set -euo pipefail
fail() {
  echo "$*" >&2
  exit 1
}
build=$(realpath "$1")
source_dir=$(realpath "$(dirname "$0")/..")
for tool in cpack dpkg-deb gzip; do
  command -v "$tool" > /dev/null || {
    echo "no $tool"
    # CI, which installs every tool, fails for want of one.
    [ -n "${XIMCONV_REQUIRE_TOOLS:-}" ] && exit 1
    exit 77
  }
done
multiarch=$(${CC:-cc} -print-multiarch)
[ -n "$multiarch" ] || fail "the compiler names no multiarch directory"
libdir="usr/lib/$multiarch"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$build/packages"
(cd "$build" && cpack -B packages > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }

deb() {
  local found=("$build"/packages/"$1"_*.deb)
  if [ ! -f "${found[0]}" ] || [ ${#found[@]} -ne 1 ]; then fail "cpack made no single $1 package"; fi
  echo "${found[0]}"
}
program=$(deb ximconv)
library=$(deb libxim1)
dev=$(deb libxim-dev)
version=$(dpkg-deb -f "$program" Version)
project_version=$(grep -m1 '^project(' "$source_dir/CMakeLists.txt" | grep -o 'VERSION [0-9.]*' | cut -d' ' -f2)
[ "$version" = "$project_version" ] || fail "the packages' version $version is not the project's $project_version"
for package in "$program" "$library" "$dev"; do
  [ "$(dpkg-deb -f "$package" Version)" = "$version" ] || fail "$package: not version $version"
done

# Every file and link a package holds, without the leading "./" and the
# directories.
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6}' | sort; }
expect_contents() {
  local package=$1 expected
  expected=$(grep -v "^$" | sort)
  [ "$(contents "$package")" = "$expected" ] || {
    diff <(echo "$expected") <(contents "$package") || true
    fail "$(basename "$package") does not hold what it should (< expected, > held)"
  }
}
# The browser page, where the build was given one (XIMCONV_PAGE, as CI
# gives it the web preset's).
page=$(sed -n 's/^XIMCONV_PAGE:FILEPATH=//p' "$build/CMakeCache.txt")
expect_contents "$program" << EOF
usr/bin/ximconv
usr/share/doc/ximconv/copyright
usr/share/man/man1/ximconv.1.gz
${page:+usr/share/ximconv/ximconv.html}
EOF
expect_contents "$library" << EOF
$libdir/libxim.so.1
$libdir/libxim.so.$version
usr/share/doc/libxim1/copyright
EOF
expect_contents "$dev" << EOF
$libdir/cmake/xim/ximConfig.cmake
$libdir/cmake/xim/ximConfigVersion.cmake
$libdir/cmake/xim/ximTargets-release.cmake
$libdir/cmake/xim/ximTargets.cmake
$libdir/libxim.a
$libdir/libxim.so
$libdir/pkgconfig/xim.pc
usr/include/xim.h
usr/share/doc/libxim-dev/copyright
EOF

# The fields: sections, dependencies, and a description of a summary and a
# few lines more, each package's its own.
field() { dpkg-deb -f "$1" "$2"; }
expect_field() {
  [ "$(field "$1" "$2")" = "$3" ] || fail "$(basename "$1"): $2 is '$(field "$1" "$2")', not '$3'"
}
expect_field "$program" Section graphics
expect_field "$library" Section libs
expect_field "$dev" Section libdevel
expect_field "$program" Depends ""
expect_field "$dev" Depends "libxim1 (= $version), zlib1g-dev"
for needed in libc6 libstdc++6 zlib1g; do
  field "$library" Depends | grep -q "\b$needed\b" || fail "libxim1 does not depend on $needed"
done
dpkg-deb -I "$library" shlibs | grep -qx "libxim 1 libxim1 (>= $version)" \
  || fail "libxim1's shlibs do not name libxim.so.1 as libxim1 of this version or later"
summaries=()
for package in "$program" "$library" "$dev"; do
  description=$(field "$package" Description)
  summaries+=("$(head -n 1 <<< "$description")")
  [ "$(wc -l <<< "$description")" -ge 4 ] || fail "$(basename "$package"): a description of fewer than four lines"
done
[ "$(printf '%s\n' "${summaries[@]}" | sort -u | wc -l)" -eq 3 ] \
  || fail "two packages share a summary: ${summaries[*]}"

# The program is static; the manual is compressed at -9 without the file's
# name or time, as Debian compresses it; each licence is the project's.
dpkg-deb -x "$program" "$work/program"
dpkg-deb -x "$library" "$work/library"
dpkg-deb -x "$dev" "$work/library"
! file "$work/program/usr/bin/ximconv" | grep -q "dynamically linked" || fail "the packaged ximconv is not static"
gzip -9n -c "$source_dir/doc/ximconv.1" | cmp -s - "$work/program/usr/share/man/man1/ximconv.1.gz" \
  || fail "the packaged manual is not doc/ximconv.1 as gzip -9n compresses it"
if [ -n "$page" ]; then
  cmp -s "$page" "$work/program/usr/share/ximconv/ximconv.html" \
    || fail "the packaged ximconv.html is not the page the build was given, $page"
fi
for copyright in "$work"/program/usr/share/doc/*/copyright "$work"/library/usr/share/doc/*/copyright; do
  cmp -s "$source_dir/LICENSE" "$copyright" || fail "$copyright is not LICENSE"
done

# The desktop package: the MIME type, the magic, the static thumbnailer and
# its entry (the gdk-pixbuf loader beside them is checked with it).
desktop=$(deb libxim-gdk-pixbuf)
expect_field "$desktop" Section graphics
field "$desktop" Depends | grep -q '\bshared-mime-info\b' || fail "libxim-gdk-pixbuf does not depend on shared-mime-info"
for held in usr/bin/ximconv-thumbnailer usr/share/thumbnailers/ximconv.thumbnailer \
  usr/share/mime/packages/xim.xml usr/share/ximconv/xim.magic usr/share/ximconv/Magdir/xim \
  usr/share/man/man1/ximconv-thumbnailer.1.gz usr/share/doc/libxim-gdk-pixbuf/copyright; do
  contents "$desktop" | grep -qx "$held" || fail "libxim-gdk-pixbuf does not hold $held"
done
dpkg-deb -x "$desktop" "$work/desktop"
! file "$work/desktop/usr/bin/ximconv-thumbnailer" | grep -q "dynamically linked" \
  || fail "the packaged ximconv-thumbnailer is not static"
cmp -s "$source_dir/LICENSE" "$work/desktop/usr/share/doc/libxim-gdk-pixbuf/copyright" \
  || fail "libxim-gdk-pixbuf's copyright is not LICENSE"

bash "$source_dir/tests/installed_library_test.sh" "$work/library/usr" "$work/program/usr/bin/ximconv"
echo "the packages: ximconv, libxim1 and libxim-dev $version, each holding what it should, in $libdir"
