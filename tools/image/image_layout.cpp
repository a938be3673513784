/*
 * Joins the linked real-mode and protected-mode ELF parts into one boot image and checks such an
 * image field by field. Link addresses double as file offsets, because the real-mode part starts
 * at 0 and the protected-mode part is linked at the real-mode size. image_build gathers symbols
 * and constants into pm_facts, copies both parts into a zeroed buffer, patches header fields over
 * the copy and passes the result to image_verify. That works its numbers out again from the
 * image's bytes and, given the ELF, compares them with freshly collected facts. Both share
 * init_bytes_rule and ext_mode_flags_for, so a change there moves written and expected values
 * together.
 */
#include "tools/image/image_layout.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <pwd.h>
#include <unistd.h>

#include "image/boot_format.h"

namespace {

// A value that does not fit inside d reads as 0, so image_verify can follow offsets found in the
// image itself. The caller cannot tell that 0 from a stored one.
uint16_t rd16(const std::vector<uint8_t> &d, uint64_t o)
{
    return o + 2 <= d.size() ? (uint16_t)(d[o] | d[o + 1] << 8) : 0;
}
uint32_t rd32(const std::vector<uint8_t> &d, uint64_t o)
{
    return o + 4 <= d.size() ? (uint32_t)rd16(d, o) | (uint32_t)rd16(d, o + 2) << 16 : 0;
}
// The two halves are bounds-checked separately, so a value cut off by the end of d keeps its low
// half and gets a zero high half.
uint64_t rd64(const std::vector<uint8_t> &d, uint64_t o)
{
    return (uint64_t)rd32(d, o) | (uint64_t)rd32(d, o + 4) << 32;
}
// The writers have no bounds check, unlike the readers: the buffer must already have its final
// size, which image_build gives it before the first write.
void wr16(std::vector<uint8_t> &d, uint64_t o, uint16_t v)
{
    d[o] = (uint8_t)v;
    d[o + 1] = (uint8_t)(v >> 8);
}
void wr32(std::vector<uint8_t> &d, uint64_t o, uint32_t v)
{
    wr16(d, o, (uint16_t)v);
    wr16(d, o + 2, (uint16_t)(v >> 16));
}

// Works by division, so a may be any non-zero number and not just a power of two. align_up(0x1234,
// 0x200) is 0x1433 / 0x200 * 0x200 = 0x1400.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// File offset of a boot_header field, which is also its offset in the real-mode part because that
// part is copied to offset 0.
#define HDR(field) (BOOT_HEADER_OFFSET + offsetof(boot_header, field))

struct section_row {
    const char *name;
    uint32_t flags;
};
// The order is that of the section table in the file, and the rows tables in image_build and
// image_verify use the same index. Names and flags are only checked against this table; the bytes
// themselves come from the real-mode part.
constexpr section_row PE_SECTIONS[4] = {
    {".setup", 0x42000040}, {".compat", 0x42000040}, {".text", 0x60000020}, {".data", 0xc0000040}};

// What the image's protected-mode part gives the layout.
struct pm_facts {
    // These are link addresses, not offsets into the protected-mode part; subtract start wherever
    // a header field counts from that part's beginning.
    uint64_t start, data, edata, end, copy_end, bss, ebss, pool, spare;
    uint64_t payload, payload_end, image_info, pe_entry, ia32_entry;
    uint64_t handover32 = 0, handover64 = 0;
    bool has_handover = false, has_mixed_mode = false, has_stub = false;
    // Values read from the part's contents, whereas the fields above hold the addresses of
    // symbols.
    uint32_t payload_length_word, unpacked_length_word, kernel_mem_bytes, kernel_reloc_bound;
    std::string banner;
};

// The symbol gives the address of the constant, and the value is the four bytes stored there. A
// missing symbol and a symbol without contents in the file end in the same error, and *out is then
// left as it was.
bool read_u32_symbol(const elf_file &pm, const char *name, uint32_t *out, std::vector<std::string> *errors)
{
    auto a = pm.symbol(name);
    std::vector<uint8_t> b;
    if (a)
        b = pm.read(*a, 4);
    if (b.size() != 4) {
        errors->push_back(std::string("protected-mode part: no build constant ") + name);
        return false;
    }
    *out = rd32(b, 0);
    return true;
}

// Carries on after a missing symbol, so one run reports everything that is absent. The result
// depends only on errors added by this call, since the caller's list may already hold others.
bool pm_collect(const elf_file &pm, pm_facts *f, std::vector<std::string> *errors)
{
    size_t before = errors->size();
    auto need = [&](const char *name, uint64_t *out) {
        auto v = pm.symbol(name);
        if (!v)
            errors->push_back(std::string("protected-mode part: no symbol ") + name);
        *out = v.value_or(0);
    };
    need("_head", &f->start);
    need("_data", &f->data);
    need("_edata", &f->edata);
    need("_end", &f->end);
    need("_copy_end", &f->copy_end);
    need("_bss", &f->bss);
    need("_ebss", &f->ebss);
    need("pgtable_area", &f->pool);
    need("spare_top_page", &f->spare);
    need("compressed_payload", &f->payload);
    need("compressed_payload_end", &f->payload_end);
    need("image_info", &f->image_info);
    need("pe_image_entry", &f->pe_entry);
    need("pe_image_entry_32", &f->ia32_entry);
    // The handover entries come as a pair, the 64-bit one 0x200 after the
    // 32-bit one that handover_entry_ofs names.
    auto h32 = pm.symbol("handover_entry_32"), h64 = pm.symbol("handover_entry_64");
    // Having neither entry is allowed and leaves has_handover false; having just one is an error,
    // because the header stores a single offset for both.
    if (h32 && h64) {
        f->handover32 = *h32;
        f->handover64 = *h64;
        f->has_handover = true;
    } else if (h32 || h64) {
        errors->push_back("protected-mode part: only one of the two handover entries");
    }
    // The 32-bit entries can run the stub only through the switch to long mode.
    f->has_mixed_mode = pm.symbol("enter_long_mode_from_32").has_value();
    f->has_stub = pm.symbol("efi_stub_entry").has_value();
    read_u32_symbol(pm, "payload_length_word", &f->payload_length_word, errors);
    read_u32_symbol(pm, "unpacked_length_word", &f->unpacked_length_word, errors);
    read_u32_symbol(pm, "kernel_mem_bytes", &f->kernel_mem_bytes, errors);
    read_u32_symbol(pm, "kernel_reloc_bound", &f->kernel_reloc_bound, errors);
    auto b = pm.symbol("boot_build_banner");
    if (!b) {
        errors->push_back("protected-mode part: no symbol boot_build_banner");
    } else {
        // The whole slot has to be readable, or read gives nothing and the banner stays empty. The
        // next steps take all 81 bytes and then cut the text at its first zero byte.
        std::vector<uint8_t> t = pm.read(*b, BANNER_SLOT_BYTES);
        f->banner.assign(t.begin(), t.end());
        f->banner = f->banner.c_str();
    }
    return errors->size() == before;
}

// The first four flags are set for every image. EMF_HANDOVER32 asks for all that EMF_HANDOVER64
// does plus the mixed-mode switch, so it cannot appear alone; image_verify relies on that when it
// ties both flags to one offset.
uint16_t ext_mode_flags_for(const pm_facts &f)
{
    uint16_t flags = EMF_ENTRY64 | EMF_ABOVE_4G | EMF_LA57 | EMF_LA57_ON;
    if (f.has_handover && f.has_stub)
        flags |= EMF_HANDOVER64;
    if (f.has_handover && f.has_stub && f.has_mixed_mode)
        flags |= EMF_HANDOVER32;
    if (f.has_stub)
        flags |= EMF_EFI_KEXEC;
    return flags;
}

}  // namespace

// Takes the largest of three lower bounds. With pm_mem_bytes 0x500000, unpacked 0x1000000, payload
// 0x400000, kernel memory 0x1800000 and kernel file 0x1000000, the extraction offset is 0x1000000
// + 0x10000 + 0x20000 - 0x400000 = 0xc30000. The bounds are then 0x1130000, 0x1800000 and
// 0x1500000, so the kernel's memory decides and the result is 0x1800000.
uint32_t init_bytes_rule(uint64_t pm_mem_bytes, uint32_t unpacked_bytes, uint32_t payload_bytes,
                         uint32_t kernel_mem_bytes, uint32_t kernel_file_bytes)
{
    // Signed 64-bit arithmetic, because a payload larger than its unpacked form plus the margin
    // makes the difference negative; that counts as no offset.
    int64_t extract = (int64_t)unpacked_bytes + unpacked_bytes / 256 + 0x20000 - (int64_t)payload_bytes;
    if (extract < 0)
        extract = 0;
    uint64_t rule = pm_mem_bytes + align_up((uint64_t)extract, 4096);
    uint64_t covers_kernel = align_up(kernel_mem_bytes, 4096);
    uint64_t writes_below_copy = pm_mem_bytes + align_up(kernel_file_bytes, 4096);
    return (uint32_t)std::max({rule, covers_kernel, writes_below_copy});
}

// The text holds the current time, so two calls in different seconds differ. The caller has to
// make it once and use the same string for boot_build_banner and for image_build, which refuses a
// banner that is not equal.
std::string image_banner_text(const std::string &release)
{
    char host[256] = "localhost";
    // The array's other bytes are zero and the last one is kept out of the call, so the name stays
    // terminated even if a long one is cut without a terminator.
    gethostname(host, sizeof host - 1);
    const char *user = getenv("USER");
    if (!user) {
        const passwd *pw = getpwuid(getuid());
        user = pw ? pw->pw_name : "builder";
    }
    char date[64];
    time_t now = time(nullptr);
    strftime(date, sizeof date, "%a %b %e %H:%M:%S UTC %Y", gmtime(&now));
    std::string text = release + " (" + user + "@" + host + ") #1 SMP " + date;
    // A text over 80 characters first gives up user and host, and is cut only if it is still too
    // long. In the C locale the date takes 28 characters and \" #1 SMP \" 8, so a release name
    // above 44 characters loses the end of the date.
    if (text.size() > BANNER_SLOT_BYTES - 1)
        text = release + " #1 SMP " + date;
    return text.substr(0, BANNER_SLOT_BYTES - 1);
}

// Errors are appended, never cleared. If collecting, the real-mode size or the banner fails,
// *image is untouched; after a later failure it holds a partly or fully built image, so use it
// only when the result is true.
bool image_build(const elf_file &rm, const elf_file &pm, const std::string &banner,
                 std::vector<uint8_t> *image, std::vector<std::string> *errors)
{
    pm_facts f{};
    if (!pm_collect(pm, &f, errors))
        return false;
    auto rm_end = rm.symbol("realmode_end");
    // The equality is what lets protected-mode link addresses be used as file offsets below. Whole
    // sectors are needed because the header records the real-mode size as a sector count.
    if (!rm_end || *rm_end % SECTOR_BYTES || *rm_end != f.start) {
        errors->push_back("real-mode part must end where the protected-mode part starts, on a sector");
        return false;
    }
    uint32_t rm_size = (uint32_t)*rm_end;
    if (banner.size() >= BANNER_SLOT_BYTES || banner != f.banner) {
        errors->push_back("the banner must fit its slot and equal boot_build_banner");
        return false;
    }
    // The file ends at _edata rounded up to the file alignment; zeroed data and the later areas
    // exist in memory only. With _data at 0x98000 and _edata at 0x9a345, the 0x2345 bytes become
    // 0x2400 and the file is 0x9a400 long.
    uint64_t file_size = f.data + align_up(f.edata - f.data, pe::FILE_ALIGNMENT);
    std::vector<uint8_t> &img = *image;
    // Gaps between sections and the padding after _edata keep this zero. image_verify reads the
    // ELF with gaps as zeros and expects the same bytes here.
    img.assign(file_size, 0);
    std::vector<uint8_t> r = rm.read(0, rm_size, true);
    if (r.empty()) {
        errors->push_back("real-mode part: cannot read it");
        return false;
    }
    // Has to come before all the header writes below, as it would overwrite them.
    std::memcpy(img.data(), r.data(), rm_size);
    for (const elf_section &s : pm.sections) {
        // Sections without file contents take no room in the image, and sections that are not
        // allocated have no place in memory.
        if (!(s.flags & elf64::SHF_ALLOC) || s.type == elf64::SHT_NOBITS || s.size == 0)
            continue;
        // The limit is _edata and not the end of the file, so the alignment padding stays zero.
        if (s.addr < f.start || s.addr + s.size > f.edata) {
            errors->push_back("protected-mode section " + s.name + " lies outside [start, _edata)");
            return false;
        }
        std::memcpy(img.data() + s.addr, pm.data.data() + s.offset, s.size);
    }

    // PE/COFF
    uint32_t text_bytes = (uint32_t)(f.data - rm_size);
    // Reaches to _end, past the file's last byte: a PE loader supplies zeros for the part of .data
    // beyond its raw size, which gives the zeroed data, the pool and the spare page their memory.
    uint32_t data_vsize = (uint32_t)(f.end - f.data);
    wr32(img, pe::SIZE_OF_CODE, text_bytes);
    wr32(img, pe::SIZE_OF_INIT_DATA, data_vsize);
    wr32(img, pe::ENTRY_POINT, (uint32_t)f.pe_entry);
    wr32(img, pe::BASE_OF_CODE, rm_size);
    wr32(img, pe::SIZE_OF_IMAGE, (uint32_t)f.end);
    // Columns are virtual size, virtual address, raw size and raw pointer. Memory and file agree
    // in the first three rows; only .data is larger in memory. With a real-mode size of 0x5000,
    // .setup is 0x3000 bytes at 0x1000 and .compat 0x1000 bytes at 0x4000.
    const uint32_t rows[4][4] = {
        {COMPAT_OFFSET - pe::HEADERS_BYTES, pe::HEADERS_BYTES, COMPAT_OFFSET - pe::HEADERS_BYTES,
         pe::HEADERS_BYTES},
        {rm_size - COMPAT_OFFSET, COMPAT_OFFSET, rm_size - COMPAT_OFFSET, COMPAT_OFFSET},
        {text_bytes, rm_size, text_bytes, rm_size},
        {data_vsize, (uint32_t)f.data, (uint32_t)(file_size - f.data), (uint32_t)f.data},
    };
    for (int i = 0; i < 4; i++) {
        uint32_t s = pe::SECTIONS + i * pe::SECTION_BYTES;
        wr32(img, s + pe::S_VSIZE, rows[i][0]);
        wr32(img, s + pe::S_VADDR, rows[i][1]);
        wr32(img, s + pe::S_RAWSIZE, rows[i][2]);
        wr32(img, s + pe::S_RAWPTR, rows[i][3]);
    }

    // boot_header
    img[HDR(setup_sector_count)] = (uint8_t)(rm_size / SECTOR_BYTES - 1);
    // Counts the protected-mode part in units of 16 bytes. The division drops a remainder
    // silently; image_verify tests that there is none.
    wr32(img, HDR(image_paras), (uint32_t)((file_size - rm_size) / 16));
    wr16(img, HDR(ext_mode_flags), ext_mode_flags_for(f));
    wr32(img, HDR(payload_start), (uint32_t)(f.payload - f.start));
    wr32(img, HDR(payload_bytes), f.payload_length_word);
    wr32(img, HDR(init_bytes),
         init_bytes_rule(f.end - f.start, f.unpacked_length_word, f.payload_length_word, f.kernel_mem_bytes,
                         f.kernel_reloc_bound));
    // Names the 32-bit entry even if only the 64-bit one may be used, as the latter is found 0x200
    // further on. Zero stands for no handover entry.
    wr32(img, HDR(handover_entry_ofs),
         (ext_mode_flags_for(f) & EMF_HANDOVER64) ? (uint32_t)(f.handover32 - f.start) : 0);
    wr32(img, HDR(image_info_ofs), (uint32_t)(f.image_info - f.start));

    wr32(img, COMPAT_OFFSET + offsetof(compat_entry, compat_entry_addr), (uint32_t)f.ia32_entry);
    // The extra byte is the terminator. The length check above leaves room for it, as 80
    // characters and the zero fill the 81-byte slot exactly.
    std::memcpy(img.data() + BANNER_OFFSET, banner.c_str(), banner.size() + 1);

    // A broken relation makes the build fail although the image is complete; the list tells which
    // relations to look at.
    std::vector<std::string> broken = image_verify(img, &pm);
    errors->insert(errors->end(), broken.begin(), broken.end());
    return broken.empty();
}

// Collects broken relations instead of stopping at the first. It returns early only where going on
// would index past the file or compare against facts that could not be collected.
std::vector<std::string> image_verify(const std::vector<uint8_t> &img, const elf_file *pm)
{
    std::vector<std::string> bad;
    auto expect = [&](bool ok, const std::string &what) {
        if (!ok)
            bad.push_back(what);
    };
    // The comparison is made in 64 bits, so a wanted value too large for the field's width is
    // reported and not truncated into a match. A width of 1 indexes the image directly and needs
    // an offset inside it; the other widths read as 0 past the end.
    auto field = [&](uint32_t off, uint64_t want, int width, const char *what) {
        uint64_t got = width == 1   ? img[off]
                       : width == 2 ? rd16(img, off)
                       : width == 4 ? rd32(img, off)
                                    : rd64(img, off);
        if (got != want) {
            char buf[160];
            snprintf(buf, sizeof buf, "%s at 0x%x is 0x%llx, must be 0x%llx", what, off,
                     (unsigned long long)got, (unsigned long long)want);
            bad.push_back(buf);
        }
    };
    // A minimum of 0x5000 bytes puts every fixed record inside the file, the last being the setup
    // signature at 0x4678. The unchecked accesses below depend on this return.
    if (img.size() < COMPAT_OFFSET + 0x1000) {
        bad.push_back("file too short for the real-mode part");
        return bad;
    }

    // The first sector.
    field(0, 0x5a4d, 2, "MZ magic");
    // The four bytes at 0x38 are left out because they hold the image kind magic, checked next.
    // One message is enough, so the loop stops at the first stray byte.
    for (uint32_t o = 2; o < 0x3c; o++)
        if ((o < IMAGE_KIND_MAGIC_OFFSET || o >= IMAGE_KIND_MAGIC_OFFSET + 4) && img[o] != 0) {
            bad.push_back("DOS header byte not zero");
            break;
        }
    field(IMAGE_KIND_MAGIC_OFFSET, IMAGE_KIND_MAGIC, 4, "image kind magic");
    field(0x3c, pe::HEADER, 4, "PE header offset");
    field(pe::HEADER, 0x00004550, 4, "PE signature");
    field(pe::MACHINE, 0x8664, 2, "Machine");
    field(pe::SECTION_COUNT, 4, 2, "NumberOfSections");
    field(pe::TIMESTAMP, 0, 4, "TimeDateStamp");
    field(pe::SYMTAB, 0, 4, "PointerToSymbolTable");
    field(pe::SYMBOL_COUNT, 1, 4, "NumberOfSymbols");
    // The wanted size is 0xf8 - 0x58 = 0xa0: 112 fixed bytes of a PE32+ optional header and six
    // directories of 8 bytes. Changing the directory count moves the section table and this value
    // with it.
    field(pe::OPT_SIZE, pe::SECTIONS - pe::OPT, 2, "SizeOfOptionalHeader");
    field(pe::CHARACTERISTICS, 0x0206, 2, "Characteristics");
    field(pe::MAGIC, 0x20b, 2, "PE32+ magic");
    field(pe::LINKER_VERSION, 0x1402, 2, "linker version");
    field(pe::SIZE_OF_UNINIT_DATA, 0, 4, "SizeOfUninitializedData");
    field(pe::IMAGE_BASE, 0, 8, "ImageBase");
    field(pe::SECTION_ALIGN, pe::SECTION_ALIGNMENT, 4, "SectionAlignment");
    field(pe::FILE_ALIGN, pe::FILE_ALIGNMENT, 4, "FileAlignment");
    field(pe::OS_VERSION, 0, 4, "operating-system version");
    field(pe::IMAGE_VERSION, 3, 4, "image version");
    field(pe::SUBSYS_VERSION, 0, 4, "subsystem version");
    field(pe::WIN32_VERSION, 0, 4, "Win32VersionValue");
    field(pe::SIZE_OF_HEADERS, pe::HEADERS_BYTES, 4, "SizeOfHeaders");
    field(pe::CHECKSUM, 0, 4, "CheckSum");
    field(pe::SUBSYSTEM, 10, 2, "Subsystem");
    field(pe::DLL_CHARACTERISTICS, 0x0100, 2, "DllCharacteristics");
    for (int i = 0; i < 4; i++)
        field(pe::STACK_HEAP + 8 * i, 0, 8, "stack and heap sizes");
    field(pe::LOADER_FLAGS, 0, 4, "LoaderFlags");
    field(pe::DIR_COUNT, 6, 4, "NumberOfRvaAndSizes");
    for (int i = 0; i < 6; i++)
        field(pe::DIRS + 8 * i, 0, 8, "data directory");
    // The fill starts right after the fourth section entry, at 0xf8 + 4 * 40 = 0x198.
    for (uint32_t o = FILL_START; o < BOOT_HEADER_OFFSET; o++)
        if (img[o] != 0xff) {
            bad.push_back("the fill before the boot header must be 0xff");
            break;
        }

    // The real-mode part: its size, the sections over it, the fixed records.
    uint32_t rm_size = (img[HDR(setup_sector_count)] + 1u) * SECTOR_BYTES;
    // The sector count leaves out the first sector, hence the 1 added above: a count of 39 gives
    // 40 * 512 = 0x5000. BaseOfCode records the same size separately, and the two have to agree.
    field(pe::BASE_OF_CODE, rm_size, 4, "BaseOfCode (the real-mode size)");
    expect(rm_size > SETUP_SIG_OFFSET && rm_size < img.size(), "setup_sector_count out of range");
    // If the real-mode size exceeded the file, the unsigned difference would wrap to a value no
    // 4-byte field can hold, so that case is reported here too.
    field(HDR(image_paras), (img.size() - rm_size) / 16, 4, "image_paras");
    expect((img.size() - rm_size) % 16 == 0 && rm_size < img.size(),
           "file size not real-mode size + image_paras x 16");
    field(HDR(root_readonly), 1, 2, "root_readonly");
    field(HDR(obsolete_1f8), 0, 2, "obsolete_1f8");
    field(HDR(video_mode_req), VIDEO_MODE_NORMAL, 2, "video_mode_req");
    field(HDR(root_device_code), 0, 2, "root_device_code");
    field(HDR(boot_sig), HEADER_BOOT_SIG, 2, "boot_sig");
    field(HDR(jump_insn), 0xeb, 1, "jump_insn opcode");
    // A short jump counts from the end of its two bytes. With the jump at 0x200 the byte would be
    // 0x26c - 0x202 = 0x6a.
    field(HDR(jump_insn) + 1, SETUP_ENTRY_OFFSET - (HDR(jump_insn) + 2), 1, "jump_insn target");
    field(HDR(header_magic), HEADER_MAGIC, 4, "header_magic");
    field(HDR(protocol_version), HEADER_PROTOCOL_VERSION, 2, "protocol_version");
    field(HDR(realmode_hook), 0, 4, "realmode_hook");
    field(HDR(legacy_load_seg), 0x1000, 2, "legacy_load_seg");
    // The stored offset leaves out the first 0x200 bytes, so 0x4500 is recorded as 0x4300.
    field(HDR(version_str_ofs), BANNER_OFFSET - 0x200, 2, "version_str_ofs");
    field(HDR(loader_id), 0, 1, "loader_id");
    field(HDR(load_mode_flags), LMF_HIGH_LOAD, 1, "load_mode_flags");
    field(HDR(setup_move_bytes), 0x8000, 2, "setup_move_bytes");
    field(HDR(pm_entry_addr), 0x100000, 4, "pm_entry_addr");
    field(HDR(initrd_addr), 0, 8, "initrd fields");
    field(HDR(legacy_bootsect_ptr), 0, 4, "legacy_bootsect_ptr");
    // The stored value has to leave 0x600 bytes below 64 KiB, so it is at most 0xfa00. As it may
    // not lie below the real-mode size either, that size is limited to 0xfa00, or 125 sectors.
    expect(rd16(img, HDR(setup_heap_end)) >= rm_size && rd16(img, HDR(setup_heap_end)) + 0x600u <= 0x10000,
           "setup_heap_end outside the setup segment above the real-mode part");
    field(HDR(loader_ver_ext), 0, 2, "loader_ver_ext, loader_id_ext");
    field(HDR(cmdline_addr), 0, 4, "cmdline_addr");
    field(HDR(initrd_addr_limit), 0x7fffffff, 4, "initrd_addr_limit");
    field(HDR(image_align), 0x200000, 4, "image_align");
    field(HDR(relocatable), 1, 1, "relocatable");
    // The base-2 logarithm of the same alignment as image_align: 1 << 21 is 0x200000. Change the
    // two together.
    field(HDR(min_align_log2), 21, 1, "min_align_log2");
    // Only two bits are tested here; the whole word can be compared only once the ELF shows which
    // entries exist.
    expect((rd16(img, HDR(ext_mode_flags)) & (EMF_ENTRY64 | EMF_MEM_ENCRYPT)) == EMF_ENTRY64,
           "ext_mode_flags must name the 64-bit entry and no run-time bit");
    field(HDR(cmdline_max), 0x7ff, 4, "cmdline_max");
    field(HDR(platform_kind), HEADER_PLATFORM_PC, 4, "platform_kind");
    field(HDR(platform_data), 0, 8, "platform_data");
    field(HDR(node_list_head), 0, 8, "node_list_head");
    field(HDR(preferred_load_addr), 0x1000000, 8, "preferred_load_addr");

    field(COMPAT_OFFSET, COMPAT_KIND_ENTRY, 1, "compat_kind");
    field(COMPAT_OFFSET + 1, sizeof(compat_entry), 1, "compat_len");
    field(COMPAT_OFFSET + 2, COMPAT_MACHINE_I386, 2, "compat_machine");
    field(COMPAT_OFFSET + sizeof(compat_entry), COMPAT_KIND_END, 1, "end of the .compat list");
    const char *banner = (const char *)img.data() + BANNER_OFFSET;
    // A result equal to the slot size means that no terminator was found, so valid lengths are 1
    // to 80.
    size_t banner_len = strnlen(banner, BANNER_SLOT_BYTES);
    expect(banner_len > 0 && banner_len < BANNER_SLOT_BYTES, "release banner missing or not terminated");
    // Bytes from 0x80 up are caught whether char is signed or not: as negative values they fall
    // below 0x20, otherwise they exceed 0x7e.
    for (size_t i = 0; i < banner_len; i++)
        if (banner[i] < 0x20 || banner[i] > 0x7e) {
            bad.push_back("release banner holds a non-printable byte");
            break;
        }
    field(SETUP_SIG_OFFSET, SETUP_SIG, 4, "setup signature");

    // The PE sections over the layout.
    uint32_t text_bytes = rd32(img, pe::SIZE_OF_CODE);
    // Taken from SizeOfCode, so the section checks alone show only that the header agrees with
    // itself. The comparison with _data further down ties it to the ELF.
    uint32_t data_start = rm_size + text_bytes;
    uint32_t image_bytes = rd32(img, pe::SIZE_OF_IMAGE);
    const uint32_t want[4][4] = {
        {COMPAT_OFFSET - pe::HEADERS_BYTES, pe::HEADERS_BYTES, COMPAT_OFFSET - pe::HEADERS_BYTES,
         pe::HEADERS_BYTES},
        {rm_size - COMPAT_OFFSET, COMPAT_OFFSET, rm_size - COMPAT_OFFSET, COMPAT_OFFSET},
        {text_bytes, rm_size, text_bytes, rm_size},
        {image_bytes - data_start, data_start, (uint32_t)(img.size() - data_start), data_start},
    };
    for (int i = 0; i < 4; i++) {
        uint32_t s = pe::SECTIONS + i * pe::SECTION_BYTES;
        // The ninth byte terminates a name that fills all eight bytes of its field.
        char name[9] = {};
        std::memcpy(name, img.data() + s, 8);
        expect(std::strcmp(name, PE_SECTIONS[i].name) == 0,
               std::string("section name ") + PE_SECTIONS[i].name);
        std::string n = PE_SECTIONS[i].name;
        field(s + pe::S_VSIZE, want[i][0], 4, (n + " VirtualSize").c_str());
        field(s + pe::S_VADDR, want[i][1], 4, (n + " VirtualAddress").c_str());
        field(s + pe::S_RAWSIZE, want[i][2], 4, (n + " SizeOfRawData").c_str());
        field(s + pe::S_RAWPTR, want[i][3], 4, (n + " PointerToRawData").c_str());
        field(s + 24, 0, 8, (n + " relocations and line numbers").c_str());
        field(s + 32, 0, 4, (n + " relocation counts").c_str());
        field(s + pe::S_FLAGS, PE_SECTIONS[i].flags, 4, (n + " Characteristics").c_str());
        // For .text the address is the real-mode size, which therefore has to be a multiple of
        // 0x1000, stricter than the whole sectors image_build asks for.
        expect(want[i][1] % pe::SECTION_ALIGNMENT == 0, n + " VirtualAddress not section-aligned");
        expect(want[i][2] % pe::FILE_ALIGNMENT == 0, n + " SizeOfRawData not file-aligned");
    }
    field(pe::SIZE_OF_INIT_DATA, image_bytes - data_start, 4, "SizeOfInitializedData");
    // Strictly larger than the file, because zeroed data, pool and spare page follow the file's
    // contents in memory.
    expect(data_start < img.size() && image_bytes > img.size() && image_bytes % pe::SECTION_ALIGNMENT == 0,
           "SizeOfImage must cover the file and be section-aligned");
    uint32_t entry = rd32(img, pe::ENTRY_POINT);
    expect(entry >= rm_size && entry < data_start, "AddressOfEntryPoint outside .text");
    uint32_t ia32 = rd32(img, COMPAT_OFFSET + offsetof(compat_entry, compat_entry_addr));
    expect(ia32 >= rm_size && ia32 < data_start, "compat_entry_addr outside .text");

    // The protected-mode part.
    uint64_t pm_mem = image_bytes - rm_size;
    uint32_t payload_start = rd32(img, HDR(payload_start));
    uint32_t payload_bytes = rd32(img, HDR(payload_bytes));
    // Widened before adding, so that large 32-bit values from the header cannot wrap and seem to
    // lie inside .text.
    uint64_t payload_off = (uint64_t)rm_size + payload_start;
    expect(payload_start >= ENTRY64_DELTA && payload_bytes >= 4 && payload_off + payload_bytes <= data_start,
           "the payload must lie in .text after the 64-bit entry");
    // The payload's last four bytes hold its unpacked size. They read as 0 when the payload runs
    // past the file, which the check above or the one on data_start reports.
    uint32_t trailer =
        payload_off + payload_bytes <= img.size() ? rd32(img, payload_off + payload_bytes - 4) : 0;
    uint32_t init = rd32(img, HDR(init_bytes));
    // The file does not record the kernel's two sizes, so zeros stand in and only a lower bound is
    // tested. With the ELF, the exact value is required below.
    expect(init >= init_bytes_rule(pm_mem, trailer, payload_bytes, 0, 0),
           "init_bytes below the memory size plus the extraction offset");
    uint32_t info_ofs = rd32(img, HDR(image_info_ofs));
    uint64_t info = rm_size + (uint64_t)info_ofs;
    // The range tests come first, so memcmp runs only when the whole record lies inside the file.
    expect(info + sizeof(image_info_record) <= data_start && info + sizeof(image_info_record) <= img.size() &&
               std::memcmp(img.data() + info, IMAGE_INFO_MAGIC, 4) == 0,
           "image_info_ofs must lead to \"TToP\"");
    if (info + sizeof(image_info_record) <= img.size()) {
        field(info + 4, sizeof(image_info_record), 4, "image_info fixed_size");
        field(info + 8, sizeof(image_info_record), 4, "image_info total_size");
        field(info + 12, NODE_MAX_ACCEPTED, 4, "image_info max_node_type");
    }
    uint16_t emf = rd16(img, HDR(ext_mode_flags));
    uint32_t handover = rd32(img, HDR(handover_entry_ofs));
    // Three conditions: the 64-bit flag is set exactly when the offset is non-zero, the 32-bit
    // flag needs an offset as well, and the 64-bit entry 0x200 further on still lies inside .text.
    expect(((emf & EMF_HANDOVER64) != 0) == (handover != 0) && (!(emf & EMF_HANDOVER32) || handover) &&
               (handover == 0 || rm_size + (uint64_t)handover + ENTRY64_DELTA < data_start),
           "handover_entry_ofs must name entries inside .text exactly when the flags say so");

    if (!pm)
        return bad;

    // Against the linked protected-mode part.
    pm_facts f{};
    std::vector<std::string> errs;
    // Missing symbols are recorded as 0, so going on would add mismatches that only repeat the
    // missing names.
    if (!pm_collect(*pm, &f, &errs)) {
        bad.insert(bad.end(), errs.begin(), errs.end());
        return bad;
    }
    expect(f.start == rm_size, "protected-mode part not linked at the real-mode size");
    // A missing long_mode_entry counts as 0, which cannot equal an address 0x200 above the start,
    // so it fails here too.
    expect(f.start + ENTRY64_DELTA == pm->symbol("long_mode_entry").value_or(0),
           "64-bit entry not at +0x200");
    expect(f.data == data_start, ".data must start where the ELF's initialised data does");
    expect(f.end == image_bytes, "SizeOfImage must be the end of the image's memory");
    expect(img.size() == align_up(f.edata, pe::FILE_ALIGNMENT), "the file must end at _edata, file-aligned");
    // The copied part ends at _edata rounded up to a page and zeroed data starts right there:
    // _edata 0x9a345 gives 0x9b000 for both. The pool may follow after a gap, but the spare page
    // has to be the last page before _end.
    expect(f.copy_end == align_up(f.edata, 0x1000) && f.bss == f.copy_end && f.ebss <= f.pool &&
               f.spare + 0x1000 == f.end,
           "copied part, zeroed data, pool and spare page out of order");
    expect(f.payload == payload_off && f.payload_end - f.payload == payload_bytes,
           "payload_start/payload_bytes must name compressed_payload");
    expect(payload_bytes == f.payload_length_word, "payload_bytes must equal payload_length_word");
    expect(trailer == f.unpacked_length_word, "the payload's trailer must equal unpacked_length_word");
    // The same arguments as in image_build, apart from the memory size, which comes from the
    // header. An init_bytes that is merely larger than needed fails as well.
    expect(init == init_bytes_rule(pm_mem, f.unpacked_length_word, f.payload_length_word, f.kernel_mem_bytes,
                                   f.kernel_reloc_bound),
           "init_bytes does not follow its rule");
    expect(entry == f.pe_entry, "AddressOfEntryPoint must be the PE entry");
    expect(ia32 == f.ia32_entry, "compat_entry_addr must be the IA32 entry");
    expect(info == f.image_info, "image_info_ofs must name image_info");
    expect(emf == ext_mode_flags_for(f), "ext_mode_flags do not match the entries present");
    expect(!(emf & EMF_HANDOVER64) ||
               (f.handover32 == f.start + handover && f.handover64 == f.handover32 + ENTRY64_DELTA),
           "handover_entry_ofs must name the 32-bit handover entry, the 64-bit one 0x200 after it");
    expect(std::string(banner, banner_len) == f.banner, "release banner differs from boot_build_banner");
    // Covers everything from the start to _edata with gaps read as zeros, so it notices a section
    // copied to the wrong place, stray bytes in a gap and a header write that strayed into the
    // protected-mode part.
    std::vector<uint8_t> code = pm->read(f.start, f.edata - f.start, true);
    expect(!code.empty() && f.edata <= img.size() &&
               std::memcmp(code.data(), img.data() + f.start, code.size()) == 0,
           "the file's protected-mode part differs from the linked one");

    // The link: nothing to process at run time, nothing left undefined.
    for (const elf_section &s : pm->sections) {
        bool alloc = s.flags & elf64::SHF_ALLOC;
        // Only allocated sections count, since relocation records kept outside the loaded image
        // ask for nothing at run time. Empty ones are accepted, as a linker may leave them behind.
        if (alloc && (s.type == elf64::SHT_RELA || s.type == elf64::SHT_REL) && s.size)
            bad.push_back("dynamic relocations in " + s.name);
        if (alloc && s.size &&
            (s.name == ".got" || s.name == ".got.plt" || s.name == ".plt" || s.name == ".data.rel.ro"))
            bad.push_back("the image must not need " + s.name);
    }
    for (const std::string &u : pm->undefined)
        bad.push_back("undefined symbol " + u);
    return bad;
}
