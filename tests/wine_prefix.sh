#!/bin/sh
# Sets up the Wine prefix that the Windows tests run in (slow only the first
# time), with one wineserver kept up for all of them. A server started by a
# test's own program would inherit that program's pipes and hold them open
# for seconds after the program ended; this one has none of our streams. It
# stays up until the fixture's end stops it (wineserver -k, which fails only
# where Wine's server has itself gone), or ten minutes after its last program
# ended: longer than any test between two that run Wine takes (at most five
# minutes each), and a test run that was stopped leaves it running no longer.
set -e
mkdir -p "$WINEPREFIX"
wineserver -p600 </dev/null >/dev/null 2>&1 || true  # one may be up already
if ! wineboot --init </dev/null >/dev/null 2>&1; then
  echo "wineboot could not set up $WINEPREFIX" >&2
  exit 1
fi
