// lancore's receive path against ring contents the input makes up: frames
// the chip model receives as from the wire, headers written the way the
// chip writes them, and raw headers with any status, next page and byte
// count, over stale bytes left in the rest of the ring; optionally a
// failed buffer allocation and a frame that completes just as the reader
// acknowledges the receive bits. The delivered lancore.ko and the NE2000
// board module run in the host-kernel layer on the chip model, as in the
// unit tests, and their every step is checked against the reader's rules:
//
// - each header read is the one the previous header's release (or the
//   resynchronisation at CURR) leads to, and never the page at CURR;
// - a frame is read only under an accepted header with a byte count in
//   64..1522 and an intact status, from the header's page + 4, and what is
//   delivered is byte for byte what the ring held, in the order read;
// - the counters account for every header: delivered, dropped for want
//   of a buffer (and read again later), length error, bad status, or an
//   inconsistent header; the next-frame notice once per release at PSTOP;
// - at most nine headers per ring-reader call and eleven passes per
//   interrupt: no more than 99 headers per hold of the register lock;
// - every register access under the lock, page 0 selected at each release,
//   BNRY inside the ring, BNRY one page behind the next read page;
// - once the service ends, unless it ran out of passes or a buffer was
//   lacking, no frame is left in the ring without a receive event pending.
//
// A broken rule ends the run with __builtin_trap().
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "drivers/net/ethernet/lancore/liblancore.h"
#include "tests/fakes/hostkernel/hostkernel_control.h"
#include "tests/fakes/hostkernel/module_loader.h"
#include "tests/fakes/ns8390/ns8390_model.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

[[noreturn]] void fail(const char *what, long a = 0, long b = 0)
{
    std::fprintf(stderr, "lancore_ring_fuzz: %s (%ld, %ld)\n", what, a, b);
    __builtin_trap();
}
void require(bool ok, const char *what, long a = 0, long b = 0)
{
    if (!ok)
        fail(what, a, b);
}

std::vector<u8> read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<u8> v(std::istreambuf_iterator<char>(in), {});
    if (v.empty()) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::abort();
    }
    return v;
}

ns8390_model *chip;
net_device *dev;
ei_core_state *ei;
int ring_first, ring_end;

void (*board_read_header)(net_device *, rx_ring_header *, int);
void (*board_read_frame)(net_device *, int, sk_buff *, int);

// What the reader did, as its board callbacks saw it.
struct step {
    bool frame;
    int page;  // header: its page
    rx_ring_header hdr;
    int curr;  // CURR when the header was read
    int count, offset;
    std::vector<u8> bytes;  // frame: what the ring held there
};
std::vector<step> trace;
int headers_this_hold;
const int HEADERS_PER_HOLD = 9 * 11;

int wrap(int page) { return page >= ring_end ? page - ring_end + ring_first : page; }
int predecessor(int page) { return page == ring_first ? ring_end - 1 : page - 1; }

// Ring bytes from a card address on, continuing at the first page after
// the last.
std::vector<u8> ring_bytes(unsigned at, unsigned n)
{
    std::vector<u8> out;
    unsigned lo = unsigned(ring_first) << 8, hi = unsigned(ring_end) << 8;
    while (n) {
        unsigned take = std::min(n, hi - at);
        std::vector<u8> part = chip->memory(at, take);
        out.insert(out.end(), part.begin(), part.end());
        n -= take;
        at = lo;
    }
    return out;
}

void traced_header(net_device *d, rx_ring_header *h, int page)
{
    headers_this_hold++;
    require(headers_this_hold <= HEADERS_PER_HOLD, "more headers in one interrupt than its passes allow",
            headers_this_hold);
    board_read_header(d, h, page);
    std::vector<u8> raw = chip->memory(unsigned(page) << 8, 4);
    require(h->rx_status == raw[0] && h->next_page == raw[1] && h->byte_count == (raw[2] | raw[3] << 8),
            "header not as in the ring", page);
    trace.push_back({false, page, *h, chip->state().curr, 0, 0, {}});
}

void traced_frame(net_device *d, int count, sk_buff *skb, int offset)
{
    require(count > 0 && offset >= ring_first << 8 && offset < ring_end << 8, "frame read outside the ring",
            count, offset);
    std::vector<u8> want = ring_bytes(unsigned(offset), unsigned(count));
    board_read_frame(d, count, skb, offset);
    require(std::memcmp(skb->data, want.data(), want.size()) == 0, "frame bytes not as in the ring", offset);
    trace.push_back({true, 0, {}, 0, count, offset, want});
}

// Page 0 at every release of the register lock; the lock's holds bound the
// interrupt service.
void on_unlock(spinlock_t *lock)
{
    if (lock != &ei->reg_lock)
        return;
    if (chip->page() != 0)
        chip->note_violation("reg_lock released off page 0");
    headers_this_hold = 0;
}

// The headers the reader accepts: the chip's next page right after the
// frame (or one page further), in the wrapped form only when the frame ran
// past the ring's end; never the frame's own page, never past PSTOP (PSTOP
// itself stands for the ring's first page).
bool accepted(int page, const rx_ring_header &h)
{
    int nf = page + 1 + (h.byte_count >> 8), next = h.next_page;
    if (next == page)
        return false;
    for (int want = nf; want <= nf + 1; want++) {
        if (next == want && want <= ring_end)
            return true;
        if (want >= ring_end && next == want - ring_end + ring_first && next < ring_end)
            return true;
    }
    return false;
}

struct tally {
    unsigned long packets = 0, bytes = 0, errors = 0, length = 0, fifo = 0, dropped = 0, multicast = 0;
    int notices = 0;
    int next_page = 0;  // where the last header led
};

// Walks the trace from the first page read; returns the expected counters
// and the frames in delivery order.
tally check_trace(int start, std::vector<std::vector<u8>> *frames)
{
    tally t;
    int expected = start;
    for (size_t i = 0; i < trace.size(); i++) {
        const step &s = trace[i];
        require(!s.frame, "frame read without its header");
        require(s.page == expected, "header read at a page its predecessor does not lead to", s.page,
                expected);
        require(s.page != s.curr, "header read at CURR", s.page);
        bool frame_follows = i + 1 < trace.size() && trace[i + 1].frame;
        const rx_ring_header &h = s.hdr;
        if (!accepted(s.page, h)) {
            require(!frame_follows, "frame read under an inconsistent header", s.page);
            t.errors++;
            expected = s.curr;
            continue;
        }
        if (h.byte_count < RX_MIN_COUNT || h.byte_count > RX_MAX_COUNT) {
            require(!frame_follows, "frame read under a bad length", h.byte_count);
            t.errors++;
            t.length++;
        } else if ((h.rx_status & RSR_INTACT_MASK) == RSR_INTACT) {
            if (!frame_follows) {
                // No buffer: the frame stays, read again later.
                t.dropped++;
                continue;
            }
            const step &f = trace[++i];
            require(f.count == h.byte_count - 4 && f.offset == s.page * 256 + 4,
                    "frame read other than its header says", f.count, f.offset);
            frames->push_back(f.bytes);
            t.packets++;
            t.bytes += unsigned(f.count);
            if (h.rx_status & RSR_PHY)
                t.multicast++;
        } else {
            require(!frame_follows, "frame read under a bad status", h.rx_status);
            t.errors++;
            if (h.rx_status & RSR_FIFO)
                t.fifo++;
        }
        int p = h.next_page;
        if (p >= ring_end) {
            t.notices++;
            p = ring_first;
        }
        expected = p;
    }
    t.next_page = expected;
    return t;
}

void init()
{
    hostkernel_enter_cpu(0);
    module_trust_certificate(read_file(MODULE_CERT));
    loaded_module *m;
    std::string why;
    if (module_load(read_file(LANCORE_KO), "", &m, &why) != 0 ||
        module_load(read_file(NE2K_BOARD_KO), "io=0x300 irq=9", &m, &why) != 0) {
        std::fprintf(stderr, "cannot load the modules: %s\n", why.c_str());
        std::abort();
    }
    std::vector<net_device *> devs = hostkernel_devices();
    if (devs.size() != 1)
        std::abort();
    dev = devs[0];
    ei = static_cast<ei_core_state *>(netdev_priv(dev));
    ring_first = ei->rx_first_page;
    ring_end = ei->ring_end_page;
    board_read_header = ei->read_ring_header;
    board_read_frame = ei->read_rx_frame;
    ei->read_ring_header = traced_header;
    ei->read_rx_frame = traced_frame;
    hostkernel_set_unlock_hook(on_unlock);
    spinlock_t *lock = &ei->reg_lock;
    chip->require_lock([lock] { return hostkernel_holds(lock); });
    if (hostkernel_dev_open(dev) != 0)
        std::abort();
}

using input = fuzz_input;

std::vector<u8> frame_bytes(const u8 *dst, size_t len, u8 seed)
{
    std::vector<u8> f(len);
    std::memcpy(f.data(), dst, 6);
    std::memcpy(f.data() + 6, "\x02\x00\x00\xaa\xbb\xcc", 6);
    for (size_t i = 12; i < len; i++)
        f[i] = u8(seed + i * 7 + (i >> 8));
    return f;
}

// Writes bytes into the ring from a card address on, wrapping as the chip.
void ring_write(unsigned at, const std::vector<u8> &bytes)
{
    unsigned lo = unsigned(ring_first) << 8, hi = unsigned(ring_end) << 8;
    size_t done = 0;
    while (done < bytes.size()) {
        size_t take = std::min<size_t>(bytes.size() - done, hi - at);
        chip->poke(at, std::vector<u8>(bytes.begin() + long(done), bytes.begin() + long(done + take)));
        done += take;
        at = lo;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
    static ns8390_model model{ns8390_model::config{}};
    if (!chip) {
        chip = &model;
        init();
    }
    input in{data, size};
    const int ring_pages = ring_end - ring_first;
    const u8 *station = dev->dev_addr;
    static const u8 broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

    // A freshly started chip, ring empty at a page of the input's choice,
    // stale bytes everywhere in it.
    hostkernel_dev_close(dev);
    hostkernel_dev_open(dev);
    dev->stats = net_device_stats{};
    hostkernel_log_clear();
    ei->message_mask = 0;
    u8 stale = in.byte();
    std::vector<u8> junk(size_t(ring_pages) * 256);
    for (size_t i = 0; i < junk.size(); i++)
        junk[i] = u8(stale * (i + 1) + (i >> 8) * 31);
    // Or frames of an earlier round of the ring, one page each: a reader
    // that strays past CURR can walk them round and round.
    if (stale & 1)
        for (int page = ring_first; page < ring_end; page++) {
            u8 *h = &junk[size_t(page - ring_first) * 256];
            h[0] = RSR_INTACT;
            h[1] = u8(wrap(page + 1));
            h[2] = u8(64 + page);
            h[3] = 0;
        }
    ring_write(unsigned(ring_first) << 8, junk);
    int start = ring_first + in.byte() % ring_pages;
    chip->set_bnry(u8(predecessor(start)));
    chip->set_curr(u8(start));
    ei->next_rx_page = u8(start);

    bool starve = false;
    std::vector<u8> late;
    int used = 0;
    while (in.n >= 3 && used < ring_pages - 1) {
        u8 kind = in.byte();
        int curr = chip->state().curr;
        switch (kind & 3) {
        case 0: {  // from the wire, the chip's own header
            size_t len = 14 + in.u16le() % 1600;
            chip->receive(frame_bytes((kind & 4) ? broadcast : station, len, kind));
            used += int((len + 8 + 255) / 256);
            break;
        }
        case 1:    // written as the chip does, any status and byte count
        case 2: {  // a raw header
            rx_ring_header h;
            h.rx_status = (kind & 3) == 1 ? u8((kind & 4) ? 0x21 : 0x01) : in.byte();
            h.byte_count = (kind & 3) == 1 ? u16(in.u16le() % 1700) : in.u16le();
            int pages =
                (kind & 3) == 1 ? (h.byte_count + 4 + 255) / 256 + ((kind >> 3) & 1) : 1 + in.byte() % 8;
            if (pages < 1)
                pages = 1;
            if (used + pages > ring_pages - 1)
                pages = ring_pages - 1 - used;
            if (pages < 1)
                break;
            if ((kind & 3) == 1) {
                // A frame that ends at PSTOP may name PSTOP itself.
                h.next_page = u8((kind & 0x10) && curr + pages == ring_end ? ring_end : wrap(curr + pages));
            } else {
                // A raw next page, or one near what the byte count makes
                // it: one page short or long, wrapped or not, PSTOP, the
                // header's own page.
                u8 b = in.byte();
                int nf = curr + 1 + (h.byte_count >> 8);
                const int near[8] = {
                    nf - 1,   nf,  nf + 1, nf + 2, nf - ring_end + ring_first, nf + 1 - ring_end + ring_first,
                    ring_end, curr};
                h.next_page = b & 0x80 ? u8(near[b & 7]) : b;
            }
            std::vector<u8> bytes = {h.rx_status, h.next_page, u8(h.byte_count), u8(h.byte_count >> 8)};
            std::vector<u8> body = frame_bytes(station, size_t(pages) * 256 - 4, kind);
            bytes.insert(bytes.end(), body.begin(), body.end());
            ring_write(unsigned(curr) << 8, bytes);
            chip->set_curr(u8(wrap(curr + pages)));
            used += pages;
            break;
        }
        default:
            if (kind & 4) {
                hostkernel_faults().rx_skb_alloc_at = 1 + in.byte() % 12;
                starve = true;
            } else if (kind & 8) {
                late = frame_bytes(station, 60 + in.u16le() % 1400, kind);
            } else {
                ei->message_mask = MSGCLASS_RX_ERROR | MSGCLASS_RX_STATUS;
            }
            break;
        }
    }
    if (!late.empty())
        chip->before_receive_ack([late] { chip->receive(late); });

    trace.clear();
    chip->clear_accesses();
    hostkernel_take_received();
    std::vector<std::vector<u8>> delivered;
    // The receive event; a frame left for want of a buffer is read at the
    // next one.
    for (int round = 0; round < (starve ? 2 : 1); round++) {
        chip->isr_refill(ISR_RX, 0);
        for (int i = 0; i < 4 && hostkernel_irq_poll(); i++) {
        }
        std::vector<std::vector<u8>> got = hostkernel_take_received();
        delivered.insert(delivered.end(), got.begin(), got.end());
    }
    chip->before_receive_ack(nullptr);
    hostkernel_faults().rx_skb_alloc_at = 0;

    std::vector<std::vector<u8>> frames;
    tally t = check_trace(start, &frames);
    const net_device_stats &s = dev->stats;
    require(delivered == frames, "delivered frames differ from those read", long(delivered.size()),
            long(frames.size()));
    require(s.rx_packets == t.packets && s.rx_bytes == t.bytes, "packet counters", long(s.rx_packets),
            long(t.packets));
    require(s.rx_errors == t.errors && s.rx_length_errors == t.length && s.rx_fifo_errors == t.fifo,
            "error counters", long(s.rx_errors), long(t.errors));
    require(s.rx_dropped == t.dropped && t.dropped <= (starve ? 1u : 0u), "dropped counter",
            long(s.rx_dropped), long(t.dropped));
    require(s.multicast == t.multicast, "multicast counter", long(s.multicast), long(t.multicast));
    int notices = 0;
    for (const std::string &line : hostkernel_log())
        notices += line.find("next frame inconsistency") != std::string::npos;
    require(notices == t.notices, "next-frame notices", notices, t.notices);

    ns8390_model::regs r = chip->state();
    require(ei->next_rx_page == t.next_page, "the reader stopped short of where its last header led",
            ei->next_rx_page, t.next_page);
    require(r.bnry == predecessor(ei->next_rx_page), "BNRY not one page behind the next read page", r.bnry,
            ei->next_rx_page);
    bool out_of_passes = false;
    for (const ns8390_model::access &a : chip->accesses())
        out_of_passes |= a.write && a.page == 0 && a.reg == REG_ISR && a.value == ISR_ACK_WORK;
    if (!out_of_passes && t.dropped == 0)
        require(ei->next_rx_page == r.curr || (r.isr & ISR_RX),
                "frame left in the ring with no receive event", ei->next_rx_page, r.curr);
    if (std::getenv("LANCORE_RING_FUZZ_VERBOSE"))
        std::fprintf(
            stderr, "start %#x: %zu steps, %lu delivered, %lu errors (%lu length), %lu dropped, %d notices\n",
            start, trace.size(), t.packets, t.errors, t.length, t.dropped, t.notices);
    std::vector<std::string> v = chip->violations();
    if (!v.empty())
        fail(v[0].c_str());
    require(hostkernel_counters().lock_violations == 0, "spin-lock misuse");
    require(hostkernel_counters().live_skbs == 0, "buffers left over", hostkernel_counters().live_skbs);
    return 0;
}
