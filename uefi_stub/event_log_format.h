// The measurement records' byte formats: the tagged event the stub hands to
// the measurement protocol, and the sizes of TCG 1.2 and crypto-agile log
// records. No firmware call here; measure.cpp drives them.
#pragma once

#include "arch/types.h"
#include "uefi_stub/efi_tcg_defs.h"

inline constexpr u32 TAGGED_EVENT_INITRD = 0;
inline constexpr u32 TAGGED_EVENT_LOAD_OPTIONS = 1;

// One row of tagged_event_table.
struct tagged_event_row {
    u32 pcr_index;
    u32 tag_id;
    u32 text_length;  // with the terminating NUL
    char text[52];
};
static_assert(sizeof(tagged_event_row) == 64);

// The row of an event id (0 initrd, 1 load options); null for another id.
const tagged_event_row *tagged_event_row_for(u32 event_id);

// Bytes of the event record for a row: 26 + its text length.
static inline u32 tagged_event_bytes(const tagged_event_row *row)
{
    return TAGGED_EVENT_FIXED_BYTES + row->text_length;
}

// Fills a record of tagged_event_bytes(row) bytes; index is the PCR (TPM)
// or the MR index (confidential-computing protocol).
void tagged_event_fill(tagged_event *ev, const tagged_event_row *row, u32 index);

// The size of the crypto-agile record at event, read against the log's
// first record (which must be the "Spec ID Event03" header event); 0 when the record cannot
// be sized (no header, digest count mismatch, unknown algorithm, an empty
// record).
u32 crypto_agile_event_size(const u8 *event, const u8 *log_first);

// The bytes of a log from its first record to the end of its last: 0 when
// there is no last entry; version 1 records have the TCG 1.2 header.
u64 event_log_bytes(u64 location, u64 last_entry, u8 version);

// The summed size of the first count events of a final-events table's event
// area, stopping at the first record that sizes as 0.
u32 final_events_bytes(const u8 *events, u64 count, const u8 *log_first);
