#!/usr/bin/env bash
# The Windows program started from a Linux shell under Wine, whose handles
# the program inherits from that shell: the same-file guards, a symbolic link
# as the alpha file, a reader that goes away, a long absolute name, and a
# batch that Ctrl-C ends.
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

# Ctrl-C at a Linux terminal comes to a Windows program as the console's
# Ctrl-C (Wine turns the SIGINT into CTRL_C_EVENT): a batch then removes the
# temporaries it was writing, leaves every output in place whole, and ends
# as Ctrl-C ends a Windows program, with STATUS_CONTROL_C_EXIT, whose low
# byte is 58. The signal comes once a temporary is seen; where the batch was
# done before one was, it is tried again with larger images. A Windows test
# cannot send the event itself: GenerateConsoleCtrlEvent needs a console,
# which Wine gives no process started without a terminal (AllocConsole
# fails too).
signalled=no
for size in 1024 2048 4096; do
  rm -rf batch out
  mkdir batch
  "$wine" "$ximgen" rgba $size $size > batch/f0.xim
  for i in 1 2 3 4 5 6 7; do cp batch/f0.xim batch/f$i.xim; done
  X -png batch/f0.xim > expected.png
  X -alphaout=- batch/f0.xim > expected.pgm
  # A shell's background job has SIGINT ignored; a terminal's foreground job
  # has it at its default.
  env --default-signal=INT "$wine" "$ximconv" -png -j 2 -alphaout=.a.pgm -r -d out batch 2> err &
  pid=$!
  while kill -0 $pid 2> /dev/null; do
    if ls -A out 2> /dev/null | grep -q '^\.ximconv-'; then
      kill -INT $pid && signalled=yes
      break
    fi
    sleep 0.01
  done
  wait $pid; status=$?
  [ $signalled = yes ] && break
done
if [ $signalled = yes ]; then
  whole=yes
  for file in out/*; do
    [ -e "$file" ] || continue  # none in place yet
    case $file in
      *.a.pgm) cmp -s "$file" expected.pgm || whole=no ;;
      *.png) cmp -s "$file" expected.png || whole=no ;;
      *) whole=no ;;
    esac
  done
  left=$(ls -A out | grep '^\.ximconv-' || true)
  echo "Ctrl-C with $size x $size images, $(ls out | wc -l) outputs in place"
  check "a batch ended by Ctrl-C: outputs whole, no temporaries" 58 "" $status err \
    test $whole = yes -a -z "$left"
else
  echo "note: every batch was done before a temporary was seen; Ctrl-C was not tried"
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
