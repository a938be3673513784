// The processor check, the BIOS memory, keyboard and disk records, the A20
// gate and the way out of real mode.
#include "tests/unit/setup/setup_fixture.h"

namespace {

// CPUID returns the vendor text in EBX, EDX, ECX order, low byte first: 0x756e6547 holds the bytes
// of Genu. The constants are named after those registers.
constexpr u32 INTEL_B = 0x756e6547, INTEL_D = 0x49656e69, INTEL_C = 0x6c65746e;  // GenuineIntel
constexpr u32 AMD_B = 0x68747541, AMD_D = 0x69746e65, AMD_C = 0x444d4163;        // AuthenticAMD
// The bits of CPUID 1 EDX that the check demands: 0 (FPU), 5 (MSR), 6 (PAE), 8 (CX8), 15 (CMOV),
// 24 (FXSR), 25 (SSE) and 26 (SSE2). Tests clear single bits to make one feature go missing.
constexpr u32 WORD0_ALL = 0x07008161;

class SetupCpu : public SetupTest {
protected:
    // family/model as CPUID 1 EAX; lm: long mode in 0x80000001 EDX.
    void cpu(u32 b, u32 d, u32 c, u32 eax1, u32 edx1, bool lm, u32 max_leaf = 7)
    {
        // The parameters come in the order the vendor text is spelled, b, d, c, while set_cpuid
        // takes EAX, EBX, ECX, EDX, hence the swap.
        g_fake_cpu.set_cpuid(0, {max_leaf, b, c, d});
        g_fake_cpu.set_cpuid(1, {eax1, 0, 0, edx1});
        // The highest extended leaf has to be at least 0x80000001, or the long mode bit would not
        // be looked up.
        g_fake_cpu.set_cpuid(0x80000000, {0x80000008, 0, 0, 0});
        g_fake_cpu.set_cpuid(0x80000001, {0, 0, 0, lm ? 0x20000000u : 0u});
    }
    std::string check(int *rc)
    {
        *rc = cpu_check_and_report();
        return g_rm.teletype;
    }
};

TEST_F(SetupCpu, Outcomes)
{
    // A processor without long mode is reported by its level alone, with no list of features.
    // Families above 6 are shown as i686, and one without leaf 1 as i486. When long mode is there,
    // the missing features are listed in bit order.
    struct row {
        const char *what;
        u32 eax1, edx1;
        bool lm;
        u32 max_leaf;
        int rc;
        const char *text;
    } rows[] = {
        {"fit", 0x6f6, WORD0_ALL, true, 7, 0, ""},
        {"no cmov", 0x6f6, WORD0_ALL & ~(1u << 15), true, 7, -1,
         "This kernel requires the following features not present on the CPU:\r\ncmov \r\n"},
        {"no cmov, no sse2", 0x6f6, WORD0_ALL & ~(1u << 15 | 1u << 26), true, 7, -1,
         "This kernel requires the following features not present on the CPU:\r\ncmov sse2 \r\n"},
        {"32-bit family 6", 0x6f6, WORD0_ALL, false, 7, -1,
         "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
        {"32-bit family 15", 0xf00, WORD0_ALL, false, 7, -1,
         "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
        {"no leaf 1", 0, 0, false, 0, -1,
         "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n"},
        {"family 5", 0x500, WORD0_ALL, false, 7, -1,
         "This kernel requires an x86-64 CPU, but only detected an i586 CPU.\r\n"},
    };
    for (auto &r : rows) {
        // Each row needs an empty screen and a fresh processor, as the texts are compared in full.
        SetUp();
        cpu(INTEL_B, INTEL_D, INTEL_C, r.eax1, r.edx1, r.lm, r.max_leaf);
        int rc;
        EXPECT_EQ(check(&rc), r.text) << r.what;
        EXPECT_EQ(rc, r.rc) << r.what;
    }
}

TEST_F(SetupCpu, ModelAndFamilyWords)
{
    // In 0x306a9 the family is 6, the model nibble is 0xa and the extended model is 3, which
    // combine to model 0x3a.
    cpu(INTEL_B, INTEL_D, INTEL_C, 0x000306a9, WORD0_ALL, true);
    // ECX of leaf 7 ends up in feature word 16.
    g_fake_cpu.set_cpuid(7, 0, {0, 0, 0x1234, 0});
    int level;
    EXPECT_EQ(cpu_requirements_check(&level, nullptr, nullptr), 0);
    // Long mode raises the level to 64, whatever the family is.
    EXPECT_EQ(level, 64);
    EXPECT_EQ(setup_cpu_feature_words.cpu_family, 6u);
    EXPECT_EQ(setup_cpu_feature_words.cpu_model, 0x3au);
    EXPECT_EQ(setup_cpu_feature_words.feature_words[16], 0x1234u);
    // The vendor words are stored in EBX, EDX, ECX order, so their bytes read as plain text.
    EXPECT_EQ(std::string((const char *)setup_vendor_words, 12), "GenuineIntel");
}

TEST_F(SetupCpu, FpuBitWithoutLeafOne)
{
    // EM is bit 2 and TS bit 3, and either one would make FPU instructions trap. The probe clears
    // both and keeps bit 4, so 0x1c becomes 0x10.
    g_rm.cr0 = 0x1c;  // EM and TS set
    cpu(INTEL_B, INTEL_D, INTEL_C, 0, 0, false, 0);
    setup_cpu_features_probe();
    EXPECT_EQ(g_rm.cr0, 0x10u);
    // CPUID has no leaf 1 here, so the FPU bit can only come from trying the FPU itself.
    EXPECT_EQ(setup_cpu_feature_words.feature_words[0], 1u);
}

TEST_F(SetupCpu, PaeForcing)
{
    // Family 6 model 13 missing nothing but PAE: refused unless "forcepae"
    // (or no way to read the command line).
    struct row {
        const char *line;  // nullptr: no command line
        const char *warning;
        bool pae_missing;
    } rows[] = {
        {"", "WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\r\n", true},
        {"forcepae", "WARNING: Forcing PAE in CPU flags\r\n", false},
        {nullptr, "WARNING: Forcing PAE in CPU flags\r\n", false},
    };
    for (auto &r : rows) {
        SetUp();
        if (r.line)
            set_cmdline(r.line);
        // 0x6d6 is family 6, model 13, and clearing bit 6 takes away PAE alone.
        cpu(INTEL_B, INTEL_D, INTEL_C, 0x6d6, WORD0_ALL & ~(1u << 6), true);
        u32 *missing = nullptr;
        int rc = cpu_requirements_check(nullptr, nullptr, &missing);
        EXPECT_EQ(g_rm.teletype, r.warning);
        EXPECT_EQ(rc, r.pae_missing ? -1 : 0);
        // The pointer to the missing words is set only when something is still missing after the
        // fix-up.
        EXPECT_EQ(missing != nullptr, r.pae_missing);
    }
    // Long mode missing as well: the fix-ups are for word 0 alone.
    {
        SetUp();
        set_cmdline("forcepae");
        // The absent long mode bit makes a second feature word incomplete, so forcepae is not even
        // looked at and no warning is printed.
        cpu(INTEL_B, INTEL_D, INTEL_C, 0x6d6, WORD0_ALL & ~(1u << 6), false);
        EXPECT_EQ(cpu_requirements_check(nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(g_rm.teletype, "");
    }
}

TEST_F(SetupCpu, AmdSseFixup)
{
    // This processor shows SSE only once bit 15 of MSR 0xc0010015 is clear.
    cpu(AMD_B, AMD_D, AMD_C, 0x6f6, WORD0_ALL & ~(3u << 25), true);
    // The extra bit 0x10 shows that the fix-up clears bit 15 and leaves the rest of the register
    // alone.
    g_fake_cpu.msr[0xc0010015] = 0x8000 | 0x10;
    // CPUID changes only after the write, so the check passes only if the program reads the
    // features again afterwards.
    g_fake_cpu.on_wrmsr = [](u32 msr, u64 v) {
        if (msr == 0xc0010015 && !(v & 0x8000))
            g_fake_cpu.set_cpuid(1, {0x6f6, 0, 0, WORD0_ALL});
    };
    EXPECT_EQ(cpu_requirements_check(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(g_fake_cpu.msr[0xc0010015], 0x10u);

    // Something besides SSE missing: no fix-up is tried.
    SetUp();
    // CMOV is missing along with SSE, so the missing set is not the one this fix-up is for.
    cpu(AMD_B, AMD_D, AMD_C, 0x6f6, WORD0_ALL & ~(1u << 15 | 1u << 25), true);
    EXPECT_EQ(cpu_requirements_check(nullptr, nullptr, nullptr), -1);
    EXPECT_TRUE(g_fake_cpu.msr_writes.empty());
}

TEST_F(SetupCpu, CentaurCx8Fixup)
{
    cpu(0x746e6543, 0x48727561, 0x736c7561, 0x6f6, WORD0_ALL & ~(1u << 8), true);  // CentaurHauls
    // Bits 1 and 7 are added to the value found: 0x1 | 0x82 is 0x83. The fake's CPUID does not
    // react to this write, so the program must set the CX8 bit in its own feature words for the
    // check to pass.
    g_fake_cpu.msr[0x1107] = 0x1;
    EXPECT_EQ(cpu_requirements_check(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(g_fake_cpu.msr[0x1107], 0x83u);
}

TEST_F(SetupCpu, TransmetaFixup)
{
    // The feature mask MSR, opened to all ones, shows the hidden bits in
    // CPUID 1; the processor's own mask is put back afterwards.
    cpu(0x756e6547, 0x54656e69, 0x3638784d, 0x543, WORD0_ALL & ~(1u << 15), true);  // GenuineTMx86
    // The upper half has to survive both writes, since only the low 32 bits are the mask.
    g_fake_cpu.msr[0x80860004] = 0x12345678'0000ff00ull;
    // CMOV is visible only while the low half is all ones, so the features must be read between
    // opening the mask and putting it back.
    g_fake_cpu.on_wrmsr = [](u32 msr, u64 v) {
        if (msr == 0x80860004)
            g_fake_cpu.set_cpuid(1,
                                 {0x543, 0, 0, (u32)v == 0xffffffffu ? WORD0_ALL : WORD0_ALL & ~(1u << 15)});
    };
    EXPECT_EQ(cpu_requirements_check(nullptr, nullptr, nullptr), 0);
    // Exactly two writes, in this order: the opened mask, then the original value.
    EXPECT_EQ(g_fake_cpu.msr_writes,
              (std::vector<std::pair<u32, u64>>{{0x80860004, 0x12345678'ffffffffull},
                                                {0x80860004, 0x12345678'0000ff00ull}}));
}

class SetupMemory : public SetupTest {
protected:
    // An E820 BIOS that answers `rows` rows; bad_at: the call (1-based)
    // that returns a wrong signature; cf_at: the call that sets the carry.
    void e820_bios(int rows, int bad_at = 0, int cf_at = 0)
    {
        // SetUp does not reset this counter, so it starts over with each new BIOS.
        calls = 0;
        // The parameters are captured by value because the handler outlives this function. The
        // counter is a member so that the test can read it after the run.
        g_rm.bios = [=, this](u8 n, bios_reg_block &r) {
            if (n != 0x15 || r.eax != 0xe820)
                return;
            int k = ++calls;
            // Returning here leaves the carry flag set, which is how the BIOS reports failure.
            if (k == cf_at)
                return;
            r.eflags &= ~FLAG_CF;
            r.eax = k == bad_at ? 0x12345678 : 0x534d4150;
            // Row k starts at k MiB, so a lost, repeated or misplaced row shows in the range_start
            // checks.
            mem_range row{(u64)k << 20, 0x1000, RANGE_USABLE};
            std::memcpy(fake_rm_at(r.es, r.edi), &row, sizeof row);
            // A continuation value of 0 marks the last row.
            r.ebx = k < rows ? (u32)k : 0;
        };
    }
    int calls = 0;
};

TEST_F(SetupMemory, E820)
{
    // The table takes 128 rows, and a longer map ends the calls there. A wrong signature throws
    // away the rows already gathered (four in the third case), while a carry only ends the map:
    // set at the fourth call, it keeps three rows.
    struct row {
        int rows, bad_at, cf_at;
        u32 count;
        int calls;
    } rows[] = {
        {5, 0, 0, 5, 5}, {130, 0, 0, 128, 128}, {10, 5, 0, 0, 5}, {10, 0, 1, 0, 1}, {10, 0, 4, 3, 4},
    };
    for (auto &r : rows) {
        SetUp();
        e820_bios(r.rows, r.bad_at, r.cf_at);
        memory_map_collect();
        EXPECT_EQ(setup_block.mem_range_count, r.count) << r.rows << " " << r.bad_at << " " << r.cf_at;
        EXPECT_EQ(calls, r.calls);
        for (u32 i = 0; i < setup_block.mem_range_count; i++)
            EXPECT_EQ(setup_block.mem_ranges[i].range_start, (u64)(i + 1) << 20);
    }
    // The rows' continuation values are passed back to the BIOS.
    SetUp();
    e820_bios(3);
    memory_map_collect();
    std::vector<u32> ebx;
    for (auto &c : g_rm.calls)
        if (c.int_no == 0x15 && c.in.eax == 0xe820) {
            ebx.push_back(c.in.ebx);
            EXPECT_EQ(c.in.ecx, 20u);
            EXPECT_EQ(c.in.edx, 0x534d4150u);
        }
    // The first call passes 0, and each later call the value returned by the one before.
    EXPECT_EQ(ebx, (std::vector<u32>{0, 1, 2}));
}

TEST_F(SetupMemory, E801And88)
{
    // AX counts KiB from 1 to 16 MiB and BX blocks of 64 KiB above that. Only a full AX of 0x3c00
    // (15 MiB) lets BX be added: 0x3c00 + 0x100 * 64 = 0x7c00. A smaller AX means a hole below 16
    // MiB, so BX is ignored, and a larger one is rejected as 0. Non-zero CX and DX replace AX and
    // BX, as in the third row: 0x3c00 + 0x200 * 64 = 0xbc00.
    struct row {
        bool cf801;
        u16 ax, bx, cx, dx;
        u32 high;
        bool cf88;
        u16 ax88, ext;
    } rows[] = {
        {false, 0x3c00, 0x100, 0, 0, 0x7c00, false, 0x3c00, 0x3c00},
        {false, 0x2000, 0x999, 0, 0, 0x2000, false, 0x1234, 0x1234},
        {false, 0x1000, 0x10, 0x3c00, 0x200, 0xbc00, true, 0x1234, 0},
        {false, 0x3c01, 0x10, 0, 0, 0, false, 0, 0},
        {true, 0x3c00, 0x100, 0, 0, 0, true, 0xbeef, 0},
    };
    for (auto &r : rows) {
        SetUp();
        g_rm.bios = [&](u8 n, bios_reg_block &reg) {
            if (n == 0x15 && reg.ax == 0xe801) {
                if (!r.cf801)
                    reg.eflags &= ~FLAG_CF;
                // The registers are filled even when the carry stays set, so a program that
                // ignores the carry would store these values.
                reg.ax = r.ax, reg.bx = r.bx, reg.cx = r.cx, reg.dx = r.dx;
            } else if (n == 0x15 && reg.ah == 0x88) {
                if (!r.cf88)
                    reg.eflags &= ~FLAG_CF;
                reg.ax = r.ax88;
            }
        };
        memory_map_collect();
        EXPECT_EQ(setup_block.high_mem_kib, r.high);
        EXPECT_EQ(setup_block.display_info.legacy_ext_mem_kib, r.ext);
    }
}

// The output area (the load address rounded up to the alignment, at least
// 16 MiB, and init_bytes after it) against the usable E820 rows.
TEST_F(SetupMemory, KernelAreaShortfall)
{
    constexpr u64 M = 1 << 20;
    struct Row {
        u64 start, length;
        u32 kind;
    };
    // With a load address of 1 MiB the area is 16 to 25 MiB, so a map that ends at 24 MiB lacks
    // 1024 KiB. The shortfall runs from the first gap to the end of the area: a reserved row at 20
    // MiB costs 5 MiB although usable memory follows at 21. A load address of 49 MiB with 16 MiB
    // alignment moves the start to 64 MiB.
    const struct {
        const char *what;
        u32 load, align, init;
        std::vector<Row> rows;
        u32 missing_kib;
        u64 start;
    } cases[] = {
        {"no map: nothing known", 0x100000, 2 * M, 9 * M, {}, 0, 16 * M},
        {"one row covers it", 0x100000, 2 * M, 9 * M, {{0, 640 << 10, 1}, {M, 255 * M, 1}}, 0, 16 * M},
        {"ends 1 MiB short", 0x100000, 2 * M, 9 * M, {{M, 23 * M, 1}}, 1024, 16 * M},
        {"split rows out of order", 0x100000, 2 * M, 9 * M, {{20 * M, 10 * M, 1}, {M, 19 * M, 1}}, 0, 16 * M},
        {"a reserved row in between",
         0x100000,
         2 * M,
         9 * M,
         {{M, 19 * M, 1}, {20 * M, M, 2}, {21 * M, 10 * M, 1}},
         5 * 1024,
         16 * M},
        {"nothing usable at the start", 0x100000, 2 * M, 9 * M, {{17 * M, 100 * M, 1}}, 9 * 1024, 16 * M},
        {"a high load rounds up", 0x3100000, 16 * M, 4 * M, {{M, 127 * M, 1}}, 0, 64 * M},
        {"a high load past the map", 0x3100000, 16 * M, 4 * M, {{M, 65 * M, 1}}, 2 * 1024, 64 * M},
    };
    for (auto &c : cases) {
        SetUp();
        hdr().pm_entry_addr = c.load;
        hdr().image_align = c.align;
        hdr().init_bytes = c.init;
        // The rows go straight into setup_block, so these cases need no BIOS.
        setup_block.mem_range_count = (u8)c.rows.size();
        for (size_t i = 0; i < c.rows.size(); i++)
            setup_block.mem_ranges[i] = mem_range{c.rows[i].start, c.rows[i].length, c.rows[i].kind};
        u64 start = 0, end = 0;
        EXPECT_EQ(kernel_area_shortfall(&start, &end), c.missing_kib) << c.what;
        EXPECT_EQ(start, c.start) << c.what;
        EXPECT_EQ(end, c.start + c.init) << c.what;
    }
}

TEST_F(SetupMemory, KeyboardAndE980)
{
    g_rm.bios = [](u8 n, bios_reg_block &r) {
        if (n == 0x16 && r.ah == 0x02)
            r.al = 0x20;
        // The service answers only when the request carries this EDX value, so the test also
        // checks what the program passes in.
        if (n == 0x15 && r.ax == 0xe980 && r.edx == 0x47534943) {
            r.eflags &= ~FLAG_CF;
            r.eax = 1, r.ebx = 2, r.ecx = 3, r.edx = 4;
        }
    };
    keyboard_collect();
    e980_collect();
    EXPECT_EQ(setup_block.kbd_shift_flags, 0x20);
    // Function 0x0305 sets the keyboard's repeat rate, and it must be called once.
    EXPECT_EQ(count_calls(0x16, 0x0305, false), 1);
    EXPECT_EQ(setup_block.bios_e980_result.e980_ebx, 2u);
    EXPECT_EQ(setup_block.bios_e980_result.e980_edx, 4u);

    // Without the service nothing is kept.
    SetUp();
    // The carry stays set although EAX changes, so 0x8600 must not reach the block.
    g_rm.bios = [](u8, bios_reg_block &r) { r.eax = 0x8600; };
    e980_collect();
    EXPECT_EQ(setup_block.bios_e980_result.e980_eax, 0u);
}

class SetupDisks : public SetupTest {
protected:
    // Drives 0x80.. 0x80 + n - 1 have extensions; sig_ok: drives whose
    // sector 0 ends in 0xAA55.
    void disks(int n, std::vector<int> sig_ok, u16 sector_size = 512)
    {
        // Captured by value, because the handler is called after this function has returned.
        g_rm.bios = [=](u8 no, bios_reg_block &r) {
            if (no != 0x13)
                return;
            // Other drive numbers return with the carry set, which is how an absent drive answers.
            int d = r.dl - 0x80;
            if (d < 0 || d >= n)
                return;
            if (r.ah == 0x41 && r.bx == 0x55aa) {
                r.eflags &= ~FLAG_CF;
                // The swapped signature in BX confirms the extensions. AH carries their version
                // and CX the supported subsets.
                r.bx = 0xaa55, r.ah = 0x30, r.cx = 7;
            } else if (r.ah == 0x48) {
                u8 *p = fake_rm_at(r.ds, r.esi);
                // The sector size sits at offset 0x18 of the parameter buffer, low byte first.
                p[0x18] = (u8)sector_size, p[0x19] = (u8)(sector_size >> 8);
            } else if (r.ah == 0x08) {
                r.eflags &= ~FLAG_CF;
                // The top two bits of CL are bits 8 and 9 of the last cylinder, so CH 0x10 and CL
                // 0xff give cylinder 0x310 and 63 sectors.
                r.ch = 0x10, r.cl = 0xc0 | 63, r.dh = 15;
            } else if (r.ax == 0x0201) {
                r.eflags &= ~FLAG_CF;
                u8 *buf = fake_rm_at(r.es, r.ebx);
                // The disk signature at 0x1b8 differs per drive, so a value stored under the wrong
                // index is noticed.
                buf[0x1b8] = (u8)(0x10 + d);
                bool ok = false;
                for (int s : sig_ok)
                    ok |= s == d;
                if (ok)
                    buf[0x1fe] = 0x55, buf[0x1ff] = 0xaa;
            }
        };
    }
    // Sectors are read only if the loader granted a heap and it has room for the buffer, so both
    // the flag and the end are set.
    void heap(u32 end)
    {
        hdr().load_mode_flags |= LMF_HEAP_OK;
        setup_heap.heap_end = end;
    }
};

TEST_F(SetupDisks, RecordsAndSignatures)
{
    set_cmdline("");
    disks(2, {0});
    heap(0x8000);
    disk_info_collect();
    EXPECT_EQ(g_rm.teletype, "Probing EDD (edd=off to disable)... ok\r\n");
    ASSERT_EQ(setup_block.disk_info_count, 2);
    const disk_info_record &d = setup_block.disk_info[1];
    EXPECT_EQ(d.drive_number, 0x81);
    EXPECT_EQ(d.edd_version, 0x30);
    EXPECT_EQ(d.edd_support, 7);
    EXPECT_EQ(d.legacy_max_cyl, 0x310);
    EXPECT_EQ(d.legacy_max_head, 15);
    EXPECT_EQ(d.legacy_sectors, 63);
    // The fake does not write this byte: it is the buffer length, 74, that the program must fill
    // in before the call.
    EXPECT_EQ(d.drive_params[0], 0x4a);
    EXPECT_EQ(setup_block.mbr_signatures[0], 0x10u);
    EXPECT_EQ(setup_block.mbr_signatures[1], 0x11u);
    // Drive 0x81 has its signature stored although its sector lacks 0xAA55, but it does not add to
    // the count.
    EXPECT_EQ(setup_block.mbr_sig_count, 1);
}

TEST_F(SetupDisks, Options)
{
    // quiet silences the text and nothing else. skipmbr matches as a prefix, so skipmbrX still
    // skips the sectors, whereas skip must match exactly and skipx has no effect. off stops the
    // probing altogether.
    struct row {
        const char *line;
        bool text;
        int records;
        bool sigs;
    } rows[] = {
        {"edd=off", false, 0, false}, {"edd=skipmbr", true, 2, false},
        {"edd=skip", true, 2, false}, {"edd=skipmbrX quiet", false, 2, false},
        {"edd=on", true, 2, true},    {"edd=skipx", true, 2, true},
    };
    for (auto &r : rows) {
        SetUp();
        set_cmdline(r.line);
        disks(2, {0, 1});
        heap(0x8000);
        disk_info_collect();
        EXPECT_EQ(!g_rm.teletype.empty(), r.text) << r.line;
        EXPECT_EQ(setup_block.disk_info_count, r.records) << r.line;
        EXPECT_EQ(setup_block.mbr_signatures[0] != 0, r.sigs) << r.line;
        // Every drive number is read, with or without extensions.
        EXPECT_EQ(count_calls(0x13, 0x0201, false), r.sigs ? 16 : 0) << r.line;
    }
}

TEST_F(SetupDisks, LimitsAndHeap)
{
    disks(8, {});
    heap(0x8000);
    disk_info_collect();
    // The table holds six records, and further drives are dropped.
    EXPECT_EQ(setup_block.disk_info_count, 6);
    EXPECT_EQ(count_calls(0x13, 0x41), 16);  // every drive is still probed

    // Without the loader's heap permission no sector is read.
    SetUp();
    disks(2, {0});
    disk_info_collect();
    EXPECT_EQ(count_calls(0x13, 0x0201, false), 0);

    // The buffer must end inside the heap the stack rule left: with a heap
    // end just short of one sector nothing is read.
    SetUp();
    disks(1, {0});
    // A heap of 256 bytes is too small for a 512-byte sector.
    heap(g_rm.mem_end + 0x100);
    disk_info_collect();
    EXPECT_EQ(count_calls(0x13, 0x0201, false), 0);

    // A 4 KiB-sector drive gets a buffer aligned to 4 KiB.
    SetUp();
    disks(1, {0}, 4096);
    // The end leaves room for rounding up to the next 4 KiB boundary and for a whole 4 KiB sector
    // after it.
    heap(0xf000);
    disk_info_collect();
    int reads = 0;
    for (auto &c : g_rm.calls)
        if (c.int_no == 0x13 && c.in.ax == 0x0201 && c.in.dl == 0x80) {
            // The alignment applies to the linear address, so the segment base has to be added
            // before the remainder is taken.
            EXPECT_EQ((g_rm.ds * 16u + c.in.ebx) % 4096, 0u);
            reads++;
        }
    // Without this count the alignment check would also pass if drive 0x80 were never read.
    EXPECT_EQ(reads, 1);
}

class SetupA20 : public SetupTest {
protected:
    void SetUp() override
    {
        // The base class has to run first, because resetting the fakes would remove the handlers
        // installed below.
        SetupTest::SetUp();
        // All methods start out broken, so a test turns on the one it wants after calling SetUp.
        kbc_present = true, kbc_works = fast_works = bios_works = false;
        last_cmd = 0;
        g_fake_cpu.port_in = [this](u16 port, int) -> u32 {
            // A status of 0 means the controller is ready for a command, and 0xff is what an empty
            // port reads.
            if (port == 0x64)
                return kbc_present ? 0 : 0xff;
            if (port == 0x92)
                return 0x00;
            return 0xff;
        };
        g_fake_cpu.port_out = [this](u16 port, int, u32 v) {
            // The gate opens only if 0xdf arrives as the data byte of command 0xd1, so the order
            // of the two writes is tested as well.
            if (port == 0x60 && last_cmd == 0xd1 && v == 0xdf && kbc_works)
                g_rm.a20 = true;
            if (port == 0x64)
                last_cmd = v;
            if (port == 0x92 && (v & 2) && fast_works)
                g_rm.a20 = true;
        };
        // The carry is not cleared, so the program has to find out from memory whether the call
        // opened the gate.
        g_rm.bios = [this](u8 n, bios_reg_block &r) {
            if (n == 0x15 && r.ax == 0x2401 && bios_works)
                g_rm.a20 = true;
        };
    }
    bool kbc_present = true, kbc_works = false, fast_works = false, bios_works = false;
    u32 last_cmd = 0;
};

TEST_F(SetupA20, MethodOrder)
{
    // With the gate already open, the first test of memory ends the work before the BIOS is asked.
    g_rm.a20 = true;
    EXPECT_EQ(a20_gate_open(), 0);
    EXPECT_EQ(count_calls(0x15, 0x2401, false), 0);

    SetUp();
    bios_works = true;
    EXPECT_EQ(a20_gate_open(), 0);
    EXPECT_EQ(count_calls(0x15, 0x2401, false), 1);
    EXPECT_TRUE(port_writes().size() <= 64u);  // no controller commands

    SetUp();
    kbc_works = true;
    EXPECT_EQ(a20_gate_open(), 0);
    std::vector<std::pair<u16, u32>> cmds;
    // Writes to port 0x80 only serve as short delays and are left out of the comparison.
    for (auto &w : port_writes())
        if (w.first != 0x80)
            cmds.push_back(w);
    // Command 0xd1 announces a write to the output port, 0xdf is the value with A20 on, and 0xff
    // is a null command that ends the sequence.
    EXPECT_EQ(cmds, (std::vector<std::pair<u16, u32>>{{0x64, 0xd1}, {0x60, 0xdf}, {0x64, 0xff}}));

    // No controller: 32 readings of 0xff skip it, and the fast gate follows.
    SetUp();
    kbc_present = false;
    fast_works = true;
    EXPECT_EQ(a20_gate_open(), 0);
    size_t status_reads = 0;
    for (auto &a : g_fake_cpu.ports)
        status_reads += !a.write && a.port == 0x64;
    EXPECT_EQ(status_reads, 32u);
    cmds.clear();
    for (auto &w : port_writes())
        if (w.first != 0x80)
            cmds.push_back(w);
    // The port read 0x00 and only bit 1 is added. Bit 0 has to stay clear, as setting it resets
    // the machine.
    EXPECT_EQ(cmds, (std::vector<std::pair<u16, u32>>{{0x92, 0x02}}));
}

TEST_F(SetupA20, WrapTestRestoresTheWord)
{
    // Seeds the word that the wrap test overwrites while it looks for the alias.
    std::memcpy(&g_rm.mem[0x200], "\x11\x22\x33\x44", 4);
    EXPECT_EQ(a20_wrap_test(8), 0);  // A20 off: the two addresses alias
    g_rm.a20 = true;
    EXPECT_NE(a20_wrap_test(8), 0);
    // Checked after both outcomes, since the word must come back whether or not the addresses
    // alias.
    EXPECT_EQ(std::memcmp(&g_rm.mem[0x200], "\x11\x22\x33\x44", 4), 0);
}

TEST_F(SetupA20, LeavingRealMode)
{
    // An open gate keeps the port writes of the A20 methods out of the list checked below.
    g_rm.a20 = true;
    hdr().pm_entry_addr = 0x100000;
    try {
        leave_real_mode();
        FAIL();
    } catch (const fake_pm_entered &e) {
        EXPECT_EQ(e.entry, 0x100000u);
        EXPECT_EQ(e.block_linear, g_rm.ds * 16u + rm_ds_off(&setup_block));
    }
    EXPECT_TRUE(g_rm.interrupts_off);
    std::vector<std::pair<u16, u32>> w;
    for (auto &p : port_writes())
        if (p.first != 0x80)
            w.push_back(p);
    EXPECT_EQ(w, (std::vector<std::pair<u16, u32>>{
                     {0x70, 0x80}, {0xf0, 0}, {0xf1, 0}, {0xa1, 0xff}, {0x21, 0xfb}}));
    // The empty interrupt table cannot serve an interrupt, which is why all sources are shut off
    // before this point.
    EXPECT_EQ(g_rm.idt_limit, 0);
    EXPECT_EQ(g_rm.idt_base, 0u);
    // A limit is the size less one: 0x28 bytes, five descriptors of eight bytes.
    EXPECT_EQ(g_rm.gdt_limit, 0x27);

    // A loader's hook replaces the program's own interrupt and NMI disabling.
    SetUp();
    g_rm.a20 = true;
    // A far pointer with the segment in the upper half: 1234:0056.
    hdr().realmode_hook = 0x12340056;
    EXPECT_THROW(leave_real_mode(), fake_pm_entered);
    EXPECT_EQ(g_rm.far_calls, (std::vector<u32>{0x12340056}));
    EXPECT_FALSE(g_rm.interrupts_off);
    for (auto &p : port_writes())
        EXPECT_NE(p.first, 0x70);
}

}  // namespace
