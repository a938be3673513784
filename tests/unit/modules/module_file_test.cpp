// The dummy module file as built, looked at with binutils and openssl the
// way a reviewer would: one row per property of the file format.
#include <elf.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/module/module_sign.h"
#include "tools/module/module_signature.h"
#include "tools/module/orc_format.h"

namespace {

// The status is what pclose returned, so it is a wait status and not a plain exit code. It stays
// -1 when the command could not be started.
struct command_result {
    int status;
    std::string out;
};

// Runs a command line through the shell. Error output is folded into the normal output, because
// the checks search the text for a tool's messages whichever stream they were printed on.
command_result run(const std::string &cmd)
{
    command_result r{-1, {}};
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    // A count of zero ends the loop at end of file or on a read error. Appending by count keeps
    // NUL bytes in the output.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    // pclose waits for the command to finish, so a file the command writes, such as cert.pem, is
    // complete when run returns.
    r.status = pclose(p);
    return r;
}

// Splits without the newline characters. Blank lines inside the text stay as empty strings, and a
// last line with no newline still counts.
std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Used for failure messages. The set gives sorted names, each followed by a blank, and an empty
// set gives an empty text.
std::string join(const std::set<std::string> &s)
{
    std::string out;
    for (const auto &x : s)
        out += x + " ";
    return out;
}

// The file, its image and trailer, and copies for the command-line tools.
struct module_file {
    // The path is a macro from the build, fixed when the test is compiled.
    std::string path = DUMMY_KO;
    // The file is image, then sig, then the information record and the magic text. The last two
    // are not kept in a vector of their own, so the trailer check reads them from file.
    std::vector<u8> file, image, sig;
    // The length as the trailer states it, before any clamping. The trailer check compares it with
    // the real file size.
    u32 sig_len_field = 0;
    std::filesystem::path dir;
    std::string image_path, sig_path, cert_pem;

    // Splits the file from its end backwards, since the trailer's length field is what tells where
    // the image stops. The parts are then written to a private directory, because the command-line
    // tools take file names.
    module_file()
    {
        std::string error;
        module_read_file(path, file, error);
        size_t tail = sizeof(module_signature) + MODULE_SIG_MAGIC_LEN;
        // An unreadable or too short file leaves image empty, which the test body reports before
        // any check runs. It also keeps the subtractions below from wrapping around.
        if (file.size() < tail)
            return;
        // The length is the last four bytes of the information record, directly before the magic
        // text.
        const u8 *len = file.data() + file.size() - MODULE_SIG_MAGIC_LEN - 4;
        // The field is big-endian, so it is put together byte by byte: 00 00 02 a9 gives 0x2a9,
        // which is 681.
        sig_len_field = u32(len[0]) << 24 | u32(len[1]) << 16 | u32(len[2]) << 8 | len[3];
        // The stated length is clamped to what is left before the tail. With 1000 bytes and a
        // 40-byte tail, a length of 700 leaves an image of 260 bytes, while a length of 5000 is
        // cut to 960 and leaves an empty image instead of wrapping.
        size_t image_len = file.size() - tail - std::min<size_t>(sig_len_field, file.size() - tail);
        image.assign(file.begin(), file.begin() + image_len);
        sig.assign(file.begin() + image_len, file.end() - tail);
        // The process id in the name keeps test processes that run side by side from overwriting
        // each other's files.
        dir = std::filesystem::temp_directory_path() / ("modfile-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        image_path = (dir / "image").string();
        sig_path = (dir / "sig.der").string();
        cert_pem = (dir / "cert.pem").string();
        // The image is written without its trailer, since that is exactly the content the
        // signature covers.
        module_write_file(image_path, image, error);
        module_write_file(sig_path, sig, error);
        // verify passes the PEM copy as the signer's certificate, and signature_structure reads
        // the serial number from it.
        run("openssl x509 -inform DER -in " + std::string(MODULE_CERT) + " -out " + cert_pem);
    }
    // The object is static, so this runs at process exit. It also removes the altered image that
    // the flipped-byte check leaves behind.
    ~module_file() { std::filesystem::remove_all(dir); }

    // The image path is appended last, so args must be a whole command with its options. Only the
    // text is returned, and callers judge a tool by what it printed.
    std::string tool(const std::string &args) const { return run(args + " " + image_path).out; }

    // Takes the names from readelf's section table, so the check sees the file as an independent
    // tool does and not through section_bytes.
    std::set<std::string> section_names() const
    {
        std::set<std::string> names;
        // The name must be followed by a type in capitals. That drops the null section: its name
        // column is blank, so NULL would be read as the name, and the address after it is no type.
        std::regex row(R"(^\s*\[\s*\d+\]\s+(\S+)\s+[A-Z_]+\s)");
        for (const auto &l : lines(tool("readelf -SW"))) {
            std::smatch m;
            if (std::regex_search(l, m, row))
                names.insert(m[1]);
        }
        return names;
    }

    // Checks the detached signature over the given file. -binary stops line-end translation,
    // -nointern takes the signer only from the given certificate, and -noverify skips the check of
    // the certificate itself, so the result depends on the signature and the content.
    std::string verify(const std::string &image_file) const
    {
        return run("openssl cms -verify -binary -inform DER -in " + sig_path + " -content " + image_file +
                   " -certfile " + cert_pem + " -nointern -noverify -out /dev/null")
            .out;
    }
};

// Built at the first call and shared by all the test cases, so the file is split and written out
// once. The const reference keeps one check from changing what the next one sees.
const module_file &the_file()
{
    static module_file f;
    return f;
}

// One row of readelf's symbol table. In a relocatable file, value is an offset inside the symbol's
// section. ndx stays text because it may be a word such as UND instead of a number.
struct symbol_row {
    u64 value, size;
    std::string type, bind, ndx, name;
};

std::vector<symbol_row> symbols(const module_file &f)
{
    std::vector<symbol_row> out;
    // The columns are number, value, size, type, binding, visibility, section index and name. The
    // value is hexadecimal and the size decimal: "12: 0000000000000010 32 FUNC LOCAL DEFAULT 1
    // foo" gives value 16 and size 32. The name may be empty, and heading lines do not match.
    std::regex row(R"(^\s*\d+:\s+([0-9a-f]+)\s+(\d+)\s+(\S+)\s+(\S+)\s+\S+\s+(\S+)\s*(\S*)$)");
    for (const auto &l : lines(f.tool("readelf -sW"))) {
        std::smatch m;
        if (std::regex_search(l, m, row))
            out.push_back({std::stoull(m[1], nullptr, 16), std::stoull(m[2]), m[3], m[4], m[5], m[6]});
    }
    return out;
}

// Relocations of one section as offset -> "TYPE symbol".
std::map<u64, std::string> relocations(const module_file &f, const std::string &section)
{
    // Keyed by offset, so a check can ask for the pointer at a known place in a record. A second
    // relocation at the same offset would replace the first.
    std::map<u64, std::string> out;
    bool in = false;
    std::regex head(R"(^Relocation section '(\S+)')");
    // The addend after the symbol is left out. A row for offset 138 with type R_X86_64_64 and
    // "init_module + 0" becomes key 0x138 with the text "R_X86_64_64 init_module".
    std::regex row(R"(^([0-9a-f]+)\s+[0-9a-f]+\s+(R_X86_64_\w+)\s+[0-9a-f]+\s+(\S+))");
    for (const auto &l : lines(f.tool("readelf -rW"))) {
        std::smatch m;
        // Each heading sets the flag anew, so rows count only between the wanted section's heading
        // and the next one.
        if (std::regex_search(l, m, head))
            in = m[1] == ".rela" + section;
        else if (in && std::regex_search(l, m, row))
            out[std::stoull(m[1], nullptr, 16)] = std::string(m[2]) + " " + std::string(m[3]);
    }
    return out;
}

// Bytes of a section, from the image itself.
std::vector<u8> section_bytes(const module_file &f, const std::string &name)
{
    // The headers are copied out with memcpy, since the byte vector promises no alignment for
    // them. Offsets are used as the headers state them, so the image must be a well-formed ELF
    // file.
    Elf64_Ehdr eh;
    std::memcpy(&eh, f.image.data(), sizeof eh);
    // Returns a copy of section header i. The index is widened to 64 bits before it is multiplied.
    auto sh = [&](u32 i) {
        Elf64_Shdr h;
        std::memcpy(&h, f.image.data() + eh.e_shoff + u64(i) * sizeof h, sizeof h);
        return h;
    };
    // This section holds the section names. Each sh_name is an offset into it, pointing at a
    // NUL-terminated string.
    Elf64_Shdr names = sh(eh.e_shstrndx);
    // The first section with the name wins.
    for (u32 i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr h = sh(i);
        if (name == reinterpret_cast<const char *>(f.image.data() + names.sh_offset + h.sh_name))
            return {f.image.begin() + h.sh_offset, f.image.begin() + h.sh_offset + h.sh_size};
    }
    // A missing section looks the same as an empty one, which is why callers compare sizes or
    // whole contents.
    return {};
}

// Each check returns an empty text when the property holds.
using check_fn = std::function<std::string(const module_file &)>;
// One row of the table below. The name becomes part of the test name, so it must be unique and use
// only letters, digits and underscores.
struct file_check {
    const char *name;
    check_fn check;
};

// Every section dummy has; anything else (lancore's export, debug-site and
// lock tables, leftover .eh_frame) must be absent, apart from relocations and
// the compiler's merged constants.
const std::set<std::string> dummy_sections = {".text",
                                              ".init.text",
                                              ".exit.text",
                                              ".rodata",
                                              ".rodata.str1.1",
                                              ".data",
                                              ".data..read_mostly",
                                              ".bss",
                                              ".init.data",
                                              ".exit.data",
                                              ".modinfo",
                                              "__param",
                                              ".gnu.linkonce.this_module",
                                              "__mcount_loc",
                                              "__patchable_function_entries",
                                              ".call_sites",
                                              ".return_sites",
                                              ".static_call_sites",
                                              ".orc_header",
                                              ".orc_unwind",
                                              ".orc_unwind_ip",
                                              ".note.gnu.property",
                                              ".note.gnu.build-id",
                                              ".note.Tovra",
                                              ".comment",
                                              ".note.GNU-stack",
                                              ".symtab",
                                              ".strtab",
                                              ".shstrtab"};

// Each row runs as its own test case, and a row stops at the first property that does not hold.
// The order carries no meaning, because no row relies on another having run.
const file_check checks[] = {
    {"elf_header",
     [](const module_file &f) -> std::string {
         std::string h = f.tool("readelf -hW");
         // The texts are matched with readelf's own spacing, including the run of blanks before
         // the zero. A relocatable file has no program headers, as the host's loader works from
         // the sections.
         for (const char *want : {"ELF64", "2's complement, little endian", "REL (Relocatable file)",
                                  "Advanced Micro Devices X86-64", "Number of program headers:         0"})
             if (h.find(want) == std::string::npos)
                 return std::string("header lacks ") + want + "\n" + h;
         return "";
     }},
    {"sections_of_the_format",
     [](const module_file &f) -> std::string {
         // Compares in both directions, so a lost section and a new one are reported together.
         std::set<std::string> have = f.section_names(), missing, extra;
         for (const auto &s : dummy_sections)
             if (!have.count(s))
                 missing.insert(s);
         for (const auto &s : have) {
             // A relocation section is accepted only if the section it belongs to is listed:
             // ".rela.text" is cut to ".text" and passes, while ".rela.eh_frame" is reported.
             bool rela = s.rfind(".rela", 0) == 0 && dummy_sections.count(s.substr(5));
             bool merged_constants = s.rfind(".rodata.cst", 0) == 0;
             if (!dummy_sections.count(s) && !rela && !merged_constants)
                 extra.insert(s);
         }
         if (!missing.empty() || !extra.empty())
             return "missing: " + join(missing) + " unexpected: " + join(extra);
         return "";
     }},
    {"section_layout",
     [](const module_file &f) -> std::string {
         std::string s = f.tool("readelf -SW");
         // Captures name, size, flags and alignment. The flags column may be blank: if the pattern
         // takes the link number for the flags, too few numbers remain, so it backs up and
         // captures an empty text. Size is hexadecimal and alignment decimal, hence the different
         // conversions.
         std::regex row(
             R"(\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S*)\s+\d+\s+\d+\s+(\d+))");
         std::map<std::string, std::tuple<u64, std::string, u64>> info;
         for (const auto &l : lines(s)) {
             std::smatch m;
             if (std::regex_search(l, m, row))
                 info[m[1]] = {std::stoull(m[2], nullptr, 16), m[3], std::stoull(m[4])};
         }
         // Code, constants, variables and the host's tables each with the
         // flags the host's loader places them by.
         const std::map<std::string, std::string> want_flags = {{".text", "AX"},
                                                                {".init.text", "AX"},
                                                                {".exit.text", "AX"},
                                                                {".rodata", "A"},
                                                                {".rodata.str1.1", "AMS"},
                                                                {".data", "WA"},
                                                                {".data..read_mostly", "WA"},
                                                                {".bss", "WA"},
                                                                {".init.data", "WA"},
                                                                {".exit.data", "WA"},
                                                                {".modinfo", "A"},
                                                                {"__param", "A"},
                                                                {".gnu.linkonce.this_module", "WA"},
                                                                {"__mcount_loc", "A"},
                                                                {".call_sites", "A"},
                                                                {".return_sites", "A"},
                                                                {".static_call_sites", "A"},
                                                                {".orc_header", "A"},
                                                                {".orc_unwind", "A"},
                                                                {".orc_unwind_ip", "A"},
                                                                {".note.gnu.property", "A"},
                                                                {".note.gnu.build-id", "A"},
                                                                {".note.Tovra", "A"},
                                                                {".comment", "MS"},
                                                                {".note.GNU-stack", ""}};
         // The flags must match letter for letter in readelf's order. The loop also proves that
         // the sections looked up below exist, so the map does not quietly supply zero sizes for
         // them.
         for (const auto &[name, want] : want_flags)
             if (!info.count(name) || std::get<1>(info[name]) != want)
                 return name + " has flags '" + (info.count(name) ? std::get<1>(info[name]) : "?") +
                        "', not '" + want + "'";
         // readelf shows this size as 500 in hexadecimal, which is 1280.
         auto [size, flags, align] = info[".gnu.linkonce.this_module"];
         if (size != 1280 || align != 64 || flags.find('W') == std::string::npos)
             return "module record is not 1280 writable bytes aligned to 64";
         // The record is five 8-byte slots; parameter_record checks what they hold.
         if (std::get<0>(info["__param"]) != 40)
             return "not one 40-byte parameter record";
         // Only the size is tested here. module_record checks that each slot has a pointer
         // relocation.
         if (std::get<0>(info[".init.data"]) != 8 || std::get<0>(info[".exit.data"]) != 8)
             return ".init.data/.exit.data do not hold one pointer each";
         // An empty section without the X flag is the usual way for an object file to say that it
         // needs no executable stack.
         if (std::get<0>(info[".note.GNU-stack"]) != 0 ||
             std::get<1>(info[".note.GNU-stack"]).find('X') != std::string::npos)
             return ".note.GNU-stack asks for an executable stack";
         if (std::get<0>(info[".orc_header"]) != ORC_HEADER_SIZE)
             return ".orc_header is not 20 bytes";
         // The address table has 4 bytes per entry and the unwind table one orc_entry for each of
         // them. An address table of 400 bytes means 100 entries, so .orc_unwind must hold 100
         // times sizeof(orc_entry).
         if (std::get<0>(info[".orc_unwind"]) != std::get<0>(info[".orc_unwind_ip"]) / 4 * sizeof(orc_entry))
             return "unwinder tables disagree in length";
         return "";
     }},
    {"modinfo_in_order",
     [](const module_file &f) -> std::string {
         std::vector<u8> m = section_bytes(f, ".modinfo");
         std::vector<std::string> keys;
         // The section is a run of NUL-terminated strings, so each step is the length plus one:
         // "intree=Y" has 8 characters and moves p by 9. Extra padding between strings would show
         // up as an empty key and fail the comparison.
         for (size_t p = 0; p < m.size();) {
             std::string k(reinterpret_cast<const char *>(m.data() + p));
             keys.push_back(k);
             p += k.size() + 1;
         }
         // The order counts, since whole vectors are compared. The blank at the end of vermagic is
         // part of the value, and the release comes from the build's macro.
         std::vector<std::string> want = {
             "alias=rtnl-link-dummy",
             "description=Dummy netdevice driver which discards all packets sent to it",
             "license=GPL",
             "parm=numdummies:Number of dummy pseudo devices",
             "parmtype=numdummies:int",
             "depends=",
             "intree=Y",
             "name=dummy",
             "retpoline=Y",
             "vermagic=" BOOT_RELEASE_STRING " SMP preempt mod_unload "};
         if (keys != want) {
             std::string got;
             for (auto &k : keys)
                 got += "[" + k + "]";
             return "keys: " + got;
         }
         // readelf agrees on the first key.
         if (f.tool("readelf -p .modinfo").find("alias=rtnl-link-dummy") == std::string::npos)
             return "readelf does not see the alias";
         return "";
     }},
    {"undefined_symbols_are_the_host_services",
     [](const module_file &f) -> std::string {
         std::set<std::string> got;
         // nm prints blanks, a U and the name, so the name is whatever follows the last blank.
         for (const auto &l : lines(f.tool("nm -u")))
             if (l.size() > 2)
                 got.insert(l.substr(l.find_last_of(' ') + 1));
         // The full list of what dummy imports. The sets must be equal, so a new call to the host
         // and one that has gone away both need a change here.
         const std::set<std::string> want = {
             "__SCT__cond_resched",    "__fentry__",       "__ref_stack_chk_guard", "__stack_chk_fail",
             "__x86_return_thunk",     "alloc_netdev_mqs", "consume_skb",           "dev_addr_mod",
             "dev_lstats_read",        "eth_mac_addr",     "eth_validate_addr",     "ether_setup",
             "ethtool_op_get_ts_info", "free_netdev",      "get_random_bytes",      "netif_carrier_off",
             "netif_carrier_on",       "param_ops_int",    "register_netdevice",    "rtnl_link_register",
             "rtnl_link_unregister",   "rtnl_lock",        "rtnl_unlock",           "skb_clone_tx_timestamp",
             "skb_tstamp_tx",          "this_cpu_off"};
         if (got != want)
             return "undefined: " + join(got);
         return "";
     }},
    {"padding_symbol_before_every_function",
     [](const module_file &f) -> std::string {
         std::vector<symbol_row> syms = symbols(f);
         int functions = 0;
         for (const auto &s : syms) {
             // The padding symbols are functions too and are skipped, or the search would ask for
             // padding before the padding.
             if (s.type != "FUNC" || s.name.rfind("__pfx_", 0) == 0)
                 continue;
             functions++;
             // The padding must end exactly where the function starts, in the same section. A
             // function at 0x30 needs a __pfx_ symbol at 0x20 with size 16.
             bool found = std::any_of(syms.begin(), syms.end(), [&](const symbol_row &p) {
                 return p.name == "__pfx_" + s.name && p.value + 16 == s.value && p.size == 16 &&
                        p.ndx == s.ndx && p.type == "FUNC";
             });
             if (!found)
                 return "no __pfx_ symbol before " + s.name;
         }
         // Without a lower bound, a symbol table that failed to parse would pass, as the loop
         // would have nothing to reject.
         if (functions < 10)
             return "too few functions: " + std::to_string(functions);
         // The padding is no-operation bytes.
         std::string d = f.tool("objdump -d --no-show-raw-insn");
         // Captures the instruction lines under a padding label. Sixteen bytes hold at most 16
         // instructions, and longer no-operations give fewer lines. The next label ends the run,
         // because its address is not followed by a colon.
         std::regex pfx(R"(<__pfx_(\w+)>:\n((?:\s+[0-9a-f]+:\s+\S.*\n){1,16}))");
         for (std::sregex_iterator it(d.begin(), d.end(), pfx), end; it != end; ++it)
             for (const auto &l : lines((*it)[2]))
                 if (l.find("nop") == std::string::npos)
                     return "padding of " + std::string((*it)[1]) + " holds: " + l;
         return "";
     }},
    {"code_follows_the_host_conventions",
     [](const module_file &f) -> std::string {
         std::string d = f.tool("objdump -d --no-show-raw-insn -r");
         // Functions here must return by a jump to __x86_return_thunk, so no return instruction
         // may appear in the disassembly.
         std::regex plain_ret(R"(\s(ret|retq|lret)\b)");
         // An asterisk after call or jmp marks a target taken from a register or memory.
         std::regex indirect(R"(\s(call|jmp)\s+\*)");
         if (std::regex_search(d, plain_ret))
             return "a plain return instruction";
         if (std::regex_search(d, indirect))
             return "an indirect branch without the thunk";
         // Every function entry (aliases share one) begins with the tracing
         // call, after a landing pad where the function is reached through a
         // pointer.
         std::map<std::string, std::string> section_index;
         // Symbols give their section by number and relocations by name. The number is kept as
         // text, so it can be looked up directly with a symbol's ndx.
         std::regex sec_row(R"(\[\s*(\d+)\]\s+(\S+)\s)");
         for (const auto &l : lines(f.tool("readelf -SW"))) {
             std::smatch m;
             if (std::regex_search(l, m, sec_row))
                 section_index[m[1]] = m[2];
         }
         // The section is part of the key because offsets start again at zero in every section of
         // a relocatable file. Aliases fall on one key, and the last name read is kept for
         // messages.
         std::map<std::pair<std::string, u64>, std::string> entries;  // (section, offset) -> name
         for (const auto &s : symbols(f))
             if (s.type == "FUNC" && s.name.rfind("__pfx_", 0) != 0)
                 entries[{section_index[s.ndx], s.value}] = s.name;
         // Holds keys such as ".text:64", with the offset in decimal, for the functions whose
         // address is stored in data.
         std::set<std::string> pointed_to;
         std::regex ptr(R"(R_X86_64_64\s+[0-9a-f]+\s+(\S+) \+ ([0-9a-f]+))");
         // Pointers in data; the tracer's address lists do not count.
         std::string rel;
         bool keep = false;
         for (const auto &l : lines(f.tool("readelf -rW"))) {
             // A heading decides whether the rows below it are kept. The tracer's lists hold code
             // addresses too, and would make functions look as if they were called through a
             // pointer.
             if (l.rfind("Relocation section", 0) == 0)
                 keep = l.find("__mcount_loc") == std::string::npos &&
                        l.find("__patchable_function_entries") == std::string::npos;
             else if (keep)
                 rel += l + "\n";
         }
         for (std::sregex_iterator it(rel.begin(), rel.end(), ptr), end; it != end; ++it) {
             std::string sym = (*it)[1];
             u64 add = std::stoull((*it)[2], nullptr, 16);
             // A pointer may be written against the section or against the function. ".text + 40"
             // means the function at offset 0x40 of .text, and "init_module + 0" names it
             // directly. Both end up as the same kind of key.
             for (const auto &[where, name] : entries)
                 if ((where.first == sym && where.second == add) || (name == sym && add == 0))
                     pointed_to.insert(where.first + ":" + std::to_string(where.second));
         }
         for (const auto &[where, name] : entries) {
             bool needs_pad = pointed_to.count(where.first + ":" + std::to_string(where.second));
             // The landing pad is required for functions reached through a pointer and merely
             // allowed for the others.
             std::string pad =
                 needs_pad ? "\\s+[0-9a-f]+:\\s+endbr64\\s*\\n" : "(?:\\s+[0-9a-f]+:\\s+endbr64\\s*\\n)?";
             // Label, landing pad, then the call with its relocation line. The addend is -4
             // because the processor counts from the end of the 4-byte displacement, while the
             // relocation counts from its start.
             std::regex entry(
                 "\\n[0-9a-f]+ <\\w+>:\\n" + pad +
                 "\\s+[0-9a-f]+:\\s+call\\s+\\S+.*\\n\\s+\\S+\\s+R_X86_64_PLT32\\s+__fentry__-0x4");
             // Find this function's block by its address label.
             char addr[32];
             // objdump prints a label's address as 16 digits at the start of a line, so offset
             // 0x40 is searched as a newline, 0000000000000040 and " <".
             std::snprintf(addr, sizeof addr, "\n%016llx <", static_cast<unsigned long long>(where.second));
             // Dumped one section at a time, since the same offset occurs in several sections and
             // the first hit could be another function.
             std::string sec_dump =
                 run("objdump -d --no-show-raw-insn -r -j " + where.first + " " + f.image_path).out;
             size_t at = sec_dump.find(addr);
             if (at == std::string::npos)
                 return "no code at " + name;
             // The block starts with the newline the pattern begins with. The cut keeps the search
             // near the function's entry.
             std::string block = sec_dump.substr(at, 400);
             if (!std::regex_search(block, entry))
                 return name + (needs_pad ? " lacks the landing pad or" : " lacks") + " the tracing call";
         }
         // Guards against an empty pointer list, which would make the landing pad optional
         // everywhere.
         if (pointed_to.size() < 8)
             return "too few functions reached through pointers";
         if (d.find("%gs:") == std::string::npos || d.find("__ref_stack_chk_guard") == std::string::npos)
             return "no stack-protector check through the host's guard";
         return "";
     }},
    {"relocation_types",
     [](const module_file &f) -> std::string {
         std::set<std::string> types;
         std::regex row(R"(\s(R_X86_64_\w+)\s)");
         std::string r = f.tool("readelf -rW");
         for (std::sregex_iterator it(r.begin(), r.end(), row), end; it != end; ++it)
             types.insert((*it)[1]);
         // The sets must be equal, so a type the compiler newly emits fails, and so does one that
         // is no longer used.
         const std::set<std::string> want = {"R_X86_64_PLT32", "R_X86_64_PC32", "R_X86_64_32S",
                                             "R_X86_64_64"};
         if (types != want)
             return "types: " + join(types);
         return "";
     }},
    {"module_record",
     [](const module_file &f) -> std::string {
         std::vector<u8> rec = section_bytes(f, ".gnu.linkonce.this_module");
         if (rec.size() != 1280)
             return "size";
         if (std::string(reinterpret_cast<const char *>(rec.data() + 0x18)) != "dummy")
             return "name at 0x18";
         // The pointers appear as zero bytes in the record itself, because this relocation format
         // keeps the addend in the relocation table. Their targets can therefore only be read from
         // there.
         auto r = relocations(f, ".gnu.linkonce.this_module");
         // The count is tested first, since looking up a missing offset in the map would add it.
         if (r.size() != 2 || r[0x138] != "R_X86_64_64 init_module" ||
             r[0x4a8] != "R_X86_64_64 cleanup_module")
             return "load and unload pointers at 0x138 and 0x4a8";
         // Everything but the name must be zero. "dummy" with its terminator takes 6 bytes, from
         // 0x18 to 0x1d.
         for (size_t i = 0; i < rec.size(); i++)
             if (rec[i] && !(i >= 0x18 && i < 0x18 + 6))
                 return "non-zero byte at " + std::to_string(i);
         // One 8-byte pointer each. Only the relocation type is compared, not the symbol it points
         // to.
         auto init = relocations(f, ".init.data"), exit = relocations(f, ".exit.data");
         if (init.size() != 1 || init.begin()->second.find("R_X86_64_64") != 0 || exit.size() != 1 ||
             exit.begin()->second.find("R_X86_64_64") != 0)
             return ".init.data/.exit.data pointers";
         return "";
     }},
    {"parameter_record",
     [](const module_file &f) -> std::string {
         std::vector<u8> p = section_bytes(f, "__param");
         const u8 tail[8] = {0x00, 0x00, 0xff, 0x00, 0, 0, 0, 0};  // perm 0, level -1, flags 0
         // Bytes 24 to 31 are the only plain data in the record; the other four 8-byte slots are
         // filled by relocations.
         if (p.size() != 40 || std::memcmp(p.data() + 24, tail, 8) != 0)
             return "permissions, level and flags";
         // Offsets 8 and 16 must name the module record and the integer operations. For 0 and 32
         // only the pointer type is checked, as the symbol there may be a section.
         auto r = relocations(f, "__param");
         if (r.size() != 4 || r[0].find("R_X86_64_64") != 0 || r[8] != "R_X86_64_64 __this_module" ||
             r[16] != "R_X86_64_64 param_ops_int" || r[32].find("R_X86_64_64") != 0)
             return "pointers of the record";
         std::string names = f.tool("readelf -p .rodata");
         if (names.find("numdummies") == std::string::npos)
             return "parameter name text not in .rodata";
         return "";
     }},
    {"notes",
     [](const module_file &f) -> std::string {
         std::vector<u8> n = section_bytes(f, ".note.Tovra");
         const u8 want[] = {6,    0,    0, 0, 4,   0,   0,   0,   0x01, 0x01, 0, 0, 'T', 'o', 'v', 'r',
                            'a',  0,    0, 0, 0,   0,   0,   0,   6,    0,    0, 0, 1,   0,   0,   0,
                            0x00, 0x01, 0, 0, 'T', 'o', 'v', 'r', 'a',  0,    0, 0, 0,   0,   0,   0};
         // The whole section is compared, so sizes, padding and order are all fixed.
         if (n != std::vector<u8>(want, want + sizeof want))
             return ".note.Tovra bytes";
         std::string notes = f.tool("readelf -nW");
         if (notes.find("IBT") == std::string::npos)
             return "no indirect-branch-tracking property";
         std::smatch m;
         if (!std::regex_search(notes, m, std::regex("Build ID: ([0-9a-f]{40})")))
             return "no 20-byte build-id";
         // The build-id is the SHA-1 of the image with its own field zero.
         std::vector<u8> img = f.image;
         // This is the whole note and not just the hash. Its first 16 bytes are the 12-byte note
         // header and the 4-byte owner name, so the hash lies at 16 to 35, the range cleared
         // below.
         std::vector<u8> id = section_bytes(f, ".note.gnu.build-id");
         // Finds the note inside the copy of the image. A hash cannot cover its own value, so the
         // field is cleared before hashing, and f.image stays untouched.
         auto at = std::search(img.begin(), img.end(), id.begin(), id.end());
         std::fill(at + 16, at + 36, 0);
         unsigned char sha[20];
         SHA1(img.data(), img.size(), sha);
         // Forty digits and the terminator. Each snprintf writes two digits and a NUL, which the
         // next round overwrites.
         char hex[41];
         for (int i = 0; i < 20; i++)
             std::snprintf(hex + 2 * i, 3, "%02x", sha[i]);
         if (m[1] != hex)
             return "build-id is not the image's SHA-1";
         std::vector<u8> orc = section_bytes(f, ".orc_header");
         // One is taken off so that the string's terminator is not hashed. This needs
         // orc_format_text to be an array, as sizeof on a pointer would give the pointer's size.
         SHA1(reinterpret_cast<const unsigned char *>(orc_format_text), sizeof orc_format_text - 1, sha);
         if (orc != std::vector<u8>(sha, sha + 20))
             return ".orc_header is not the hash of the unwinder format";
         return "";
     }},
    {"site_lists",
     [](const module_file &f) -> std::string {
         // One return site per thunk jump, one static-call site (the
         // reschedule point), and a call site per direct call, also those
         // the assembler resolved inside a section (no relocation).
         std::string d = f.tool("objdump -dr");
         // Counts matches in the disassembly with relocations. Most patterns span two lines: the
         // instruction and the relocation printed under it.
         auto count = [&](const std::string &pat) {
             std::regex re(pat);
             return static_cast<size_t>(
                 std::distance(std::sregex_iterator(d.begin(), d.end(), re), std::sregex_iterator()));
         };
         size_t thunk_jumps = count(R"(jmp\s+\S+.*\n\s+\S+\s+R_X86_64_PLT32\s+__x86_return_thunk-0x4)");
         size_t fentry = count(R"(call\s+\S+.*\n\s+\S+\s+R_X86_64_PLT32\s+__fentry__-0x4)");
         size_t sct = count(R"(call\s+\S+.*\n\s+\S+\s+R_X86_64_PLT32\s+__SCT__cond_resched-0x4)");
         size_t thunk_calls =
             count(R"(call\s+\S+.*\n\s+\S+\s+R_X86_64_PLT32\s+__x86_indirect_thunk_\w+-0x4)");
         // Calls to the tracer, the static call and the indirect thunks also match the general
         // pattern, so they are taken off. With 50 calls, 20 to the tracer, 1 static and 2 to
         // thunks, 27 remain and .call_sites must be 108 bytes.
         size_t calls = count(R"(\scall\s+[0-9a-f]+ <)") - fentry - sct - thunk_calls;
         // Counts every relocation to the thunk, whatever the instruction. A conditional jump to
         // it, for example, would make the two numbers differ.
         if (count(R"(R_X86_64_PLT32\s+__x86_return_thunk-0x4)") != thunk_jumps)
             return "a return thunk reached other than by a jump";
         std::vector<u8> ret = section_bytes(f, ".return_sites"), st = section_bytes(f, ".static_call_sites"),
                         cs = section_bytes(f, ".call_sites"), mc = section_bytes(f, "__mcount_loc");
         // Entries are 4 bytes in the return, static-call and call lists and 8 bytes in the
         // tracer's list. The lengths are compared, not the addresses inside.
         if (ret.size() != 4 * thunk_jumps || st.size() != 4 || sct != 1 || cs.size() != 4 * calls ||
             mc.size() != 8 * fentry)
             return "site list lengths: return " + std::to_string(ret.size()) + " static " +
                    std::to_string(st.size()) + " call " + std::to_string(cs.size());
         return "";
     }},
    {"trailer",
     [](const module_file &f) -> std::string {
         // Read from the whole file, so the end of the image is worked out from the ELF header and
         // not from the signature length that the constructor used.
         Elf64_Ehdr eh;
         std::memcpy(&eh, f.file.data(), sizeof eh);
         // The section header table comes last in the image, with 64 bytes per header.
         u64 image_len = eh.e_shoff + u64(eh.e_shnum) * 64;
         if (image_len != f.image.size())
             return "image does not end with its section headers";
         // The signature, the 12-byte record and the 28-byte magic text. A length field of 681
         // needs a trailer of 721 bytes.
         if (f.file.size() - image_len != f.sig_len_field + 12 + 28)
             return "trailer is not n + 40 bytes";
         // The record starts 40 bytes before the end. Its first 8 bytes are compared here; the
         // last 4 are the length tested above.
         const u8 *info = f.file.data() + f.file.size() - 40;
         const u8 want[8] = {0, 0, 2, 0, 0, 0, 0, 0};
         if (std::memcmp(info, want, 8) != 0)
             return "information record";
         // The length 28 leaves out the literal's terminator, which is not in the file.
         if (std::memcmp(f.file.data() + f.file.size() - 28, "~Module signature appended~\n", 28) != 0)
             return "magic";
         return "";
     }},
    {"signature_structure",
     [](const module_file &f) -> std::string {
         std::string p = run("openssl cms -cmsout -print -inform DER -in " + f.sig_path).out;
         // The texts follow openssl's printed layout, down to line breaks and indentation. The
         // absent parts matter as much as the present ones: no embedded content, no certificates
         // and no signed attributes, so the signature is made over the image's digest directly.
         for (const char *want :
              {"contentType: pkcs7-signedData", "version: 1", "algorithm: sha256", "eContentType: pkcs7-data",
               "eContent: <ABSENT>", "certificates:\n      <ABSENT>", "d.issuerAndSerialNumber",
               "CN="
               "Build time autogenerated kernel key",
               "signedAttrs:\n          <ABSENT>", "algorithm: rsaEncryption"})
             if (p.find(want) == std::string::npos)
                 return std::string("CMS lacks ") + want + "\n" + p;
         std::string serial = run("openssl x509 -noout -serial -in " + f.cert_pem).out;
         std::smatch m;
         // Two digits per byte, so 20 bytes are 40 digits.
         if (!std::regex_search(serial, m, std::regex("serial=([0-9A-F]+)")) || m[1].length() != 40)
             return "serial number is not 20 bytes: " + serial;
         std::string a = run("openssl asn1parse -inform DER -in " + f.sig_path).out;
         // 1024 hexadecimal digits are 512 bytes. The colon before them and the end anchor after
         // them make the length exact.
         if (!std::regex_search(a, std::regex(R"(prim:\s+OCTET STRING\s+\[HEX DUMP\]:[0-9A-F]{1024}\s*$)")))
             return "no 512-byte signature";
         return "";
     }},
    {"signature_verifies",
     [](const module_file &f) -> std::string {
         // The unchanged image must verify, which also shows that the command used by the next
         // check can succeed.
         std::string v = f.verify(f.image_path);
         if (v.find("Verification successful") == std::string::npos)
             return "openssl: " + v;
         return "";
     }},
    {"signature_fails_after_one_flipped_byte",
     [](const module_file &f) -> std::string {
         // The first, middle and last byte: for an image of 1000 bytes, 0, 500 and 999. Together
         // they show that the signature covers the image from end to end.
         for (size_t at : {size_t(0), f.image.size() / 2, f.image.size() - 1}) {
             // A fresh copy each round, so exactly one bit differs from the signed image.
             std::vector<u8> bad = f.image;
             bad[at] ^= 0x01;
             // The same file is overwritten each round and goes away with the directory.
             std::string path = (f.dir / "bad").string(), error;
             module_write_file(path, bad, error);
             std::string v = f.verify(path);
             if (v.find("Verification successful") != std::string::npos)
                 return "still verifies with byte " + std::to_string(at) + " flipped";
         }
         return "";
     }},
};

// Carries no state of its own; the cases share the_file instead.
class modules_file : public ::testing::TestWithParam<file_check> {};

TEST_P(modules_file, dummy)
{
    const module_file &f = the_file();
    // Stops here when the file could not be read or split, because the checks read ELF headers
    // from the image without testing its size.
    ASSERT_FALSE(f.image.empty()) << "cannot read " << f.path;
    // A check's text is the failure message, so a mismatch prints the reason itself.
    EXPECT_EQ(GetParam().check(f), "");
}

// Names each case after its row, for example modules/modules_file.dummy/elf_header, so a single
// property can be chosen with a test filter.
INSTANTIATE_TEST_SUITE_P(modules, modules_file, ::testing::ValuesIn(checks),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
