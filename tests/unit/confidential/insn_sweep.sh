#!/bin/sh
# The full differential sweep of the instruction decoder against Capstone and
# GNU libopcodes: builds the sweep program and prints the count of
# differences by class. Fails when a difference has no known class.
#   tests/unit/confidential/insn_sweep.sh [build directory] [insn_sweep options]
set -e
build=${1:-build}
[ $# -gt 0 ] && shift
cmake --build "$build" --target insn_sweep
exec "$build/tests/unit/confidential/insn_sweep" "$@"
