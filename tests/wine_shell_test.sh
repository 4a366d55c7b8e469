#!/usr/bin/env bash
# The Windows program started from a Linux shell under Wine, whose handles
# the program inherits from that shell: the same-file guards, a symbolic link
# as the alpha file, a reader that goes away, and a long absolute name.
# $1 is Wine, $2 ximconv.exe, $3 ximgen.exe.
set -u
wine=$1 ximconv=$2 ximgen=$3
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
X() { "$wine" "$ximconv" "$@"; }
"$wine" "$ximgen" rgba 64 64 > s.xim
"$wine" "$ximgen" rgba 1024 1024 > big.xim
passed=0 failed=0
# check NAME EXPECTED-STATUS EXPECTED-ERR STATUS ERR-FILE [CONDITION...]
check() {
  local name=$1 want_status=$2 want_err=$3 status=$4 err=$5
  shift 5
  if [ "$status" = "$want_status" ] && [ "$(cat "$err")" = "$want_err" ] && "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED $name: status $status (wanted $want_status), error: $(cat "$err")"
  fi
}

cp s.xim v.xim
X v.xim 1<> v.xim 2> err; status=$?
check "input opened for reading and writing as standard output" 1 \
  "ximconv: won't write to standard output: it is the input file" $status err cmp -s v.xim s.xim

X -alphaout=- < v.xim >> v.xim 2> err; status=$?
check "standard input appended to" 1 \
  "ximconv: won't write to standard output: it is standard input" $status err cmp -s v.xim s.xim

X -alphaout=o.ppm s.xim > o.ppm 2> err; status=$?
check "alpha file that is standard output" 1 "ximconv: won't write to 'o.ppm': it is standard output" \
  $status err test ! -s o.ppm

X big.xim 2> err | head -c 10 > /dev/null; status=${PIPESTATUS[0]}
check "a reader that goes away" 1 "ximconv: error writing standard output: Broken pipe" $status err true

echo old > target.pgm
ln -s target.pgm link.pgm
X -alphaout=link.pgm s.xim > /dev/null 2> err; status=$?
X -alphaout=- s.xim > expected.pgm 2> /dev/null
check "symbolic link as the alpha file" 0 "" $status err \
  bash -c 'test -L link.pgm && cmp -s target.pgm expected.pgm'

# A name as long as the longest path the program's calls take, over an
# old file, in a run that fails late: the old file stays whole.
long=$(printf 'k%.0s' $(seq $((250 - ${#dir}))))
seq 1000 > "$long"
cp "$long" reference
X -alphaout="$dir/$long" big.xim 2> err | head -c 10 > /dev/null; status=${PIPESTATUS[0]}
check "long absolute name over an old file" 1 "ximconv: error writing standard output: Broken pipe" \
  $status err cmp -s "$long" reference
left=$(ls -A | grep '^\.ximconv-' || true)
check "nothing left beside the files" 0 "" 0 /dev/null test -z "$left"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
