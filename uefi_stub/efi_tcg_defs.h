// Measurement protocols (TCG2 and confidential-computing), their event
// records and log formats, the RNG protocol, and the variables the stub
// reads for the firmware's security state, in the layouts the firmware and
// the TPM event log use (W = the firmware's pointer and UINTN type).
#pragma once

#include "arch/efi/efi_types.h"
#include "arch/types.h"
#include "uefi_stub/firmware.h"

inline constexpr efi_guid EFI_TCG2_PROTOCOL_GUID =
    make_efi_guid(0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f);
inline constexpr efi_guid EFI_CC_MEASUREMENT_PROTOCOL_GUID =
    make_efi_guid(0x96751a3d, 0x72f4, 0x41a6, 0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b);
inline constexpr efi_guid EFI_TCG2_FINAL_EVENTS_TABLE_GUID =
    make_efi_guid(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25);
inline constexpr efi_guid EFI_CC_FINAL_EVENTS_TABLE_GUID =
    make_efi_guid(0xdd4a4648, 0x2de7, 0x4665, 0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46);
inline constexpr efi_guid EFI_RNG_ALGORITHM_RAW =
    make_efi_guid(0xe43176d7, 0xb6e8, 0x4827, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61);
inline constexpr efi_guid mok_variable_guid =
    make_efi_guid(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23);
inline constexpr efi_guid MEMORY_ONLY_RESET_CONTROL_GUID =
    make_efi_guid(0xe20939be, 0x32d4, 0x41be, 0xa1, 0x50, 0x89, 0x7f, 0x85, 0xd4, 0x98, 0x29);
// The seed table for the kernel proper, and the vendor of "RandomSeed".
inline constexpr efi_guid seed_table_guid =
    make_efi_guid(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b);
inline constexpr efi_guid event_log_table_guid =
    make_efi_guid(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa);

// GetEventLog formats.
inline constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
inline constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

// EFI_TCG2_PROTOCOL: GetEventLog(This, u32 Format, u64 *Location,
// u64 *LastEntry, BOOLEAN *Truncated); HashLogExtendEvent(This, u64 Flags,
// u64 Data, u64 DataLen, *Event).
template <typename W> struct efi_tcg2_protocol_t {
    W get_capability;
    W get_event_log;
    W hash_log_extend_event;
    W submit_command;
    W get_active_pcr_banks;
    W set_active_pcr_banks;
    W get_result_of_set_active_pcr_banks;
};
static_assert(__builtin_offsetof(efi_tcg2_protocol_t<u64>, hash_log_extend_event) == 16);
static_assert(__builtin_offsetof(efi_tcg2_protocol_t<u32>, hash_log_extend_event) == 8);

// EFI_CC_MEASUREMENT_PROTOCOL: the same two calls, and
// MapPcrToMrIndex(This, u32 Pcr, u32 *MrIndex).
template <typename W> struct efi_cc_measurement_protocol_t {
    W get_capability;
    W get_event_log;
    W hash_log_extend_event;
    W map_pcr_to_mr_index;
};
static_assert(__builtin_offsetof(efi_cc_measurement_protocol_t<u64>, map_pcr_to_mr_index) == 24);
static_assert(__builtin_offsetof(efi_cc_measurement_protocol_t<u32>, map_pcr_to_mr_index) == 12);

// The members, under the call rule (uefi_stub/firmware.h). Location and
// LastEntry are EFI_PHYSICAL_ADDRESS out-values: 64-bit in both widths.

static inline efi_status efi_tcg2_get_event_log(void *tcg2, u32 format, u64 *location, u64 *last_entry,
                                                u8 *truncated)
{
    return efi_call(EFI_FIELD(tcg2, efi_tcg2_protocol_t, get_event_log), efi_ptr{tcg2}, efi_word{format},
                    efi_ptr{location}, efi_ptr{last_entry}, efi_ptr{truncated});
}

static inline efi_status efi_tcg2_hash_log_extend_event(void *tcg2, u64 flags, u64 data, u64 length,
                                                        const void *event)
{
    return efi_call(EFI_FIELD(tcg2, efi_tcg2_protocol_t, hash_log_extend_event), efi_ptr{tcg2},
                    efi_wide{flags}, efi_wide{data}, efi_wide{length}, efi_ptr{event});
}

static inline efi_status efi_cc_get_event_log(void *cc, u32 format, u64 *location, u64 *last_entry,
                                              u8 *truncated)
{
    return efi_call(EFI_FIELD(cc, efi_cc_measurement_protocol_t, get_event_log), efi_ptr{cc},
                    efi_word{format}, efi_ptr{location}, efi_ptr{last_entry}, efi_ptr{truncated});
}

static inline efi_status efi_cc_hash_log_extend_event(void *cc, u64 flags, u64 data, u64 length,
                                                      const void *event)
{
    return efi_call(EFI_FIELD(cc, efi_cc_measurement_protocol_t, hash_log_extend_event), efi_ptr{cc},
                    efi_wide{flags}, efi_wide{data}, efi_wide{length}, efi_ptr{event});
}

static inline efi_status efi_cc_map_pcr_to_mr_index(void *cc, u32 pcr, u32 *mr_index)
{
    return efi_call(EFI_FIELD(cc, efi_cc_measurement_protocol_t, map_pcr_to_mr_index), efi_ptr{cc},
                    efi_word{pcr}, efi_ptr{mr_index});
}

// ---------------------------------------------------------------------------
// Event records

inline constexpr u32 EV_NO_ACTION = 3;
inline constexpr u32 EV_EVENT_TAG = 6;

// EFI_TCG2_EVENT (the CC event is the same with the MR index in place of the
// PCR) followed by a TCG_PCClientTaggedEvent body.
struct tagged_event {
    u32 size;
    u32 header_size;
    u16 header_version;
    u32 pcr_index;
    u32 event_type;
    u32 tag_id;
    u32 text_length;
    char text[];
} __attribute__((packed));
static_assert(__builtin_offsetof(tagged_event, header_size) == 4);
static_assert(__builtin_offsetof(tagged_event, header_version) == 8);
static_assert(__builtin_offsetof(tagged_event, pcr_index) == 10);
static_assert(__builtin_offsetof(tagged_event, event_type) == 14);
static_assert(__builtin_offsetof(tagged_event, tag_id) == 18);
static_assert(__builtin_offsetof(tagged_event, text) == 26);
inline constexpr u32 TCG2_EVENT_HEADER_SIZE = 14;
inline constexpr u32 TAGGED_EVENT_FIXED_BYTES = 26;

// The TCG 1.2 event header (TCG_PCR_EVENT): PCR, type, SHA-1 digest, size.
inline constexpr u32 TCG_PCR_EVENT_SIZE_OFFSET = 28;
inline constexpr u32 TCG_PCR_EVENT_HEADER_BYTES = 32;

// The crypto-agile log's first record (TCG_PCR_EVENT with the "Spec ID Event03" header):
// where the fields the size walk checks lie.
inline constexpr u32 SPEC_ID_SIGNATURE_OFFSET = 32;
inline constexpr u32 SPEC_ID_ALGORITHM_COUNT_OFFSET = 56;
inline constexpr u32 SPEC_ID_ALGORITHMS_OFFSET = 60;

// A final-events table: {u64 Version, u64 NumberOfEvents, events}.
inline constexpr u32 FINAL_EVENTS_COUNT_OFFSET = 8;
inline constexpr u32 FINAL_EVENTS_FIRST_OFFSET = 16;

// The tables left for the kernel proper.
struct seed_table {
    u32 size;
    u8 bytes[];
};

struct event_log_table {
    u32 size;
    u32 final_events_size;
    u8 version;
    u8 log[];
} __attribute__((packed));
static_assert(__builtin_offsetof(event_log_table, version) == 8);
static_assert(__builtin_offsetof(event_log_table, log) == 9);
inline constexpr u32 EVENT_LOG_TABLE_HEADER_BYTES = 12;
