// decompressor_main on the host: the block, the screen, the serial console
// and the hand-back around the sample kernel's real payload, unpacked into
// simulated RAM.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decompressor/confidential/sev.h"
#include "decompressor/console.h"
#include "decompressor/heap.h"
#include "decompressor/main.h"
#include "decompressor/placement/early_idt.h"
#include "decompressor/string.h"
#include "decompressor/unpack.h"
#include "image/boot_format.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/phys_mem.h"
#include SAMPLE_PAYLOAD_HEADER

namespace {

// Physical addresses in simulated RAM. OUTPUT is 16 MiB, a multiple of 2 MiB, so it passes the
// alignment check that MisalignedOutputIsFatal trips.
constexpr u64 BLOCK = 0x80000;
constexpr u64 CMDLINE = 0x81000;
constexpr u64 OUTPUT = 0x1000000;
constexpr u16 COM1 = 0x3f8;

// Filled by the first SetUp and kept for later tests. compressed_payload points into its storage,
// so it must not be resized while a test runs.
std::vector<u8> g_payload;

class DecompressorMain : public ::testing::Test {
protected:
    boot_info_block *bp = nullptr;
    std::string serial;
    // The interrupt-table limit at each byte sent to the serial port.
    std::vector<u16> idt_limit_at_write;

    // Some tests call this again in mid-test to start a new boot. It resets the processor, RAM and
    // decompressor globals, but serial and idt_limit_at_write keep what they have gathered.
    void SetUp() override
    {
        fake_cpu_reset();
        phys_mem_reset();
        if (g_payload.empty()) {
            std::ifstream in(SAMPLE_PAYLOAD_DIR "/payload.bin", std::ios::binary);
            g_payload.assign(std::istreambuf_iterator<char>(in), {});
        }
        // The four values below come from the payload header and must describe the same
        // payload.bin that was read above.
        compressed_payload = g_payload.data();
        payload_length_word = PAYLOAD_PAYLOAD_LENGTH_WORD;
        unpacked_length_word = PAYLOAD_UNPACKED_LENGTH_WORD;
        kernel_mem_bytes = PAYLOAD_KERNEL_MEM_BYTES;
        kernel_reloc_bound = PAYLOAD_KERNEL_RELOC_BOUND;
        // Cleared so that a test which later finds the heap bounds set knows the run itself set
        // them.
        heap_start = heap_end = heap_cursor = nullptr;
        heap_live_count = 0;
        early_nmi_count = 0;
        sev_status_word = 0;
        screen_cols = screen_lines = 0;
        serial_console_port = 0;
        port_io_hooks = {};

        bp = phys_at<boot_info_block>(BLOCK);
        bp->mem_range_count = 1;
        // One usable range, starting at 1 MiB and taking in OUTPUT.
        bp->mem_ranges[0] = {0x100000, 0x20000000, RANGE_USABLE};
        bp->boot_header.image_align = 0x200000;
        // LMF_RANDOMISED is set beforehand so that a run with "nokaslr" can be seen to clear it.
        bp->boot_header.load_mode_flags = LMF_RANDOMISED | LMF_HIGH_LOAD;
        // A non-zero limit and base, so that dropping the table shows up as a change to zero.
        g_fake_cpu.idt = {EARLY_IDT_LIMIT, 0x123000};
        // Writes made before serial_console_port names the port are dropped, because a UART takes
        // its divisor low byte at the same address as its data. Both containers grow together, so
        // index i is the same byte in each.
        g_fake_cpu.port_out = [this](u16 port, int, u32 value) {
            if (port == COM1 && serial_console_port == COM1) {
                serial += (char)value;
                idt_limit_at_write.push_back(g_fake_cpu.idt.limit);
            }
        };
    }

    // Goes after SetUp, and again after a repeated SetUp, since the text and its address both live
    // in simulated RAM.
    void cmdline(const char *s)
    {
        char *c = phys_at<char>(CMDLINE);
        str_copy_test(c, s);
        bp->boot_header.cmdline_addr = (u32)CMDLINE;
    }
    static void str_copy_test(char *d, const char *s)
    {
        // The assignment yields the copied character, so the loop stops after the terminating zero
        // has been copied too.
        while ((*d++ = *s++))
            ;
    }
    u8 *run() { return decompressor_main(bp, (u8 *)OUTPUT); }
};

// In the host build the heap lies above 2^46, so every run ends in the
// destination check: what the steps before it set up is what can be seen.
constexpr u64 HEAP_LIMIT = 1ull << 46;

TEST_F(DecompressorMain, PreparesBlockConsoleAndHeapBeforeTheDestinationChecks)
{
    if ((u64)stub_heap < HEAP_LIMIT)
        GTEST_SKIP() << "heap below 2^46 in this build";
    cmdline("nokaslr earlyprintk=serial");
    // The fake processor throws fake_halted where the real one would stop, which lets the test
    // look at the state left behind.
    EXPECT_THROW(run(), fake_halted);
    EXPECT_NE(serial.find("\r\n\r\nDestination address too large\r\n\r\n -- System halted"),
              std::string::npos)
        << serial;
    EXPECT_EQ(boot_info_ptr, bp);
    // "nokaslr" has removed LMF_RANDOMISED and left the other flag alone.
    EXPECT_EQ(bp->boot_header.load_mode_flags, LMF_HIGH_LOAD);
    EXPECT_EQ(port_io_hooks.out_byte, port_out_byte);
    EXPECT_EQ(heap_start, stub_heap);
    EXPECT_EQ(heap_end, stub_heap + STUB_HEAP_BYTES);
}

// The alignment checks come before the heap check: a head that hands over
// an output off the 2 MiB grid (placement keeps it under "nokaslr") stops.
TEST_F(DecompressorMain, MisalignedOutputIsFatal)
{
    cmdline("nokaslr earlyprintk=serial");
    // 16 MiB plus 1 MiB is 17 MiB, half a step off the 2 MiB grid.
    EXPECT_THROW(decompressor_main(bp, (u8 *)(OUTPUT + 0x100000)), fake_halted);
    EXPECT_NE(
        serial.find("\r\n\r\nDestination physical address inappropriately aligned\r\n\r\n -- System halted"),
        std::string::npos)
        << serial;
}

// The last mem_encrypt word wins, and without one the flag stays clear. The flag is set before the
// halt, so it can be read from the block afterwards.
TEST_F(DecompressorMain, MemEncryptFollowsTheWordOrder)
{
    struct {
        const char *cmdline;
        bool set;
    } cases[] = {
        {"nokaslr mem_encrypt=off mem_encrypt=on", true},
        {"nokaslr mem_encrypt=on mem_encrypt=off", false},
        {"nokaslr mem_encrypt=on", true},
        {"nokaslr", false},
        {nullptr, false},
    };
    for (auto &c : cases) {
        // A fresh block for each case, so that neither the flag nor the command line of the
        // previous one remains.
        SetUp();
        if (c.cmdline)
            cmdline(c.cmdline);
        EXPECT_THROW(run(), fake_halted);
        EXPECT_EQ((bp->boot_header.ext_mode_flags & EMF_MEM_ENCRYPT) != 0, c.set)
            << (c.cmdline ? c.cmdline : "(no command line)");
    }
}

TEST_F(DecompressorMain, TextScreenFromTheBlockAndNoneInAnSevEsGuest)
{
    cmdline("nokaslr");
    // Mode 7 selects the monochrome buffer at 0xb0000 and index port 0x3b4. Mode 3 below selects
    // 0xb8000 and 0x3d4.
    bp->display_info.text_mode = 7;
    bp->display_info.text_cols = 80;
    bp->display_info.text_lines = 25;
    EXPECT_THROW(run(), fake_halted);
    EXPECT_EQ((u64)screen_buffer, 0xb0000u);
    EXPECT_EQ(crtc_index_port, 0x3b4);
    EXPECT_EQ(screen_cols, 80);
    EXPECT_EQ(screen_lines, 25);

    SetUp();
    cmdline("nokaslr");
    bp->display_info.text_mode = 3;
    bp->display_info.text_cols = 80;
    bp->display_info.text_lines = 25;
    sev_status_word = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
    EXPECT_THROW(run(), fake_halted);
    EXPECT_EQ((u64)screen_buffer, 0xb8000u);
    EXPECT_EQ(crtc_index_port, 0x3d4);
    // The buffer and port are still chosen from the mode, but the size stays 0 by 0 although the
    // block says 80 by 25.
    EXPECT_EQ(screen_cols, 0);
    EXPECT_EQ(screen_lines, 0);
}

// Calls decompress_at directly, past the destination checks that end a host run of
// decompressor_main. SetUp therefore provides the block pointer, hooks, console and heap itself.
class DecompressAt : public DecompressorMain {
protected:
    void SetUp() override
    {
        DecompressorMain::SetUp();
        boot_info_ptr = bp;
        // The base SetUp emptied the hooks, so they are filled before the serial port is
        // programmed.
        port_io_hooks = {port_in_byte, port_out_byte, port_out_word};
        serial_port_program(COM1, 115200);
        heap_start = stub_heap;
        heap_end = heap_start + STUB_HEAP_BYTES;
    }
    u8 *unpack() { return decompress_at(OUTPUT, KERNEL_LINK_BASE, decompress_needed_bytes()); }
};

TEST_F(DecompressAt, UnpacksAtTheOutputAndReturnsTheEntry)
{
    u8 *entry = unpack();
    EXPECT_EQ((u64)entry, OUTPUT + PAYLOAD_KERNEL_ENTRY_OFFSET);
    // Zero means that what the unpacking allocated was freed again.
    EXPECT_EQ(heap_live_count, 0);
    // The kernel starts with no early table, and nothing was printed.
    EXPECT_EQ(g_fake_cpu.idt.limit, 0);
    EXPECT_EQ(g_fake_cpu.idt.base, 0u);
    EXPECT_EQ(serial, "");
}

// Early NMIs are reported while the exception table is still in place (an
// SEV-ES guest's console needs its handler).
TEST_F(DecompressAt, EarlyNmisAreReportedBeforeTheTableGoes)
{
    early_nmi_count = 3;
    unpack();
    size_t at = serial.find("Spurious early NMIs ignored: 3\r\n");
    ASSERT_NE(at, std::string::npos) << serial;
    // From the first byte of the message to the end of the output, the old limit was still loaded.
    for (size_t i = at; i < serial.size(); i++)
        EXPECT_EQ(idt_limit_at_write[i], EARLY_IDT_LIMIT);
    EXPECT_EQ(g_fake_cpu.idt.limit, 0);
}

// 0x32efc04 is the larger value and rounds up to 0x3400000, the next multiple of 2 MiB. In the
// second case 0x400000 is larger and already a multiple, so it is unchanged.
TEST(DecompressNeeded, LargerOfUnpackedAndKernelMemoryInWholeUnits)
{
    unpacked_length_word = 0x32efc04;
    kernel_mem_bytes = 0x2a30000;
    EXPECT_EQ(decompress_needed_bytes(), 0x3400000u);
    unpacked_length_word = 0x100000;
    kernel_mem_bytes = 0x400000;
    EXPECT_EQ(decompress_needed_bytes(), 0x400000u);
}

}  // namespace
