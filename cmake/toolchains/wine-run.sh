#!/bin/sh
# wine-run.sh WINE PROGRAM [ARGS...]: runs a Windows program under Wine with its standard
# output and error passed on to ours, and ends when the program ends, not when the last
# holder of our output lets go of it. The test programs run through it
# (CMAKE_CROSSCOMPILING_EMULATOR), CTest reading their output from pipes.
#
# Wine starts every Windows process as a Unix process that inherits the Unix standard error
# (and any other descriptor not closed on exec) of the one that started it, whatever its
# Windows standard handles are. A process that is ended (TerminateProcess, or a kill-on-close
# job whose owner died) while its Unix side still waits for the answer to its first request
# to the wineserver is dead for the wineserver, which does not know its Unix process yet and
# so cannot signal it; that Unix process waits on for the answer, on a pipe whose writing end
# it holds itself, and never ends. `wineserver -k` does not know it either; a plain kill ends
# it. A test that ends a program while it starts children (the clip service while it starts
# its FFmpeg runs) can leave one behind. Were it holding CTest's pipe, CTest would wait for the
# end of the output until the test's timeout.
#
# So the program writes into two files of ours, which tail passes on as they grow until the
# program's process is gone. The program takes this script's process (exec), so CTest's
# timeout ends the program itself. Once it is gone, a Wine process still holding our files
# that has not got past the start of its Unix side (its command line is still the one that
# started Wine's loader: Wine replaces it with the Windows program's) a few seconds later is
# such a leftover, and is ended.
set -eu
wine=$1
shift
dir=$(mktemp -d -t wine-run.XXXXXX)
exec 3>"$dir/out" 4>"$dir/err"
# --pid: after the process $$ (the program, once exec'd) is gone, tail copies what is left
# and ends. -s: how often it looks.
tail -c +1 -s 0.1 -f --pid=$$ <"$dir/out" 3>&- 4>&- &
tail -c +1 -s 0.1 -f --pid=$$ <"$dir/err" >&2 3>&- 4>&- &

# The processes that hold our standard error (the program's, which Wine passes on) and whose
# command line starts with Wine's loader. One find over every process's descriptors: this runs
# after every test program.
unstarted() {
  find /proc/[0-9]*/fd -maxdepth 1 -lname "$dir/err" 2>/dev/null | while read -r fd; do
    pid=${fd#/proc/}
    pid=${pid%%/*}
    loader=$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | head -n 1) || continue
    case ${loader##*/} in
      wine | wine64 | wine-preloader | wine64-preloader) echo "$pid" ;;
    esac
  done | sort -u
}
(
  exec </dev/null >/dev/null 2>&1 3>&- 4>&-
  tail -s 0.1 -f --pid=$$ /dev/null
  left=$(unstarted)
  if [ -n "$left" ]; then
    sleep 5
    for pid in $(unstarted); do
      case " $(echo $left) " in *" $pid "*) kill -KILL "$pid" || true ;; esac
    done
  fi
  rm -rf "$dir"
) &
exec "$wine" "$@" >&3 2>&4 3>&- 4>&-
