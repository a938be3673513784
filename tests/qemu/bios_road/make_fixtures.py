#!/usr/bin/env python3
"""Writes the BIOS road's fixtures: an initrd of odd size and a 1 MiB disk
whose first sector carries MBR signature 0x12345678 and the boot signature."""
import os
import sys

initrd, disk = sys.argv[1], sys.argv[2]
with open(initrd, "wb") as f:
    f.write(os.urandom(70001))
d = bytearray(1 << 20)
d[0x1B8:0x1BC] = (0x12345678).to_bytes(4, "little")
d[510:512] = b"\x55\xaa"
with open(disk, "wb") as f:
    f.write(d)
