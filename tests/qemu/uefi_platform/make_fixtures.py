#!/usr/bin/env python3
"""The files the platform boots hand to the firmware: two initrd files of
known bytes and a PCI option ROM.

The ROM is QEMU's own e1000 option ROM (iPXE, a legacy and an EFI image,
which the firmware's PCI bus driver accepts) with a marker written into its
legacy image's padding, so that the node the kernel sees can only have come
from this file."""
import random
import sys


def main():
    out_dir, base_rom = sys.argv[1], sys.argv[2]
    rnd = random.Random(13)
    for name, size in (("initrd_a.img", 70000), ("initrd_b.img", 5000)):
        with open("%s/%s" % (out_dir, name), "wb") as f:
            f.write(bytes(rnd.getrandbits(8) for _ in range(size)))
    rom = bytearray(open(base_rom, "rb").read())
    if rom[:2] != b"\x55\xaa":
        sys.exit("%s is no option ROM" % base_rom)
    # The last 32 bytes of the first (legacy) image: never run under UEFI.
    pcir = int.from_bytes(rom[0x18:0x1a], "little")
    first = int.from_bytes(rom[pcir + 0x10:pcir + 0x12], "little") * 512
    rom[first - 32:first] = b"bootimage platform test ROM\0\0\0\0\0"
    with open("%s/option_rom.bin" % out_dir, "wb") as f:
        f.write(rom)


if __name__ == "__main__":
    main()
