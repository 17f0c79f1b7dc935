#!/bin/sh
# Sets up the Wine prefix that the Windows tests run in (slow only the first
# time), with one wineserver kept up for all of them. A server started by a
# test's own program would inherit that program's pipes and hold them open
# for seconds after the program ended; this one has none of our streams. It
# stays up, however long the tests between take (some run no Windows
# program), until the fixture's end stops it (wineserver -k), which fails
# only where Wine's server has itself gone.
set -e
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1 || true  # one may be up already
if ! wineboot --init </dev/null >/dev/null 2>&1; then
  echo "wineboot could not set up $WINEPREFIX" >&2
  exit 1
fi
