// BIOS disk records (EDD) and the MBR signatures of the hard disks.
#include "arch/realmode.h"
#include "image/setup/setup.h"

// Asks the BIOS about drives 0x80 to 0x8f and fills the disk records and MBR signatures in
// setup_block. disk_info_collect reads the edd option, then hands the drives one by one to
// probe_drive, which builds a record in the shared probe_rec and passes the sector size found
// there to read_signature. setup_heap.heap_end must be set beforehand, since read_signature
// borrows the space below it for its sector buffer without moving heap_ptr.
static disk_info_record probe_rec;

// Reads sector 0 of the drive into a heap buffer and records its signature.
static void read_signature(u8 drive, u32 sector_size)
{
    if (!(setup_block.boot_header.load_mode_flags & LMF_HEAP_OK))
        return;
    // Both ends as offsets in our segment: the buffer must end inside the
    // heap that the stack rule left us.
    u32 base = (u32)rm_ds() * 16;
    u32 start_linear = base + setup_mem_end();
    // Rounds up to a multiple of the sector size: with 512, 0x12345 becomes 0x12400.
    u32 buf_linear = (start_linear + sector_size - 1) / sector_size * sector_size;
    u32 buf_off = buf_linear - base;
    if (buf_off + sector_size > setup_heap.heap_end)
        return;
    u8 *buf = (u8 *)rm_ds_ptr(buf_off);
    memset(buf, 0, sector_size);
    bios_reg_block r;
    bios_regs_init(&r);
    r.ax = 0x0201;
    r.cx = 1;
    r.dh = 0;
    r.dl = drive;
    r.ebx = buf_off;
    bios_call(0x13, &r, &r);
    if (r.eflags & FLAG_CF)
        return;
    setup_block.mbr_signatures[drive - DISK_FIRST_HARD_DRIVE] = *(u32 *)(buf + DISK_MBR_SIG_OFFSET);
    // The count is the index of the last drive with a valid boot signature plus one, not a tally:
    // 0x82 gives 3 even if 0x81 failed.
    if (*(u16 *)(buf + DISK_MBR_BOOT_SIG_OFFSET) == DISK_MBR_BOOT_SIG)
        setup_block.mbr_sig_count = (u8)(drive - 0x7f);
}

static void probe_drive(u8 drive, bool signatures)
{
    disk_info_record &rec = probe_rec;
    // Cleared first so that a drive without EDD leaves a zero sector size, which makes the
    // signature read use 512 bytes.
    memset(&rec, 0, sizeof rec);
    bios_reg_block r;
    bios_regs_init(&r);
    r.ah = 0x41;
    r.bx = 0x55aa;
    r.dl = drive;
    bios_call(0x13, &r, &r);
    if (!(r.eflags & FLAG_CF) && r.bx == 0xaa55) {
        rec.drive_number = drive;
        rec.edd_version = r.ah;
        rec.edd_support = r.cx;
        *(u16 *)rec.drive_params = DISK_INFO_PARAMS_SIZE_WORD;
        bios_regs_init(&r);
        r.ah = 0x48;
        r.dl = drive;
        r.esi = rm_ds_off(rec.drive_params);
        bios_call(0x13, &r, &r);

        bios_regs_init(&r);
        r.ah = 0x08;
        r.dl = drive;
        r.es = 0;
        r.di = 0;
        bios_call(0x13, &r, &r);
        if (!(r.eflags & FLAG_CF)) {
            // Bits 6 and 7 of CL are cylinder bits 8 and 9: CH 0xff with CL 0xff gives cylinder
            // 1023 and sector 63.
            rec.legacy_max_cyl = (u16)(r.ch + ((r.cl & 0xc0) << 2));
            rec.legacy_max_head = r.dh;
            rec.legacy_sectors = r.cl & 0x3f;
        }
        if (setup_block.disk_info_count < BOOT_INFO_DISK_INFO_MAX)
            setup_block.disk_info[setup_block.disk_info_count++] = rec;
    }
    if (signatures) {
        u32 sector_size = *(u16 *)(rec.drive_params + DISK_PARAMS_SECTOR_BYTES_OFFSET);
        read_signature(drive, sector_size ? sector_size : 512);
    }
}

void disk_info_collect()
{
    u32 cmdline = setup_block.boot_header.cmdline_addr;
    bool signatures = true;
    bool quiet = true;
    if (!setup_cmdline_unreachable(cmdline)) {
        // Just fits "skipmbr" and its terminator.
        char v[8];
        if (setup_cmdline_value(cmdline, "edd", v, sizeof v) >= 0) {
            if (!str_compare(v, "skipmbr") || !str_compare(v, "skip"))
                signatures = false;
            else if (!str_compare(v, "off"))
                return;
        }
        quiet = setup_cmdline_flag(cmdline, "quiet") != 0;
    }
    if (!quiet)
        setup_put_string("Probing EDD (edd=off to disable)... ");
    for (u32 drive = 0x80; drive <= 0x8f; drive++)
        probe_drive((u8)drive, signatures);
    if (!quiet)
        setup_put_string("ok\n");
}
