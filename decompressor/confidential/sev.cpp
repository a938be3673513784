// SEV detection and set-up, the GHCB MSR protocol requests that need no
// GHCB page, the encryption-bit check of the 64-bit code and the SNP feature
// filter.
#include "decompressor/confidential/sev.h"

#include "arch/x86.h"
#include "decompressor/console.h"
#include "decompressor/cpu_features.h"
#include "decompressor/placement/ident_map.h"
#include "decompressor/string.h"
#include "image/boot_format.h"

// Initialised data, so that the copy of the image carries what the 64-bit
// entry found before the move.
__attribute__((section(".data"))) u64 sev_status_word = 0;
__attribute__((section(".data"))) u64 encryption_mask = 0;
__attribute__((section(".data"))) u64 cbit_check_word = 0;
__attribute__((section(".data"))) u8 cache_eviction_needed = 0;
__attribute__((section(".data"))) u16 ghcb_protocol_version = 0;
__attribute__((section(".data"))) u8 svsm_vmpl = 0;
__attribute__((section(".data"))) u64 svsm_calling_area = 0;
u8 snp_detected;

// A loop in a loader's node chain must not keep the set-up going for ever.
static constexpr int CC_NODE_WALK_MAX = 65536;
// RMPADJUST attribute word: target VMPL 1, no permissions.
static constexpr u64 RMPADJUST_VMPL1_NONE = 1;
static constexpr u64 BLOB_ADDRESS_LIMIT = 1ull << 32;

// Fills *ebx only when it returns true. The highest extended function is asked first, because a
// processor may answer a function above its limit with unrelated data.
static bool sev_detect(u32 *ebx)
{
    cpuid_regs r;
    arch_cpuid(CPUID_EXT_MAX_LEAF, 0, &r);
    if (r.eax < CPUID_SEV_LEAF)
        return false;
    arch_cpuid(CPUID_SEV_LEAF, 0, &r);
    if (!(r.eax & CPUID_SEV_EAX_SEV))
        return false;
    *ebx = r.ebx;
    return true;
}

// The detection test of the routines that also note whether validation must
// read a page's ends.
static bool sev_detect_noting_eviction(u32 *ebx)
{
    if (!sev_detect(ebx))
        return false;
    cache_eviction_needed = !(*ebx & CPUID_SEV_EBX_COHERENT);
    return true;
}

// One MSR carries both directions: the request is written, VMGEXIT hands control to the
// hypervisor, and the reply is read from the same MSR. Callers must compare the low 12 bits with
// the response code they expect before using the rest.
static u64 ghcb_msr_exchange(u64 request)
{
    arch_wrmsr(MSR_GHCB, request);
    arch_vmgexit();
    return arch_rdmsr(MSR_GHCB);
}

void ghcb_msr_terminate(u32 set, u32 reason)
{
    // The set goes to bits 12-15 and the reason to bits 16-23, so set 1 with reason 4 gives
    // 0x41100.
    arch_wrmsr(MSR_GHCB, GHCB_MSR_TERM_REQ | (u64)(set & 0xf) << 12 | (u64)(reason & 0xff) << 16);
    arch_vmgexit();
    arch_halt_forever();
}

bool ghcb_protocol_handshake()
{
    u64 v = ghcb_msr_exchange(GHCB_MSR_SEV_INFO_REQ);
    if ((v & GHCB_MSR_CODE_MASK) != GHCB_MSR_SEV_INFO_RESP)
        return false;
    // The reply holds the hypervisor's highest version in bits 48-63 and its lowest in bits 32-47.
    // A range of 1 to 2 settles on 2, a range of 1 to 1 on 1, and one that starts at 3 is refused.
    u16 highest = (u16)(v >> 48), lowest = (u16)(v >> 32);
    if (highest == 0 || lowest > GHCB_PROTOCOL_MAX)
        return false;
    ghcb_protocol_version = highest < GHCB_PROTOCOL_MAX ? highest : GHCB_PROTOCOL_MAX;
    return true;
}

void ghcb_register_with_hypervisor(u64 ghcb_phys)
{
    u64 frame = ghcb_phys >> 12;
    u64 v = ghcb_msr_exchange(GHCB_MSR_REG_GPA_REQ | frame << 12);
    // The reply has to echo the frame number; a different one means the hypervisor did not accept
    // this page.
    if ((v & GHCB_MSR_CODE_MASK) != GHCB_MSR_REG_GPA_RESP || v >> 12 != frame)
        ghcb_msr_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_REGISTER);
}

// Needs the version set by ghcb_protocol_handshake. An older protocol or an unexpected reply gives
// 0, the same as a hypervisor that offers no features.
u64 hv_features_query()
{
    if (ghcb_protocol_version < 2)
        return 0;
    u64 v = ghcb_msr_exchange(GHCB_MSR_HV_FEATURES_REQ);
    if ((v & GHCB_MSR_CODE_MASK) != GHCB_MSR_HV_FEATURES_RESP)
        return 0;
    return v >> 12;
}

bool sev_require_rdrand()
{
    if (!cpu_feature_present(CPU_FEATURE_RDRAND))
        fatal_error("RDRAND instruction not supported - no trusted source of randomness available\n");
    return true;
}

// The blob's address from the firmware's configuration tables, else from
// the first NODE_CC_BLOB node; 0 = none.
static u64 cc_blob_find(boot_info_block *bp)
{
    u64 array;
    u32 count;
    if (bootinfo_efi_config_tables(bp, &array, &count) == 0) {
        u64 t = bootinfo_efi_find_table(bp, array, count, CC_BLOB_TABLE_GUID);
        if (t)
            return t;
    }
    u64 node = bp->boot_header.node_list_head;
    for (int walked = 0; node && walked < CC_NODE_WALK_MAX; walked++) {
        const setup_data_node *n = (const setup_data_node *)arch_phys_ptr(node);
        if (n->node_type == NODE_CC_BLOB) {
            const cc_blob_node_body *body =
                (const cc_blob_node_body *)arch_phys_ptr(node + SETUP_DATA_NODE_HEADER_BYTES);
            // A zero address here ends the walk too and reads as no blob; later nodes are not
            // tried.
            return body->cc_blob_addr32;
        }
        node = n->next_node;
    }
    return 0;
}

// Takes the platform's CPUID table into the image and notes the highest
// function of each class it lists.
static void cpuid_table_take(const cc_blob *blob)
{
    if (blob->cpuid_table_addr == 0 || blob->cpuid_table_len < CPUID_TABLE_MIN_BYTES)
        ghcb_msr_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_CPUID);
    const guest_cpuid_table *t = (const guest_cpuid_table *)arch_phys_ptr(blob->cpuid_table_addr);
    if (t->cpuid_entry_count == 0 || t->cpuid_entry_count > CPUID_TABLE_ENTRIES_MAX)
        ghcb_msr_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_CPUID);
    memcpy(&snp_cpuid_copy, t, sizeof snp_cpuid_copy);
    // The count is read from the copy: the platform's page could change
    // between the check and the walk.
    u32 count = snp_cpuid_copy.cpuid_entry_count;
    if (count > CPUID_TABLE_ENTRIES_MAX)
        count = CPUID_TABLE_ENTRIES_MAX;
    for (u32 i = 0; i < count; i++) {
        // The slots are ordered extended, hypervisor, standard. A class whose base function is not
        // listed keeps the value it had.
        const guest_cpuid_entry &e = snp_cpuid_copy.entries[i];
        if (e.leaf_in == CPUID_EXT_MAX_LEAF)
            cpuid_table_max_leaves[0] = e.out_eax;
        else if (e.leaf_in == 0x40000000)
            cpuid_table_max_leaves[1] = e.out_eax;
        else if (e.leaf_in == 0)
            cpuid_table_max_leaves[2] = e.out_eax;
    }
}

// Under a service module: its level and calling area from the secrets page.
static void svsm_from_secrets(const cc_blob *blob)
{
    if (blob->secrets_addr == 0 || blob->secrets_len != SECRETS_PAGE_BYTES)
        ghcb_msr_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_SECRETS_PAGE);
    const guest_secrets_page *s = (const guest_secrets_page *)arch_phys_ptr(blob->secrets_addr);
    if (s->svsm_bytes == 0)
        ghcb_msr_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_NO_SVSM);
    // This code is reached only after RMPADJUST failed, so a secrets page that claims level 0
    // contradicts the probe.
    u8 level = s->guest_vmpl_level;
    if (level == 0)
        ghcb_msr_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_SVSM_VMPL0);
    u64 area = s->calling_area_addr;
    if (area % PAGE_SIZE_4K)
        ghcb_msr_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_SVSM_CAA);
    svsm_vmpl = level;
    svsm_calling_area = area;
    // The SVSM bit is added to the copied SEV leaf, so answers taken from the copy show the
    // service module.
    u32 count = snp_cpuid_copy.cpuid_entry_count;
    for (u32 i = 0; i < count && i < CPUID_TABLE_ENTRIES_MAX; i++)
        if (snp_cpuid_copy.entries[i].leaf_in == CPUID_SEV_LEAF)
            snp_cpuid_copy.entries[i].out_eax |= CPUID_SEV_EAX_SVSM;
}

// The order matters: the blob and its CPUID table come first, then the status MSR, the protocol
// handshake and the hypervisor's features. A blob that CPUID or the status MSR contradicts is
// fatal, while a machine without SEV returns early with encryption_mask untouched.
void sev_detect_and_prepare(boot_info_block *bp)
{
    // Cleared before the first return, so that a value left by the loader cannot reach
    // sev_map_cc_blob_pages.
    bp->cc_blob_phys = 0;
    u32 ebx;
    if (!sev_detect_noting_eviction(&ebx))
        return;

    u64 blob_addr = cc_blob_find(bp);
    if (blob_addr == 0) {
        if (!sev_detect(&ebx))
            return;
    } else {
        // The block keeps 32 bits of the address; one above 4 GiB would be
        // read and mapped as the blob at the wrong place later.
        if (blob_addr >= BLOB_ADDRESS_LIMIT)
            ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_TERM_SNP_UNSUPPORTED);
        const cc_blob *blob = (const cc_blob *)arch_phys_ptr(blob_addr);
        if (blob->blob_magic != CC_BLOB_MAGIC)
            ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_TERM_SNP_UNSUPPORTED);
        cpuid_table_take(blob);
        // The rights of VMPL 1 can be changed only from VMPL 0, so the instruction serves as a
        // probe: a nonzero result is taken to mean that the guest runs below a service module.
        if (arch_rmpadjust((u64)(uintptr_t)stub_ghcb_page, false, RMPADJUST_VMPL1_NONE) != 0)
            svsm_from_secrets(blob);
        bp->cc_blob_phys = (u32)blob_addr;
        if (!sev_detect(&ebx))
            fatal_error("SEV-SNP support indicated by CC blob, but not CPUID.");
    }

    // ebx now comes from the second query, made after the CPUID table was taken, so the flag noted
    // on entry is worked out again.
    cache_eviction_needed = !(ebx & CPUID_SEV_EBX_COHERENT);
    sev_status_word = arch_rdmsr(MSR_SEV_STATUS);
    if (!(sev_status_word & SEV_STATUS_SEV))
        return;
    if ((sev_status_word & SEV_STATUS_SEV_ES) && !ghcb_protocol_handshake())
        ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_TERM_PROTOCOL);
    if (sev_status_word & SEV_STATUS_SNP) {
        if (ghcb_protocol_version < 2)
            ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_TERM_SNP_UNSUPPORTED);
        u64 v = ghcb_msr_exchange(GHCB_MSR_HV_FEATURES_REQ);
        if ((v & GHCB_MSR_CODE_MASK) != GHCB_MSR_HV_FEATURES_RESP)
            ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_TERM_SNP_UNSUPPORTED);
        u64 features = v >> 12;
        if (!(features & HV_FEATURE_SNP))
            ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_TERM_SNP_UNSUPPORTED);
        if (svsm_vmpl != 0 && !(features & HV_FEATURE_MULTI_VMPL))
            ghcb_msr_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_NOT_VMPL0);
    } else if (blob_addr) {
        fatal_error("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
    }
    // The low six bits of EBX give the position of the encryption bit: 51 yields 0x8000000000000.
    // The mask is set last, after the checks above have passed.
    encryption_mask = 1ull << (ebx & CPUID_SEV_EBX_CBIT_MASK);
}

u64 cbit_integrity_check(u64 new_top)
{
    if (encryption_mask == 0 || sev_status_word == 0)
        return new_top;
    u64 cr4 = arch_read_cr4();
    arch_write_cr4(cr4 & ~CR4_PGE);
    u64 value;
    while (!arch_rdrand(&value))
        ;
    *(volatile u64 *)&cbit_check_word = value;
    u64 seen = arch_read_through_cr3(new_top, &cbit_check_word);
    arch_write_cr4(cr4);
    if (seen != value)
        arch_halt_without_stack();
    return new_top;
}

u64 sev_map_cc_blob_pages(u64 new_top)
{
    // An SNP guest without a blob has nothing of the platform's to map.
    if ((sev_status_word & SEV_STATUS_SNP) && boot_info_ptr && boot_info_ptr->cc_blob_phys) {
        u64 b = boot_info_ptr->cc_blob_phys;
        // The blob has to be mapped before it is read, since the address and length of the CPUID
        // table come from it.
        identity_map_range(b, b + sizeof(cc_blob));
        const cc_blob *blob = (const cc_blob *)arch_phys_ptr(b);
        identity_map_range(blob->cpuid_table_addr, blob->cpuid_table_addr + blob->cpuid_table_len);
    }
    return cbit_integrity_check(new_top);
}

// Ends an SNP guest through the GHCB page, which has room to name the offending status bits. With
// a protocol below version 2, or without a usable page, the MSR request sends only the general
// reason.
void snp_refuse_unsupported_features()
{
    if (!(sev_status_word & SEV_STATUS_SNP))
        return;
    u64 bits = sev_status_word & SNP_UNSUPPORTED_STATUS_BITS;
    if (bits == 0)
        return;
    if (ghcb_protocol_version < 2)
        ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_TERM_SNP_UNSUPPORTED);
    if (!stub_ghcb && !stub_ghcb_setup())
        ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_TERM_SNP_UNSUPPORTED);
    ghcb_page *g = (ghcb_page *)stub_ghcb;
    g->exit_code = 0;
    mem_fill(g->valid_bits, 0, sizeof g->valid_bits);
    // A hypervisor that checks these words would drop a request with stale
    // ones, and with it the reason.
    g->usage_word = 0;
    g->version_word = ghcb_protocol_version;
    g->exit_code = SVM_EXIT_TERMINATE;
    // The reason sits directly above the four-bit set, unlike in the MSR request: reason 2 of set
    // 0 makes 0x20.
    g->exit_info_1 = (u64)GHCB_TERM_SNP_UNSUPPORTED << 4 | SEV_TERM_SET_GEN;
    g->exit_info_2 = bits;
    // valid_bits tells the hypervisor which fields were filled in. exit_code at 0x390 is 8-byte
    // field 114, hence bit 2 of byte 14.
    ghcb_mark_valid(g, GHCB_FIELD(exit_code));
    ghcb_mark_valid(g, GHCB_FIELD(exit_info_1));
    ghcb_mark_valid(g, GHCB_FIELD(exit_info_2));
    arch_wrmsr(MSR_GHCB, (u64)(uintptr_t)g);
    arch_vmgexit();
    arch_halt_forever();
}

// Only a positive answer is cached; after a negative one the next call asks the processor again.
bool snp_guest_detect_cached()
{
    if (snp_detected)
        return true;
    u32 ebx;
    if (!sev_detect_noting_eviction(&ebx))
        return false;
    // The MSR is read only once CPUID has shown SEV, since reading an MSR the processor lacks
    // faults.
    if (!(arch_rdmsr(MSR_SEV_STATUS) & SEV_STATUS_SNP))
        return false;
    snp_detected = 1;
    cpuid_regs r;
    arch_cpuid(CPUID_SEV_LEAF, 0, &r);
    // A level already taken from the secrets page is kept. Otherwise 0xff just marks the level as
    // nonzero; the true one is not read here.
    if (svsm_vmpl == 0 && (r.eax & CPUID_SEV_EAX_SVSM)) {
        svsm_calling_area = arch_rdmsr(MSR_SVSM_CALLING_AREA);
        svsm_vmpl = 0xff;
    }
    return true;
}

u64 sev_status_for_stub()
{
    u32 ebx;
    if (!sev_detect_noting_eviction(&ebx))
        return 0;
    return arch_rdmsr(MSR_SEV_STATUS);
}

// Status 0x0d (SEV, SNP and bit 3) yields 0x8, while 0x09, without the SNP bit, yields 0.
u64 snp_status_unsupported_bits(u64 status)
{
    if (!(status & SEV_STATUS_SNP))
        return 0;
    return status & SNP_UNSUPPORTED_STATUS_BITS;
}
