#!/usr/bin/env bash
# The whole test suite: dependencies, the sources' formatting, a fresh
# configure, the build (which also checks the image's objects and verifies
# the image), then every test in parallel.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
jobs=${JOBS:-$(nproc)}

"$top/scripts/deps.sh"
"$top/scripts/check_format.sh"
cmake -S "$top" -B "$build" -G Ninja -DBOOT_DEPS_DIR="$build/deps" >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 "$@"
