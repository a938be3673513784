#!/usr/bin/env bash
# Builds bootimage (with the sample kernel, or KERNEL=path/to/kernel.elf) and
# boots it under QEMU, printing what reaches the serial port: with the sample
# kernel, its report of what it was handed.
#
#   scripts/boot.sh [ROAD...] [-- KERNEL COMMAND LINE]
#
# Roads: bios (SeaBIOS loads the image and runs its setup program), uefi
# (64-bit OVMF starts the image as a UEFI application, the command line as
# its load options), uefi32 (32-bit OVMF, whose own loader for -kernel
# enters the image's 32-bit handover: the stub runs in mixed mode), entry32
# and entry64 (the multiboot test loader enters the 32-bit or 64-bit entry).
# Default: all five. Environment: BUILD_DIR, KERNEL, QEMU_MEM (256M),
# QEMU_CPU (qemu64), BOOT_TIMEOUT (seconds per boot, 60), OVMF_CODE and
# OVMF_VARS (Debian's 4 MiB 64-bit build), OVMF32_CODE and OVMF32_VARS (its
# 32-bit Secure Boot build), INITRD (a file every road passes as the initrd:
# -initrd, or the loader's second module).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
mem=${QEMU_MEM:-256M}
cpu=${QEMU_CPU:-qemu64}
limit=${BOOT_TIMEOUT:-60}
ovmf_code=${OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.fd}
ovmf_vars=${OVMF_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}
ovmf32_code=${OVMF32_CODE:-/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd}
ovmf32_vars=${OVMF32_VARS:-/usr/share/OVMF/OVMF32_VARS_4M.fd}
initrd=${INITRD:-}
if [ -n "${KERNEL:-}" ] && [ ! -f "$KERNEL" ]; then
  echo "$0: KERNEL=$KERNEL is not a file" >&2
  exit 2
fi
if [ -n "$initrd" ] && [ ! -f "$initrd" ]; then
  echo "$0: INITRD=$initrd is not a file" >&2
  exit 2
fi

roads=()
cmdline=""
while [ $# -gt 0 ]; do
  case "$1" in
    --) shift; cmdline="$*"; break ;;
    bios|uefi|uefi32|entry32|entry64) roads+=("$1") ;;
    *) echo "usage: $0 [bios|uefi|uefi32|entry32|entry64]... [-- kernel command line]" >&2; exit 2 ;;
  esac
  shift
done
[ ${#roads[@]} -gt 0 ] || roads=(bios uefi uefi32 entry32 entry64)

"$top/scripts/deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DBOOT_DEPS_DIR="$build/deps" -DKERNEL="${KERNEL:-}" >/dev/null
cmake --build "$build" --target bootimage_image multiboot_loader

image="$build/bootimage"
loader="$build/tests/loaders/multiboot_loader.elf"
qemu=(qemu-system-x86_64 -accel tcg -nodefaults -display none -no-reboot -m "$mem" -cpu "$cpu"
      -serial stdio -device isa-debug-exit,iobase=0xf4,iosize=4)
status=0
for road in "${roads[@]}"; do
  echo "=== $road: $image ${cmdline:+($cmdline)}"
  set +e
  case "$road" in
    bios)
      timeout "$limit" "${qemu[@]}" -kernel "$image" -append "$cmdline" ${initrd:+-initrd "$initrd"} ;;
    uefi|uefi32)
      # Every boot gets a fresh copy of the variable store. The 32-bit
      # build is the Secure Boot one, which wants SMM and a secure flash.
      if [ "$road" = uefi ]; then
        code=$ovmf_code; vars=$(mktemp); cp "$ovmf_vars" "$vars"; machine=()
      else
        code=$ovmf32_code; vars=$(mktemp); cp "$ovmf32_vars" "$vars"
        machine=(-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on)
      fi
      timeout "$limit" "${qemu[@]}" "${machine[@]}" -drive "if=pflash,format=raw,readonly=on,file=$code" \
        -drive "if=pflash,format=raw,file=$vars" -net none -kernel "$image" -append "$cmdline" \
        ${initrd:+-initrd "$initrd"}
      rc=$?
      rm -f "$vars"
      (exit $rc) ;;
    entry32|entry64)
      # QEMU splits module strings at commas; a doubled comma is a comma.
      timeout "$limit" "${qemu[@]}" -kernel "$loader" -append "entry=${road#entry}" \
        -initrd "$image ${cmdline//,/,,}${initrd:+,${initrd//,/,,}}" ;;
  esac
  rc=$?
  set -e
  # isa-debug-exit: 33 is the sample kernel's pass, 35 its fail.
  case $rc in
    33) echo "=== $road: kernel reported pass" ;;
    35) echo "=== $road: kernel reported FAIL"; status=1 ;;
    124) echo "=== $road: no exit within ${limit}s (a kernel of your own may simply keep running)" ;;
    *) echo "=== $road: QEMU ended with status $rc"; status=1 ;;
  esac
done
exit $status
