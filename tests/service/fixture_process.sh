#!/bin/sh
# Test process component: runs until the file named by VL_FIXTURE_GO exists
# (or for a fraction of a second when it is unset), appending "start NAME" and
# "end NAME" lines to VL_FIXTURE_TRACE when set. Writes no result.
name=$(basename "$0")
[ -n "$VL_FIXTURE_TRACE" ] && echo "start $name $$" >> "$VL_FIXTURE_TRACE"
if [ -n "$VL_FIXTURE_GO" ]; then
  while [ ! -e "$VL_FIXTURE_GO" ]; do sleep 0.02; done
else
  sleep 0.3
fi
[ -n "$VL_FIXTURE_TRACE" ] && echo "end $name $$" >> "$VL_FIXTURE_TRACE"
exit 0
