#!/usr/bin/env bash
# qt5_read or qt6_read over the examples, with only the build tree's plugin
# directory: the PPM and PGM images it writes equal ximconv's, by name and
# from a pipe, and the plugin it loaded is the one named.
#   qt_read_test.sh QT_READ PLUGIN_DIR PLUGIN_FILE XIMCONV EXAMPLES_DIR
set -euo pipefail
qt_read=$1 plugins=$2 plugin=$3 ximconv=$4 examples=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen
status=0
for example in "$examples"/*.xim; do
  name=$(basename "$example" .xim)
  "$ximconv" -alphaout="$work/$name.pgm" "$example" > "$work/$name.ppm"
  for source in file pipe; do
    if [ $source = file ]; then
      line=$("$qt_read" --plugin-path "$plugins" --ppm "$work/qt.ppm" --pgm "$work/qt.pgm" "$example")
    else
      line=$("$qt_read" --plugin-path "$plugins" --ppm "$work/qt.ppm" --pgm "$work/qt.pgm" - < "$example")
    fi
    case "$line" in
      "xim "*" plugin=$plugin") ;;
      *) echo "$name from a $source: $line (the plugin should be $plugin)"; status=1 ;;
    esac
    cmp -s "$work/$name.ppm" "$work/qt.ppm" || { echo "$name from a $source: the PPM image differs from ximconv's"; status=1; }
    # ximconv's PGM image of an image without alpha is all zeros, Qt's
    # opaque: only images with alpha are compared.
    if [[ $line == "xim RGBA"* ]]; then
      cmp -s "$work/$name.pgm" "$work/qt.pgm" || { echo "$name from a $source: the PGM image differs from ximconv's"; status=1; }
    fi
  done
done
exit $status
