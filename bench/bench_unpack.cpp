// Unpacks a kernel-sized payload in paired rounds: each round runs
// unpack_kernel_image as compiled for the image (freestanding, no SSE;
// linked here from the image's own objects) and two references with the
// same segment moves and relocations done by plain host code: Debian's
// libzstd, and the project's own zstd sources built the normal way (-O3,
// default configuration). The first separates the image's cost from the
// library version's, the second the cost of the image's restrictions. The
// order within a round rotates, and each figure is the median of the
// per-round ratios, so a busy machine moves both sides of a ratio alike.
#include <elf.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "arch/types.h"

#include BENCH_PAYLOAD_HEADER

// From the image's objects (decompressor/unpack.h; the bench does not
// include it, since its host form would declare a different payload).
long unpack_kernel_image(u8 *output, u64 virt_addr, void (*on_error)(const char *));
extern "C" const u8 compressed_payload[];

// The project's zstd built the normal way (own_zstd.o, renamed entries).
extern "C" const char *own_ZSTD_versionString();
extern "C" ZSTD_DCtx *own_ZSTD_createDCtx();
extern "C" size_t own_ZSTD_freeDCtx(ZSTD_DCtx *dctx);
extern "C" size_t own_ZSTD_decompressDCtx(ZSTD_DCtx *dctx, void *dst, size_t dst_capacity, const void *src,
                                          size_t src_size);

// What the image's memcpy calls when it warns.
void console_warn(const char *msg) { std::fprintf(stderr, "console_warn: %s\n", msg); }

namespace {

constexpr u64 LINK_BASE = 0x1000000;
constexpr u64 VIRT = 0x5000000;  // any 2 MiB step other than 16 MiB: relocation runs
constexpr size_t FRAME_BYTES = PAYLOAD_PAYLOAD_LENGTH_WORD - 4;
constexpr size_t UNPACKED = PAYLOAD_UNPACKED_LENGTH_WORD;

void on_error(const char *msg)
{
    std::fprintf(stderr, "bench_unpack: unpack_kernel_image failed: %s\n", msg);
    std::exit(1);
}

template <typename T> T rd(const u8 *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The segment moves and relocations, after a reference decompression.
long place_and_relocate(u8 *out)
{
    const auto eh = rd<Elf64_Ehdr>(out);
    std::vector<Elf64_Phdr> ph(eh.e_phnum);
    std::memcpy(ph.data(), out + eh.e_phoff, sizeof(Elf64_Phdr) * eh.e_phnum);
    for (const Elf64_Phdr &p : ph)
        if (p.p_type == PT_LOAD)
            std::memmove(out + p.p_paddr - LINK_BASE, out + p.p_offset, p.p_filesz);
    const u64 delta = VIRT - LINK_BASE;
    const u8 *at = out + UNPACKED;
    for (int wide = 0; wide < 2; wide++) {
        for (u32 e; (e = rd<u32>(at -= 4)) != 0;) {
            u8 *f = out + (u64)(0x7f000000 + (s64)(s32)e);
            if (wide) {
                const u64 v = rd<u64>(f) + delta;
                std::memcpy(f, &v, 8);
            } else {
                const u32 v = rd<u32>(f) + (u32)delta;
                std::memcpy(f, &v, 4);
            }
        }
    }
    return (long)(eh.e_entry - LINK_BASE);
}

void check_length(const char *who, size_t n)
{
    if (n != UNPACKED) {
        std::fprintf(stderr, "bench_unpack: %s failed (%zu)\n", who, n);
        std::exit(1);
    }
}

long debian_unpack(ZSTD_DCtx *dctx, u8 *out)
{
    const size_t n = ZSTD_decompressDCtx(dctx, out, UNPACKED, compressed_payload, FRAME_BYTES);
    check_length(ZSTD_isError(n) ? ZSTD_getErrorName(n) : "libzstd", n);
    return place_and_relocate(out);
}

long own_unpack(ZSTD_DCtx *dctx, u8 *out)
{
    check_length("the project's zstd",
                 own_ZSTD_decompressDCtx(dctx, out, UNPACKED, compressed_payload, FRAME_BYTES));
    return place_and_relocate(out);
}

// The thread's own processor time: time spent descheduled on a busy
// machine does not count (its caches and memory are still shared).
double thread_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double seconds(auto f)
{
    const double t0 = thread_seconds();
    f();
    return thread_seconds() - t0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// What the unpacked image consists of, from its section headers: the ELF
// file's code, its other loaded bytes, its link records (symbols, the
// --emit-relocs sections, names), its headers, the alignment fill between
// them, and the relocation table behind the file.
void print_composition(const u8 *img)
{
    const auto eh = rd<Elf64_Ehdr>(img);
    u64 code = 0, loaded = 0, records = 0, end = eh.e_shoff + (u64)eh.e_shentsize * eh.e_shnum;
    const u64 headers =
        sizeof(Elf64_Ehdr) + (u64)eh.e_phentsize * eh.e_phnum + (u64)eh.e_shentsize * eh.e_shnum;
    for (u16 i = 0; i < eh.e_shnum; i++) {
        const auto sh = rd<Elf64_Shdr>(img + eh.e_shoff + (u64)i * eh.e_shentsize);
        if (sh.sh_type == SHT_NULL || sh.sh_type == SHT_NOBITS)  // no file bytes
            continue;
        if (!(sh.sh_flags & SHF_ALLOC))
            records += sh.sh_size;
        else if (sh.sh_flags & SHF_EXECINSTR)
            code += sh.sh_size;
        else
            loaded += sh.sh_size;
        end = std::max(end, sh.sh_offset + sh.sh_size);
    }
    const u64 fill = end - code - loaded - records - headers;
    const u64 table = UNPACKED - end;
    auto mb = [](u64 n) { return n / 1e6; };
    std::printf("unpacked image: %.2f MB = code %.2f MB, other loaded data %.2f MB, link records %.2f MB,\n"
                "  headers %.3f MB, alignment fill %.2f MB, relocation table %.2f MB\n",
                mb(UNPACKED), mb(code), mb(loaded), mb(records), mb(headers), mb(fill), mb(table));
}

}  // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const size_t area = std::max<size_t>(UNPACKED, PAYLOAD_KERNEL_MEM_BYTES);
    std::vector<u8> image_out(area), debian_out(area), own_out(area);
    ZSTD_DCtx *debian = ZSTD_createDCtx();
    ZSTD_DCtx *own = own_ZSTD_createDCtx();

    // Composition, from one plain decompression; it also touches every
    // page of one buffer before any round is timed.
    check_length("libzstd",
                 ZSTD_decompressDCtx(debian, debian_out.data(), UNPACKED, compressed_payload, FRAME_BYTES));
    print_composition(debian_out.data());

    long entry[3] = {};
    double t[3];
    std::vector<double> vs_debian, vs_own, own_vs_debian;
    std::vector<double> best(3, 1e9);
    // Round 0 warms the buffers and caches and is not counted.
    for (int r = 0; r <= rounds; r++) {
        for (int k = 0; k < 3; k++) {
            const int who = (r + k) % 3;
            if (who == 0)
                t[0] = seconds([&] { entry[0] = unpack_kernel_image(image_out.data(), VIRT, on_error); });
            else if (who == 1)
                t[1] = seconds([&] { entry[1] = debian_unpack(debian, debian_out.data()); });
            else
                t[2] = seconds([&] { entry[2] = own_unpack(own, own_out.data()); });
        }
        if (r == 0)
            continue;
        for (int k = 0; k < 3; k++)
            best[k] = std::min(best[k], t[k]);
        vs_debian.push_back(t[0] / t[1]);
        vs_own.push_back(t[0] / t[2]);
        own_vs_debian.push_back(t[2] / t[1]);
    }
    ZSTD_freeDCtx(debian);
    own_ZSTD_freeDCtx(own);
    // All three must have built the same kernel.
    if (entry[0] != entry[1] || entry[0] != entry[2] ||
        std::memcmp(image_out.data(), debian_out.data(), area) != 0 ||
        std::memcmp(image_out.data(), own_out.data(), area) != 0) {
        std::fprintf(stderr, "bench_unpack: the unpackers disagree\n");
        return 1;
    }
    std::printf("payload: %u bytes compressed, %u unpacked, %u + %u relocations; %d paired rounds\n",
                (unsigned)PAYLOAD_PAYLOAD_LENGTH_WORD, (unsigned)UNPACKED, (unsigned)PAYLOAD_RELOC64_COUNT,
                (unsigned)PAYLOAD_RELOC32_COUNT, rounds);
    const char *names[3] = {"image unpack_kernel_image (image build)",
                            "libzstd (Debian) + same moves         ",
                            "project zstd -O3 default + same moves "};
    for (int k = 0; k < 3; k++)
        std::printf("%s best %7.1f ms (%4.0f MB/s)\n", names[k], best[k] * 1e3, UNPACKED / best[k] / 1e6);
    std::printf("Debian libzstd %s; the project's zstd %s\n", ZSTD_versionString(), own_ZSTD_versionString());
    std::printf("median ratio image / Debian libzstd:   %.3f (goal: at most 1.05)\n", median(vs_debian));
    std::printf("median ratio image / project zstd -O3: %.3f (goal: at most 1.00)\n", median(vs_own));
    std::printf("median ratio project zstd / Debian:    %.3f (the library version's share)\n",
                median(own_vs_debian));
    std::printf("ratios of the best times: image / Debian %.3f, image / project zstd %.3f\n",
                best[0] / best[1], best[0] / best[2]);
    return 0;
}
