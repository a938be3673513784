// The loader refuses bad module files before any of their code runs.
#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "tests/unit/modules/module_fixture.h"
#include "tools/module/module_sign.h"
#include "tools/module/orc_format.h"

namespace {

// One row of the table below: a way to spoil the good file and the exact refusal expected. The
// name becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores.
struct refusal {
    const char *name;
    // Turns the good signed file into the bad one.
    std::function<std::vector<u8>(const std::vector<u8> &)> make;
    // In the table -8 goes with malformed contents, -129 with a signature that does not verify,
    // -74 with a bad trailer and -2 with an unknown symbol.
    int error;
    const char *reason;  // part of the loader's message
};

// Replaces the first occurrence of `from` inside a section with `to`
// (same length) and signs the image again with the build's key.
std::vector<u8> edit_and_resign(const std::vector<u8> &file, const char *section, const std::string &from,
                                const std::string &to)
{
    // A replacement of another length would overwrite neighbouring bytes or leave part of the old
    // text behind, as nothing in the image is moved.
    EXPECT_EQ(from.size(), to.size());
    std::vector<u8> image = split_module(file).image();
    section_ref s = find_section(image, section);
    EXPECT_TRUE(s.found) << section;
    auto begin = image.begin() + s.offset, end = begin + s.size;
    auto it = std::search(begin, end, from.begin(), from.end());
    EXPECT_NE(it, end) << from;
    // The expectation above does not stop the function, so the copy needs its own guard.
    if (it != end)
        std::copy(to.begin(), to.end(), it);
    return sign_with_build_key(image);
}

// Rewrites the first record of .rela.text only. Its symbol and offset stay as they were, so the
// type is the one thing the loader can object to.
std::vector<u8> relocation_type_changed(const std::vector<u8> &file, u32 type)
{
    std::vector<u8> image = split_module(file).image();
    section_ref s = find_section(image, ".rela.text");
    EXPECT_TRUE(s.found);
    Elf64_Rela r;
    std::memcpy(&r, image.data() + s.offset, sizeof r);
    r.r_info = ELF64_R_INFO(ELF64_R_SYM(r.r_info), type);
    std::memcpy(image.data() + s.offset, &r, sizeof r);
    return sign_with_build_key(image);
}

std::vector<u8> signed_by_another_key(const std::vector<u8> &file)
{
    // The process number keeps test processes running at the same time from overwriting each
    // other's key files.
    auto dir = std::filesystem::temp_directory_path() / ("modkey-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string key = (dir / "key.pem").string(), cert = (dir / "cert.x509").string(), error;
    EXPECT_TRUE(module_sign_generate_key(key, cert, error)) << error;
    std::vector<u8> out;
    // The image itself is unchanged and properly signed; only the certificate trusted in SetUp
    // does not match the key.
    EXPECT_TRUE(module_sign_image(split_module(file).image(), key, cert, out, error)) << error;
    std::filesystem::remove_all(dir);
    return out;
}

// Edits the image's ELF structures through `edit` and signs it again: a
// trusted key does not make a malformed file safe to load.
std::vector<u8> malformed(const std::vector<u8> &file,
                          const std::function<void(std::vector<u8> &, Elf64_Ehdr &)> &edit)
{
    std::vector<u8> image = split_module(file).image();
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    edit(image, eh);
    // The header copy is written back after the edit, so a change to the ELF header must go
    // through the second argument; one made directly in the image's first bytes would be lost
    // here.
    std::memcpy(image.data(), &eh, sizeof eh);
    return sign_with_build_key(image);
}

// Copies a structure out, lets the callback change it and copies it back, which needs no alignment
// at the offset. T must be trivially copyable and the whole structure must lie inside the image.
// Callers name T, as it cannot be deduced from a lambda.
template <typename T> void patch(std::vector<u8> &image, u64 off, const std::function<void(T &)> &f)
{
    T v;
    std::memcpy(&v, image.data() + off, sizeof v);
    f(v);
    std::memcpy(image.data() + off, &v, sizeof v);
}

// File offset of the section's header, not of its contents. Headers are 64 bytes each, so index 3
// lies at e_shoff + 192. A name that is not found gives index 0, the first header.
u64 shdr_at(const std::vector<u8> &image, const char *name)
{
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    return eh.e_shoff + find_section(image, name).index * sizeof(Elf64_Shdr);
}

// A section header edited in place (and the image signed again).
std::vector<u8> header_edited(const std::vector<u8> &file, const char *section,
                              const std::function<void(Elf64_Shdr &)> &edit)
{
    // Capturing by reference works because the edit runs before malformed returns.
    return malformed(file, [&](std::vector<u8> &img, Elf64_Ehdr &) {
        patch<Elf64_Shdr>(img, shdr_at(img, section), edit);
    });
}

refusal not_allocated(const char *name, const char *section)
{
    return {name,
            [section](const std::vector<u8> &f) {
                // Clears one bit and keeps the others: flags of 0x6 (allocated and executable)
                // become 0x4. The section name is captured by value because the row outlives this
                // call.
                return header_edited(f, section, [](Elf64_Shdr &h) { h.sh_flags &= ~u64(SHF_ALLOC); });
            },
            -8, "is not loaded"};
}

// Each row spoils one thing. Rows about the contents sign the image again, so that the signature
// check passes and the refusal must come from the check named by the reason; rows about the
// signature or trailer leave the result unsigned or wrongly signed.
const refusal refusals[] = {
    // Lists and records the loader reads once placed: without SHF_ALLOC
    // they would be read at address 0.
    not_allocated("call_sites_not_allocated", ".call_sites"),
    not_allocated("return_sites_not_allocated", ".return_sites"),
    not_allocated("mcount_loc_not_allocated", "__mcount_loc"),
    not_allocated("orc_header_not_allocated", ".orc_header"),
    not_allocated("orc_unwind_not_allocated", ".orc_unwind"),
    not_allocated("param_not_allocated", "__param"),
    {"modinfo_without_contents",
     [](const std::vector<u8> &f) {
         // A section of this type occupies no bytes in the file, so its offset means nothing. The
         // offset is set far beyond the image, where a read that ignored the type would land.
         return header_edited(f, ".modinfo", [](Elf64_Shdr &h) {
             h.sh_type = SHT_NOBITS;
             h.sh_offset = 0xfffffffff000;
         });
     },
     -8, "module information is not stored in the file"},
    {"modinfo_of_no_type",
     [](const std::vector<u8> &f) {
         // The same far offset, now with a type that marks the header as inactive and with no
         // flags, so the check for allocated sections does not apply.
         return header_edited(f, ".modinfo", [](Elf64_Shdr &h) {
             h.sh_type = SHT_NULL;
             h.sh_flags = 0;
             h.sh_offset = 0xfffffffff000;
         });
     },
     -8, "module information is not stored in the file"},
    {"allocated_section_of_no_type",
     [](const std::vector<u8> &f) {
         // Here the flags are kept, so the section still asks for memory while having no type;
         // that is a refusal with a message of its own.
         return header_edited(f, ".data", [](Elf64_Shdr &h) {
             h.sh_type = SHT_NULL;
             h.sh_offset = 0xfffffffff000;
         });
     },
     -8, "allocated section without a type"},
    {"parameter_records_misaligned",
     [](const std::vector<u8> &f) {
         // Two is a valid power of two for a section in general, but too little for the records in
         // this one.
         return header_edited(f, "__param", [](Elf64_Shdr &h) { h.sh_addralign = 2; });
     },
     -8, "not aligned for its records"},
    {"section_headers_not_at_the_end",
     [](const std::vector<u8> &f) { return malformed(f, [](auto &, Elf64_Ehdr &eh) { eh.e_shoff += 8; }); },
     -8, "does not end with its section headers"},
    {"section_outside_the_image",
     [](const std::vector<u8> &f) {
         return malformed(f, [](std::vector<u8> &img, Elf64_Ehdr &) {
             // An offset equal to the image size is the first one past the end, so any contents at
             // all would lie outside.
             size_t size = img.size();
             patch<Elf64_Shdr>(img, shdr_at(img, ".data"), [&](Elf64_Shdr &h) { h.sh_offset = size; });
         });
     },
     -8, "section outside the image"},
    {"huge_bss",
     [](const std::vector<u8> &f) {
         return malformed(f, [](std::vector<u8> &img, Elf64_Ehdr &) {
             // This section has no bytes in the file, so a check against the file size cannot
             // catch 1 TiB; it takes a limit on the memory asked for.
             patch<Elf64_Shdr>(img, shdr_at(img, ".bss"), [](Elf64_Shdr &h) { h.sh_size = 1ull << 40; });
         });
     },
     -8, "too large"},
    {"symbol_in_a_missing_section",
     [](const std::vector<u8> &f) {
         return malformed(f, [](std::vector<u8> &img, Elf64_Ehdr &eh) {
             section_ref st = find_section(img, ".symtab");
             // Valid section indices end at e_shnum - 1. With 40 sections the symbol would name
             // section 43.
             patch<Elf64_Sym>(img, st.offset + 5 * sizeof(Elf64_Sym),
                              [&](Elf64_Sym &s) { s.st_shndx = eh.e_shnum + 3; });
         });
     },
     -8, "symbol in a section that does not exist"},
    {"relocation_outside_its_section",
     [](const std::vector<u8> &f) {
         return malformed(f, [](std::vector<u8> &img, Elf64_Ehdr &) {
             // The offset is close to 4 GiB, far past the end of .text, and a write there would
             // hit memory outside the module.
             patch<Elf64_Rela>(img, find_section(img, ".rela.text").offset,
                               [](Elf64_Rela &r) { r.r_offset = 0xfffffff0; });
         });
     },
     -8, "relocation outside its section"},
    {"relocation_symbol_outside_the_table",
     [](const std::vector<u8> &f) {
         return malformed(f, [](std::vector<u8> &img, Elf64_Ehdr &) {
             // The type is carried over, so that only the symbol index, 100000, is out of range.
             patch<Elf64_Rela>(img, find_section(img, ".rela.text").offset, [](Elf64_Rela &r) {
                 r.r_info = ELF64_R_INFO(100000, ELF64_R_TYPE(r.r_info));
             });
         });
     },
     -8, "relocation symbol outside the table"},
    {"unterminated_module_information",
     [](const std::vector<u8> &f) {
         return malformed(f, [](std::vector<u8> &img, Elf64_Ehdr &) {
             // The section is a run of strings that each end in a zero byte. Overwriting the last
             // one leaves the final string to run on past the section.
             section_ref m = find_section(img, ".modinfo");
             img[m.offset + m.size - 1] = 'x';
         });
     },
     -8, "unterminated module information"},
    {"return_site_off_its_instruction",
     [](const std::vector<u8> &f) {
         return malformed(f, [](std::vector<u8> &img, Elf64_Ehdr &) {
             // Moves the recorded place one byte into the jump instruction, where the bytes no
             // longer read as a jump.
             patch<Elf64_Rela>(img, find_section(img, ".rela.return_sites").offset,
                               [](Elf64_Rela &r) { r.r_addend += 1; });
         });
     },
     -8, "return site is not a jump to the return thunk"},
    {"unwinder_records_of_another_format",
     [](const std::vector<u8> &f) {
         return malformed(f, [](std::vector<u8> &img, Elf64_Ehdr &) {
             // Changes a single bit of the header, which is enough to make it differ from the
             // expected one while the records themselves stay intact.
             img[find_section(img, ".orc_header").offset] ^= 0x01;
         });
     },
     -8, "unwinder records of another format"},
    {"one_image_byte_flipped",
     [](const std::vector<u8> &f) {
         std::vector<u8> bad = f;
         // The flip is in the middle of the image and nothing is signed again, so the old
         // signature no longer fits.
         bad[split_module(f).image_len / 2] ^= 0x01;
         return bad;
     },
     -129, "does not verify"},
    {"one_signature_byte_flipped",
     [](const std::vector<u8> &f) {
         std::vector<u8> bad = f;
         // The last 40 bytes are the record (12) and the magic text (28). Ten further back is the
         // tenth byte from the end of the signature itself, so image and trailer stay well formed.
         bad[f.size() - 40 - 10] ^= 0x80;
         return bad;
     },
     -129, "does not verify"},
    {"signed_by_another_key", signed_by_another_key, -129, "does not verify"},
    {"no_trailer", [](const std::vector<u8> &f) { return split_module(f).image(); }, -74,
     "no signature trailer"},
    {"signature_length_too_large",
     [](const std::vector<u8> &f) {
         std::vector<u8> bad = f;
         // With this byte the length is at least 0x7f000000, about 2 GiB, so the signature would
         // have to begin before the start of the file.
         bad[f.size() - 28 - 4] = 0x7f;  // high byte of the big-endian length
         return bad;
     },
     -74, "outside the file"},
    {"wrong_version_magic",
     [](const std::vector<u8> &f) {
         std::string magic = "vermagic=" BOOT_RELEASE_STRING;
         std::string other = magic;
         // Changes only the last character and always to a different one: a final 'a' or 'y'
         // becomes 'x', a final 'x' becomes 'y'. The length stays the same, as edit_and_resign
         // needs.
         other.back() = other.back() == 'x' ? 'y' : 'x';
         return edit_and_resign(f, ".modinfo", magic, other);
     },
     -8, "version magic"},
    {"unknown_symbol",
     [](const std::vector<u8> &f) {
         // The zero byte is part of the search text, so a longer name that merely begins with
         // these letters is not matched. Both texts are 12 bytes long.
         return edit_and_resign(f, ".strtab", std::string("consume_skb") + '\0',
                                std::string("consume_skx") + '\0');
     },
     -2, "Unknown symbol consume_skx"},
    {"unknown_relocation_type",
     [](const std::vector<u8> &f) { return relocation_type_changed(f, R_X86_64_GOTPCREL); }, -8,
     "Unknown rela relocation: 9"},
    {"zero_extended_32_relocation",
     [](const std::vector<u8> &f) { return relocation_type_changed(f, R_X86_64_32); }, -8,
     "Unknown rela relocation: 10"},
};

class modules_loader_refuses : public modules_host, public ::testing::WithParamInterface<refusal> {};

TEST_P(modules_loader_refuses, before_any_module_code_runs)
{
    // Works on the file that SetUp read and loaded nothing from, so each row starts from the same
    // good module.
    const refusal &r = GetParam();
    std::vector<u8> bad = r.make(dummy_file);
    int err = load(bad, "numdummies=2");
    EXPECT_EQ(err, r.error) << why;
    EXPECT_NE(why.find(r.reason), std::string::npos) << why;
    // The pointer must stay null after a refusal, or TearDown would try to unload a module that
    // never loaded.
    EXPECT_EQ(mod, nullptr);
    // Had the module's load function run, it would have registered with the host and raised these
    // counters. The mapped bytes show that a refusal late in loading, such as a bad relocation,
    // also gives its memory back.
    host_counters c = hostkernel_counters();
    EXPECT_EQ(c.link_registers, 0);
    EXPECT_EQ(c.allocated_devices, 0);
    EXPECT_EQ(module_mapped_bytes(), 0u);
}

// The rows are copied when the program starts, so the table must be defined above this line in the
// same file.
INSTANTIATE_TEST_SUITE_P(modules, modules_loader_refuses, ::testing::ValuesIn(refusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(modules_host, loader_needs_a_trusted_key)
{
    // An empty certificate takes away the trust given in SetUp. The result differs from that of a
    // wrong key: -126 here, -129 in the table. The next test's SetUp trusts the certificate again.
    module_trust_certificate({});
    EXPECT_EQ(load(dummy_file), -126) << why;
    EXPECT_EQ(hostkernel_counters().link_registers, 0);
}

TEST_F(modules_host, good_file_loads_once_re_signed)
{
    // The edits above are the only difference: a re-signed, unedited image loads.
    std::vector<u8> again = sign_with_build_key(split_module(dummy_file).image());
    ASSERT_EQ(load(again), 0) << why;
    // Shows that the load function did run, which gives the zero counts in the refusal tests their
    // meaning.
    EXPECT_EQ(hostkernel_counters().link_registers, 1);
}

TEST_F(modules_host, module_lives_in_the_sign_extended_window_and_gives_back_its_init_part)
{
    ASSERT_EQ(load(dummy_file), 0) << why;
    u64 xmit = *module_symbol_address(mod, "dummy_xmit");
    // The name can still be looked up after loading, but its memory is gone, so the address is
    // only compared and never read.
    u64 init = *module_symbol_address(mod, "init_module");
    u64 record = *module_symbol_address(mod, "__this_module");
    // Below 2 GiB the top bit of a 32-bit value is clear, so sign extension to 64 bits leaves the
    // address unchanged.
    EXPECT_LT(xmit, 0x80000000u);
    EXPECT_LT(record, 0x80000000u);
    bool exec = false;
    EXPECT_TRUE(module_owns(mod, xmit, &exec));
    EXPECT_TRUE(exec);
    // The module's record is data: owned by the module like the code, but not executable.
    EXPECT_TRUE(module_owns(mod, record, &exec));
    EXPECT_FALSE(exec);
    EXPECT_FALSE(module_owns(mod, init, &exec)) << ".init.text kept after loading";
}

TEST_F(modules_host, tracing_calls_and_return_thunks_are_patched_at_load)
{
    ASSERT_EQ(load(dummy_file), 0) << why;
    const u8 *xmit = reinterpret_cast<const u8 *>(*module_symbol_address(mod, "dummy_xmit"));
    // endbr64, then the tracing call turned into a 5-byte no-operation.
    const u8 endbr[4] = {0xf3, 0x0f, 0x1e, 0xfa};
    const u8 nop5[5] = {0x0f, 0x1f, 0x44, 0x00, 0x00};
    // The entry holds bytes 0 to 3 for endbr64 and 4 to 8 for the patched call, so the function's
    // own code starts at byte 9.
    EXPECT_EQ(std::memcmp(xmit, endbr, 4), 0);
    EXPECT_EQ(std::memcmp(xmit + 4, nop5, 5), 0);
    const u8 *pfx = reinterpret_cast<const u8 *>(*module_symbol_address(mod, "__pfx_dummy_xmit"));
    // The symbol marks the start of the padding, 16 bytes ahead of the function it belongs to.
    EXPECT_EQ(pfx + 16, xmit);
}

TEST_F(modules_host, unwinder_records_describe_every_function_entry)
{
    ASSERT_EQ(load(dummy_file), 0) << why;
    for (const char *fn :
         {"dummy_xmit", "dummy_setup", "dummy_validate", "dummy_get_stats64", "dummy_change_carrier",
          "dummy_dev_init", "set_multicast_list", "cleanup_module"}) {
        u64 a = *module_symbol_address(mod, fn);
        auto row = module_orc_find(mod, a);
        ASSERT_TRUE(row) << fn;
        // A row that starts exactly here belongs to this function; one with a lower address would
        // be carried over from the code before it.
        EXPECT_EQ(row->ip, a) << fn;
        EXPECT_EQ(row->sp_reg, ORC_REG_SP) << fn;
        EXPECT_EQ(row->sp_offset, 8) << fn;  // just the return address
        EXPECT_EQ(row->type, ORC_TYPE_CALL) << fn;
        // Inside the padding nothing is known (or nothing precedes it).
        auto pad = module_orc_find(mod, a - 8);
        EXPECT_TRUE(!pad || pad->type == ORC_TYPE_UNDEFINED) << fn;
    }
    // After dummy_xmit's push the frame is one word deeper.
    u64 x = *module_symbol_address(mod, "dummy_xmit");
    // The opcodes 0x50 to 0x57 are pushes of one byte, so the next instruction is at 9 + 1 = 10.
    // Any other first instruction stops the test, as the lookup below would then describe the
    // wrong place.
    const u8 *code = reinterpret_cast<const u8 *>(x);
    // Its first instruction after the patched tracing call saves a register.
    ASSERT_TRUE(code[9] >= 0x50 && code[9] <= 0x57) << std::hex << int(code[9]);
    auto after = module_orc_find(mod, x + 10);
    ASSERT_TRUE(after);
    // The 8 bytes of the return address plus the 8 just pushed.
    EXPECT_EQ(after->sp_offset, 16);
}

}  // namespace

namespace {

// Tests with two modules, where the user module calls into the library. The library is held in the
// inherited pointer and the user module in its own, because they have to be unloaded in a set
// order.
class modules_library : public modules_host {
protected:
    std::vector<u8> lib = read_file(MODTEST_LIB_KO), user = read_file(MODTEST_USER_KO);
    loaded_module *user_mod = nullptr;
    void TearDown() override
    {
        // The user module goes first, while the library it is bound to is still there. The base
        // class then unloads the library and expects no module to be left.
        if (user_mod)
            module_unload(user_mod);
        modules_host::TearDown();
    }
    // Compares whole lines, so the text passed in must include the newline.
    bool logged(const std::string &line)
    {
        for (const auto &l : hostkernel_log())
            if (l == line)
                return true;
        return false;
    }
};

TEST_F(modules_library, user_binds_to_the_library_exports)
{
    ASSERT_EQ(load(lib), 0) << why;
    ASSERT_EQ(module_load(user, "", &user_mod, &why), 0) << why;
    // (42 + 8) * 2 through an indirect call, the cold path, and a shared variable.
    EXPECT_TRUE(logged("modtest_user: 100 3 2\n"));
    EXPECT_TRUE(logged("modtest_lib: slow path -3\n"));
    // The variable holds the distance from itself to zeta_value. If it lies at 0x1000 and holds
    // 0x400, the target is 0x1400; a negative distance also works, as the unsigned sum wraps
    // around.
    u64 word = *module_symbol_address(mod, "modtest_self_offset");
    s64 rel;
    std::memcpy(&rel, reinterpret_cast<void *>(word), 8);
    EXPECT_EQ(word + rel, *module_symbol_address(mod, "zeta_value"));
}

TEST_F(modules_library, load_function_writes_its_init_data)
{
    ASSERT_EQ(load(lib), 0) << why;
    EXPECT_TRUE(logged("modtest_lib: loaded 42\n"));
    // The symbol is still found after loading although its memory has been given back, so the test
    // asks who owns the address and does not read it.
    auto scratch = module_symbol_address(mod, "modtest_init_scratch");
    ASSERT_TRUE(scratch);
    EXPECT_FALSE(module_owns(mod, *scratch)) << ".init.data kept after loading";
}

TEST_F(modules_library, user_without_its_library_is_refused)
{
    EXPECT_EQ(module_load(user, "", &user_mod, &why), -2);
    EXPECT_NE(why.find("Unknown symbol"), std::string::npos) << why;
    // An empty log shows that the refused module printed nothing, so its load function did not
    // run.
    EXPECT_TRUE(hostkernel_log().empty());
    ASSERT_EQ(load(lib), 0) << why;
    // Once the library has come and gone, its exports must be gone too, and the user module is
    // refused just as before.
    unload();
    EXPECT_EQ(module_load(user, "", &user_mod, &why), -2) << "exports outlive their module";
}

TEST_F(modules_library, library_cannot_be_loaded_twice)
{
    ASSERT_EQ(load(lib), 0) << why;
    loaded_module *again = nullptr;
    // The clash is over exported names, which the first copy still holds. That copy stays loaded,
    // and TearDown's check that nothing remains also covers what the refused second load might
    // have left.
    EXPECT_EQ(module_load(lib, "", &again, &why), -8);
    EXPECT_NE(why.find("exports duplicate symbol"), std::string::npos) << why;
}

}  // namespace
