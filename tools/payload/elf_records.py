"""The ELF64 records the build's Python tools read and patch, each defined
once, in the published layout (little-endian): field names with their struct
formats, in file order. Offsets and sizes follow from them."""
import struct


class Record:
    def __init__(self, fields):
        self.fields = fields
        self.format = "<" + "".join(f for _, f in fields)
        self.size = struct.calcsize(self.format)
        self.offsets = {}
        self.formats = {}
        at = 0
        for name, f in fields:
            self.offsets[name] = at
            self.formats[name] = "<" + f
            at += struct.calcsize("<" + f)

    def read(self, data, at=0):
        """The record at offset at of data, as a dict of its fields."""
        values = struct.unpack_from(self.format, data, at)
        return dict(zip((n for n, _ in self.fields), values))

    def offset(self, field):
        return self.offsets[field]

    def get(self, data, at, field):
        return struct.unpack_from(self.formats[field], data, at + self.offsets[field])[0]

    def put(self, data, at, field, value):
        struct.pack_into(self.formats[field], data, at + self.offsets[field], value)


EHDR = Record([("e_ident", "16s"), ("e_type", "H"), ("e_machine", "H"), ("e_version", "I"),
               ("e_entry", "Q"), ("e_phoff", "Q"), ("e_shoff", "Q"), ("e_flags", "I"),
               ("e_ehsize", "H"), ("e_phentsize", "H"), ("e_phnum", "H"), ("e_shentsize", "H"),
               ("e_shnum", "H"), ("e_shstrndx", "H")])
PHDR = Record([("p_type", "I"), ("p_flags", "I"), ("p_offset", "Q"), ("p_vaddr", "Q"),
               ("p_paddr", "Q"), ("p_filesz", "Q"), ("p_memsz", "Q"), ("p_align", "Q")])
SHDR = Record([("sh_name", "I"), ("sh_type", "I"), ("sh_flags", "Q"), ("sh_addr", "Q"),
               ("sh_offset", "Q"), ("sh_size", "Q"), ("sh_link", "I"), ("sh_info", "I"),
               ("sh_addralign", "Q"), ("sh_entsize", "Q")])
SYM = Record([("st_name", "I"), ("st_info", "B"), ("st_other", "B"), ("st_shndx", "H"),
              ("st_value", "Q"), ("st_size", "Q")])
RELA = Record([("r_offset", "Q"), ("r_info", "Q"), ("r_addend", "q")])

# e_ident bytes read by the tools.
EI_CLASS, EI_DATA = 4, 5
assert (EHDR.size, PHDR.size, SHDR.size, SYM.size, RELA.size) == (64, 56, 64, 24, 24)
assert EHDR.offset("e_entry") == 0x18 and EHDR.offset("e_phnum") == 0x38
assert PHDR.offset("p_paddr") == 0x18 and PHDR.offset("p_align") == 0x30
