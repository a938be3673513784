// The image tool of the build.
//   image_tool banner --release R --asm OUT.S --text OUT.txt
//   image_tool build --realmode RM.elf --protected PM.elf --banner TXT -o IMAGE
//   image_tool verify IMAGE [--protected PM.elf]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/image/image_layout.h"

namespace {

// Gives exit status 2 for a bad command line, which keeps it apart from the 1 that a failed
// operation returns.
int usage()
{
    std::fprintf(stderr,
                 "usage: image_tool banner --release R --asm OUT.S --text OUT.txt\n"
                 "       image_tool build --realmode RM.elf --protected PM.elf --banner TXT -o IMAGE\n"
                 "       image_tool verify IMAGE [--protected PM.elf]\n");
    return 2;
}

bool write_file(const std::string &path, const void *p, size_t n)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *)p, (std::streamsize)n);
    return (bool)out;
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    // Drops line ends at the end of the file, so "R1\r\n" gives "R1". The banner command ends its
    // text file with a newline, which image_build then does not see.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Turns a list of messages into the exit status: an empty list prints nothing and gives 0, so
// verify can pass its result straight through.
int report(const std::vector<std::string> &errors, const char *what)
{
    for (const std::string &e : errors)
        std::fprintf(stderr, "image_tool: %s: %s\n", what, e.c_str());
    return errors.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    std::string cmd = argv[1], release, asm_out, text_out, rm_path, pm_path, banner_path, out_path,
                image_path;
    // Options are collected without regard to the command; an unknown option or a second plain
    // argument ends in the usage text. The commands below then check for the paths they need.
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        // Steps i onto the value, so the loop does not take it for an argument of its own. An
        // option at the end of the line yields an empty string, which counts as not given.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--release")
            release = next();
        else if (a == "--asm")
            asm_out = next();
        else if (a == "--text")
            text_out = next();
        else if (a == "--realmode")
            rm_path = next();
        else if (a == "--protected")
            pm_path = next();
        else if (a == "--banner")
            banner_path = next();
        else if (a == "-o")
            out_path = next();
        else if (image_path.empty() && a[0] != '-')
            image_path = a;
        else
            return usage();
    }
    if (cmd == "banner") {
        if (release.empty() || asm_out.empty() || text_out.empty())
            return usage();
        // In the assembly the text ends in a NUL and is padded with zeros to a multiple of 8, and
        // the size word counts that padding: 20 characters take 21 bytes and give a size of 24.
        std::string text = image_banner_text(release);
        // Whole u64 words, as the entropy fold reads it.
        std::string s = "\t.section .rodata.banner, \"a\"\n\t.balign 8\n\t.globl boot_build_banner\n"
                        "\t.hidden boot_build_banner\nboot_build_banner:\n\t.asciz \"" +
                        text +
                        "\"\n\t.balign 8, 0\nboot_build_banner_end:\n\t.balign 4\n"
                        "\t.globl boot_build_banner_size\n\t.hidden boot_build_banner_size\n"
                        "boot_build_banner_size:\n\t.long boot_build_banner_end - boot_build_banner\n"
                        "\t.section .note.GNU-stack, \"\", @progbits\n";
        std::string t = text + "\n";
        if (!write_file(asm_out, s.data(), s.size()) || !write_file(text_out, t.data(), t.size()))
            return 1;
        return 0;
    }
    if (cmd == "build") {
        if (rm_path.empty() || pm_path.empty() || banner_path.empty() || out_path.empty())
            return usage();
        elf_file rm, pm;
        std::string err;
        if (!rm.load(rm_path, &err) || !pm.load(pm_path, &err))
            return report({err}, "build");
        std::vector<uint8_t> image;
        std::vector<std::string> errors;
        // The output is opened after this succeeds, so a failed build leaves an existing output
        // file as it was.
        if (!image_build(rm, pm, read_text(banner_path), &image, &errors))
            return report(errors, "build");
        if (!write_file(out_path, image.data(), image.size()))
            return report({out_path + ": cannot write"}, "build");
        return 0;
    }
    if (cmd == "verify") {
        if (image_path.empty())
            return usage();
        std::ifstream in(image_path, std::ios::binary);
        // Without this check a missing file would go on to image_verify as an empty image.
        if (!in)
            return report({image_path + ": cannot open"}, "verify");
        std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), {});
        elf_file pm;
        std::string err;
        // The protected ELF is optional here; a null pointer tells image_verify that none was
        // given.
        if (!pm_path.empty() && !pm.load(pm_path, &err))
            return report({err}, "verify");
        return report(image_verify(image, pm_path.empty() ? nullptr : &pm), "verify");
    }
    return usage();
}
