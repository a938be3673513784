#!/usr/bin/env bash
# A configure that lacks a dependency of the build or of its tests must fail
# and say what is missing and how to get it, never carry on without it.
# Usage: configure_test.sh <source dir> <deps dir of the working build>
set -uo pipefail
src=$1
deps=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/empty"

# name | extra configure arguments | text the error must hold
cases=(
  "zstd sources|-DBOOT_DEPS_DIR=$work/empty|zstd 1.5.7 sources not found in $work/empty/zstd/lib: run"
  "OVMF firmware|-DBOOT_OVMF_CODE=$work/empty/OVMF_CODE_4M.fd|Required file $work/empty/OVMF_CODE_4M.fd not found: install the Debian package ovmf"
  "QEMU|-DQEMU_X86=$work/empty/qemu-system-x86_64|Required program qemu-system-x86_64 not found: install the Debian package qemu-system-x86"
  "Capstone|-DBOOT_CAPSTONE_LIB=$work/empty/libcapstone.so|Required library capstone (header capstone/capstone.h) not found: install the Debian package libcapstone-dev"
)
failures=0
for c in "${cases[@]}"; do
  IFS='|' read -r name arg want <<<"$c"
  rm -rf "$work/build"
  args=(-DBOOT_DEPS_DIR="$deps")
  cmake -S "$src" -B "$work/build" -G Ninja "${args[@]}" "$arg" >"$work/out" 2>&1
  rc=$?
  # CMake wraps long messages: compare with the white space folded.
  if [ $rc -ne 0 ] && tr -s ' \n' '  ' <"$work/out" | grep -qF "$want"; then
    echo "ok   $name"
  else
    echo "FAIL $name (exit $rc):"; cat "$work/out"
    failures=$((failures + 1))
  fi
done
exit $failures
