/*
 * Builds tagged measurement events from a two-row table and works out how long existing log
 * records are. A caller looks up a row by event id, provides a buffer sized from that row and has
 * it filled. A crypto-agile record can only be measured with the digest sizes declared in its
 * log's first record, so the functions that size a log or an event area hand that first record
 * down to one parsing routine. A zero from that routine means the record could not be sized.
 */
#include "uefi_stub/event_log_format.h"

#include "decompressor/string.h"

static const tagged_event_row tagged_event_table[2] = {
    {9, 0x8F3B22EC, 13, "Tovra initrd"},
    {9, 0x8F3B22ED, 26, "LOADED_IMAGE::LoadOptions"},
};

const tagged_event_row *tagged_event_row_for(u32 event_id)
{
    return event_id < 2 ? &tagged_event_table[event_id] : nullptr;
}

static u32 get_u32(const u8 *p)
{
    // Copied bytewise because a field inside a log record need not be aligned for a u32.
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

static u16 get_u16(const u8 *p)
{
    u16 v;
    memcpy(&v, p, 2);
    return v;
}

void tagged_event_fill(tagged_event *ev, const tagged_event_row *row, u32 index)
{
    ev->size = tagged_event_bytes(row);
    ev->header_size = TCG2_EVENT_HEADER_SIZE;
    ev->header_version = 1;
    ev->pcr_index = index;
    ev->event_type = EV_EVENT_TAG;
    ev->tag_id = row->tag_id;
    ev->text_length = row->text_length;
    memcpy(ev->text, row->text, row->text_length);
}

static const char spec_id_signature[16] = "Spec ID Event03";

u32 crypto_agile_event_size(const u8 *event, const u8 *log_first)
{
    const u8 *l = log_first;
    if (get_u32(l) != 0 || get_u32(l + 4) != EV_NO_ACTION)
        return 0;
    for (int i = 0; i < 20; i++)
        if (l[8 + i])
            return 0;
    if (mem_compare(l + SPEC_ID_SIGNATURE_OFFSET, spec_id_signature, 16))
        return 0;
    u32 algorithms = get_u32(l + SPEC_ID_ALGORITHM_COUNT_OFFSET);
    if (!algorithms || get_u32(event + 8) != algorithms)
        return 0;

    const u8 *p = event + 12;
    for (u32 d = 0; d < algorithms; d++) {
        u16 alg = get_u16(p);
        const u8 *pair = l + SPEC_ID_ALGORITHMS_OFFSET;
        u32 i = 0;
        while (i < algorithms && get_u16(pair + 4 * i) != alg)
            i++;
        if (i == algorithms)
            return 0;
        // Steps over the 2-byte algorithm id and its digest, whose length is the second half of
        // the matching pair: a digest declared as 32 bytes moves p by 34.
        p += 2 + get_u16(pair + 4 * i + 2);
    }
    u32 event_size = get_u32(p);
    if (get_u32(event + 4) == 0 && event_size == 0)
        return 0;
    return (u32)((p + 4 + event_size) - event);
}

u64 event_log_bytes(u64 location, u64 last_entry, u8 version)
{
    if (!last_entry)
        return 0;
    const u8 *last = (const u8 *)(uintptr_t)last_entry;
    u64 last_bytes;
    if (version == 1)
        last_bytes = (u64)get_u32(last + TCG_PCR_EVENT_SIZE_OFFSET) + TCG_PCR_EVENT_HEADER_BYTES;
    else
        last_bytes = crypto_agile_event_size(last, (const u8 *)(uintptr_t)location);
    return (last_entry - location) + last_bytes;
}

u32 final_events_bytes(const u8 *events, u64 count, const u8 *log_first)
{
    u32 total = 0;
    const u8 *p = events;
    for (u64 i = 0; i < count; i++) {
        u32 n = crypto_agile_event_size(p, log_first);
        if (!n)
            break;
        total += n;
        p += n;
    }
    return total;
}
