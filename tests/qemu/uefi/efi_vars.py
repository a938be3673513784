#!/usr/bin/env python3
"""Writes UEFI variables into a copy of an OVMF variable-store file (a
firmware volume holding one authenticated variable store), so that a boot
finds them: a Boot#### option, BootOrder, BootNext.

The store format is the firmware's own: the volume header names the store's
start (HeaderLength); the store header is {GUID, u32 size, u8 format 0x5a,
u8 state 0xfe, 6 reserved bytes}; then 4-byte aligned variables, each an
authenticated header {u16 0x55aa, u8 state, u8 0, u32 attributes,
u64 monotonic count, 16-byte time, u32 key index, u32 name bytes, u32 data
bytes, vendor GUID} followed by the UTF-16 name with its NUL and the data.
Erased space reads 0xff."""
import argparse
import struct
import sys
import uuid

AUTH_STORE_GUID = uuid.UUID("aaf32c78-947b-439a-a180-2e144ec37792")
GLOBAL_VARIABLE = uuid.UUID("8be4df61-93ca-11d2-aa0d-00e098032b8c")
START_ID = 0x55AA
VAR_ADDED = 0x3F
HEADER = struct.Struct("<HBBIQ16sIII16s")
NV_BS_RT = 0x7
LOAD_OPTION_ACTIVE = 0x1


class StoreError(Exception):
    pass


def store_bounds(fd):
    if fd[40:44] != b"_FVH":
        raise StoreError("not a firmware volume")
    hl = struct.unpack_from("<H", fd, 48)[0]
    if uuid.UUID(bytes_le=bytes(fd[hl:hl + 16])) != AUTH_STORE_GUID:
        raise StoreError("no authenticated variable store after the volume header")
    size, fmt, state = struct.unpack_from("<IBB", fd, hl + 16)
    if fmt != 0x5A or state != 0xFE or hl + size > len(fd):
        raise StoreError("variable store not formatted and healthy")
    return hl + 28, hl + size


def variables(fd):
    """(offset, state, name, guid, data) of every variable header in the store."""
    pos, end = store_bounds(fd)
    out = []
    while pos + HEADER.size <= end:
        sid, state, _, attrs, _, _, _, nsize, dsize, guid = HEADER.unpack_from(fd, pos)
        if sid != START_ID:
            break
        name = bytes(fd[pos + HEADER.size:pos + HEADER.size + nsize]).decode("utf-16-le").rstrip("\0")
        data = bytes(fd[pos + HEADER.size + nsize:pos + HEADER.size + nsize + dsize])
        out.append((pos, state, name, uuid.UUID(bytes_le=guid), data))
        pos = (pos + HEADER.size + nsize + dsize + 3) & ~3
    return out, pos, end


def set_variable(fd, name, guid, data, attrs=NV_BS_RT):
    """Marks an existing copy deleted and appends the new one."""
    found, free, end = variables(fd)
    for pos, state, n, g, _ in found:
        if n == name and g == guid and state == VAR_ADDED:
            fd[pos + 2] = state & 0xFD  # VAR_DELETED
    raw_name = (name + "\0").encode("utf-16-le")
    rec = HEADER.pack(START_ID, VAR_ADDED, 0, attrs, 0, bytes(16), 0, len(raw_name), len(data),
                      guid.bytes_le) + raw_name + data
    if free + len(rec) > end or any(b != 0xFF for b in fd[free:free + len(rec)]):
        raise StoreError("no erased room for %s" % name)
    fd[free:free + len(rec)] = rec


def file_path_node(path):
    text = (path + "\0").encode("utf-16-le")
    return struct.pack("<BBH", 4, 4, 4 + len(text)) + text


END_NODE = struct.pack("<BBH", 0x7F, 0xFF, 4)


def load_option(description, path, optional):
    """EFI_LOAD_OPTION with a short-form (file-path only) device path, which
    the boot manager expands over the file systems it finds."""
    dp = file_path_node(path) + END_NODE
    return (struct.pack("<IH", LOAD_OPTION_ACTIVE, len(dp)) + (description + "\0").encode("utf-16-le") +
            dp + optional)


def add_boot_option(fd, number, description, path, cmdline):
    """Boot#### with the command line as UTF-16 optional data, first in
    BootOrder and named by BootNext."""
    optional = cmdline.encode("utf-16-le") + b"\0\0" if cmdline else b""
    set_variable(fd, "Boot%04X" % number, GLOBAL_VARIABLE, load_option(description, path, optional))
    set_variable(fd, "BootOrder", GLOBAL_VARIABLE, struct.pack("<H", number))
    set_variable(fd, "BootNext", GLOBAL_VARIABLE, struct.pack("<H", number))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vars")
    ap.add_argument("--boot-option", type=lambda s: int(s, 16), default=1)
    ap.add_argument("--path", default="\\EFI\\BOOT\\BOOTX64.EFI")
    ap.add_argument("--cmdline", default="")
    ap.add_argument("--list", action="store_true")
    a = ap.parse_args()
    fd = bytearray(open(a.vars, "rb").read())
    if a.list:
        for pos, state, name, guid, data in variables(fd)[0]:
            print("%#x %#x %s %s %s" % (pos, state, name, guid, data.hex()))
        return 0
    add_boot_option(fd, a.boot_option, "bootimage", a.path, a.cmdline)
    open(a.vars, "wb").write(fd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
