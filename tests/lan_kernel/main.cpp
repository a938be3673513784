// The lan test kernel: loads the module files QEMU hands over as multiboot
// modules (signature, version magic and links checked by the loader), brings
// the board's device up and runs the frame-exchange tests named on its
// command line against the peer outside the guest. Every result is one
// line "lan: ..."; the run ends through the debug-exit port.
//
// Command line: tests=<name>,<name>...  [ioapic]  Module strings: "<file> [params]",
// where a word expect=<error> says the load must fail with that error.
#include "decompressor/format.h"
#include "drivers/net/ethernet/lancore/liblancore.h"
#include "tests/fakes/hostkernel/module_loader.h"
#include "tests/lan_kernel/host.h"
#include "tests/lan_kernel/host_net.h"
#include "tests/lan_kernel/kernel.h"
#include "tests/lan_kernel/lan_protocol.h"

extern "C" char __kernel_end[];

namespace {

constexpr u32 MULTIBOOT_MAGIC = 0x2badb002;
constexpr u32 MB_MEMORY = 1 << 0, MB_CMDLINE = 1 << 2, MB_MODULES = 1 << 3;
constexpr unsigned MAX_MODULES = 8;

struct [[gnu::packed]] multiboot_info {
    u32 flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
};
struct [[gnu::packed]] multiboot_module {
    u32 start, end, string, reserved;
};

int failures = 0;
unsigned long expected_watchdog_timeouts = 0;
loaded_module *modules[MAX_MODULES];
unsigned module_total;

void check(bool ok, const char *test, const char *what)
{
    kprintf("lan: %s %s: %s\n", ok ? "ok" : "FAIL", test, what);
    if (!ok)
        failures++;
}

// ---------------------------------------------------------------------------
// Module loading.

// Splits "<file> words..." into the file label, the module's parameters and
// an expected error.
void split_module_string(const char *s, char *label, size_t label_size, char *params, size_t params_size,
                         long *expect)
{
    *expect = 0;
    size_t li = 0, pi = 0;
    while (*s == ' ')
        s++;
    while (*s && *s != ' ')
        label[li < label_size - 1 ? li++ : li] = *s++;
    label[li] = 0;
    while (*s) {
        while (*s == ' ')
            s++;
        const char *w = s;
        while (*s && *s != ' ')
            s++;
        size_t n = size_t(s - w);
        if (n > 7 && kstartswith(w, "expect=")) {
            char *end;
            *expect = long(parse_signed(w + 7, &end, 0));
            continue;
        }
        if (n && pi + n + 2 < params_size) {
            if (pi)
                params[pi++] = ' ';
            memcpy(params + pi, w, n);
            pi += n;
        }
    }
    params[pi] = 0;
}

void load_modules(const multiboot_info *mbi)
{
    if (!(mbi->flags & MB_MODULES) || mbi->mods_count == 0)
        kernel_panic("no module files given");
    const auto *mods = reinterpret_cast<const multiboot_module *>(u64(mbi->mods_addr));
    for (u32 i = 0; i < mbi->mods_count; i++) {
        char label[64], params[256], why[LOADER_WHY_LEN] = {};
        long expect;
        split_module_string(reinterpret_cast<const char *>(u64(mods[i].string)), label, sizeof label, params,
                            sizeof params, &expect);
        const u8 *file = reinterpret_cast<const u8 *>(u64(mods[i].start));
        u64 len = mods[i].end - mods[i].start;
        loaded_module *m = nullptr;
        int err = module_load_file(file, len, params, &m, why);
        if (expect) {
            char what[LOADER_WHY_LEN + 96];
            format_string(what, sizeof what, "%s refused with %d (want %ld): %s", label, err, expect, why);
            check(err == expect, "load", what);
            if (!err)
                module_unload(m);
            continue;
        }
        if (err) {
            kprintf("lan: FAIL load: %s: error %d: %s\n", label, err, why);
            kernel_exit(EXIT_FAIL);
        }
        kprintf("lan: loaded %s (%s) params \"%s\"\n", label, module_name(m), params);
        if (module_total < MAX_MODULES)
            modules[module_total++] = m;
    }
}

loaded_module *find_module(const char *name)
{
    for (unsigned i = 0; i < module_total; i++)
        if (str_compare(module_name(modules[i]), name) == 0)
            return modules[i];
    return nullptr;
}

// ---------------------------------------------------------------------------
// Frames.

net_device *dev;
u8 peer[6];
bool have_peer;

void put16(u8 *p, u32 v) { p[0] = u8(v >> 8), p[1] = u8(v); }
void put32(u8 *p, u32 v) { put16(p, v >> 16), put16(p + 2, v); }
u32 get16(const u8 *p) { return u32(p[0]) << 8 | p[1]; }
u32 get32(const u8 *p) { return get16(p) << 16 | get16(p + 2); }

// The data frame (seed, index, length) from src to dst.
void build_data(u8 *f, const u8 *dst, const u8 *src, u32 seed, u32 index, u32 len)
{
    memcpy(f, dst, 6);
    memcpy(f + 6, src, 6);
    put16(f + 12, LAN_DATA_TYPE);
    put32(f + 14, seed);
    put32(f + 18, index);
    put16(f + 22, len);
    for (u32 k = LAN_DATA_HEADER; k < len; k++)
        f[k] = lan_pattern_byte(seed, index, k);
}

void idle();

// Hands a frame to the host, waiting while its backlog is full (the other
// processor may be filling it).
void send_frame(const u8 *f, unsigned len)
{
    while (!host_xmit(dev, f, len))
        idle();
}

void send_control(const u8 *dst, u8 op, const u8 *args, unsigned n)
{
    u8 f[64] = {};
    memcpy(f, dst, 6);
    memcpy(f + 6, dev->dev_addr, 6);
    put16(f + 12, LAN_CONTROL_TYPE);
    memcpy(f + 14, "LANT", 4);
    f[18] = op;
    memcpy(f + 19, args, n);
    send_frame(f, 19 + n);
}

bool is_control(const u8 *f, unsigned len, u8 op)
{
    return len >= 19 && get16(f + 12) == LAN_CONTROL_TYPE && memcmp(f + 14, "LANT", 4) == 0 && f[18] == op;
}

bool timed_out(unsigned long start, unsigned ms) { return jiffies - start > ms * HOST_HZ / 1000; }

// With the device's line held off, the host reaches the device only
// through its poll-controller operation, as a network console does.
bool polling;

void idle()
{
    host_poll();
    if (polling)
        dev->netdev_ops->ndo_poll_controller(dev);
    asm volatile("hlt");  // the timer wakes us at least every tick
}

// The next frame received before timeout_ms have passed since start,
// idling while none is there; null once the time is up.
sk_buff *next_frame(unsigned long start, unsigned timeout_ms, const u8 **f, unsigned *len)
{
    while (!timed_out(start, timeout_ms)) {
        if (sk_buff *skb = host_next_rx()) {
            *f = host_frame(skb, len);
            return skb;
        }
        idle();
    }
    return nullptr;
}

bool hello()
{
    static const u8 broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    for (int attempt = 0; attempt < 40; attempt++) {
        send_control(broadcast, LAN_HELLO, nullptr, 0);
        unsigned long start = jiffies;
        while (!timed_out(start, 250)) {
            if (sk_buff *skb = host_next_rx()) {
                unsigned len;
                const u8 *f = host_frame(skb, &len);
                if (is_control(f, len, LAN_HELLO)) {
                    memcpy(peer, f + 6, 6);
                    have_peer = true;
                }
                host_free_skb(skb);
                if (have_peer)
                    return true;
            }
            idle();
        }
    }
    return false;
}

// Receives one batch (until the peer's END for the seed) and checks every
// frame of it byte for byte. Frames of other seeds are ignored.
struct batch_result {
    unsigned received, exact;
    bool ended;
};

batch_result receive_batch(u32 seed, const u8 *dst, unsigned timeout_ms)
{
    batch_result r{};
    unsigned long start = jiffies;
    u8 want[1600];
    const u8 *f;
    unsigned len;
    while (sk_buff *skb = next_frame(start, timeout_ms, &f, &len)) {
        if (is_control(f, len, LAN_END) && len >= 23 && get32(f + 19) == seed) {
            host_free_skb(skb);
            r.ended = true;
            return r;
        }
        if (len >= LAN_DATA_HEADER && get16(f + 12) == LAN_DATA_TYPE && get32(f + 14) == seed) {
            r.received++;
            u32 index = get32(f + 18), orig = get16(f + 22);
            // The wire carries at least 60 bytes: short frames come padded
            // with zeros.
            unsigned wire = orig < 60 ? 60 : orig;
            bool ok = orig <= 1514 && len == wire && memcmp(f, dst, 6) == 0 && memcmp(f + 6, peer, 6) == 0;
            if (ok) {
                memset(want, 0, sizeof want);
                build_data(want, dst, peer, seed, index, orig);
                ok = memcmp(f, want, wire) == 0;
            }
            if (ok)
                r.exact++;
            else
                kprintf("lan: frame %u of seed %#x: %u bytes, not as sent\n", index, seed, len);
        }
        host_free_skb(skb);
    }
    return r;
}

const u8 *dest_address(lan_dest d)
{
    static const u8 broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    switch (d) {
    case LAN_TO_GUEST:
        return dev->dev_addr;
    case LAN_TO_BROADCAST:
        return broadcast;
    case LAN_TO_GROUP_A:
        return LAN_GROUP_A;
    case LAN_TO_GROUP_B:
        return LAN_GROUP_B;
    default:
        return LAN_OTHER;
    }
}

// Asks the peer for count frames of len bytes to d and receives them.
batch_result request(u32 seed, unsigned count, unsigned len, lan_dest d)
{
    u8 a[9];
    put16(a, count);
    put16(a + 2, len);
    a[4] = d;
    put32(a + 5, seed);
    send_control(peer, LAN_SEND, a, sizeof a);
    return receive_batch(seed, dest_address(d), 8000);
}

// Asks the peer how many frames of a seed it saw and found exact.
bool peer_report(u32 seed, unsigned count, unsigned *seen, unsigned *exact)
{
    u8 a[6];
    put32(a, seed);
    put16(a + 4, count);
    for (int attempt = 0; attempt < 3; attempt++) {
        send_control(peer, LAN_REPORT, a, sizeof a);
        unsigned long start = jiffies;
        const u8 *f;
        unsigned len;
        while (sk_buff *skb = next_frame(start, 2000, &f, &len)) {
            bool mine = is_control(f, len, LAN_REPORT) && len >= 27 && get32(f + 19) == seed;
            if (mine) {
                *seen = get16(f + 23);
                *exact = get16(f + 25);
            }
            host_free_skb(skb);
            if (mine)
                return true;
        }
    }
    return false;
}

// Sends frames of the given lengths to the peer; true when the peer saw
// every one byte-exact.
bool send_and_confirm(const char *test, u32 seed, const unsigned *lens, unsigned n)
{
    u8 f[1600];
    for (unsigned i = 0; i < n; i++) {
        build_data(f, peer, dev->dev_addr, seed, i, lens[i]);
        send_frame(f, lens[i]);
        // Keep the host's backlog moving between frames.
        for (int k = 0; k < 3; k++)
            idle();
    }
    unsigned long start = jiffies;
    while (!timed_out(start, 300))
        idle();
    unsigned seen = 0, exact = 0;
    bool answered = peer_report(seed, n, &seen, &exact);
    char what[128];
    format_string(what, sizeof what, "peer saw %u of %u frames, %u exact", seen, n, exact);
    check(answered && seen == n && exact == n, test, what);
    return answered && exact == n;
}

net_device_stats *stats() { return dev->netdev_ops->ndo_get_stats(dev); }

// ---------------------------------------------------------------------------
// The tests.

void test_tx()
{
    static const unsigned lens[] = {42, 59, 60, 61, 128, 1000, 1514};
    constexpr unsigned n = sizeof lens / sizeof lens[0];
    unsigned long packets = stats()->tx_packets, bytes = stats()->tx_bytes;
    unsigned long padded = 0;
    for (unsigned l : lens)
        padded += l < 60 ? 60 : l;
    send_and_confirm("tx", 0x7e000001, lens, n);
    char what[160];
    // The report frames of peer_report go out too: at least n more.
    unsigned long dp = stats()->tx_packets - packets, db = stats()->tx_bytes - bytes;
    format_string(what, sizeof what, "tx_packets +%lu, tx_bytes +%lu (data frames %u, %lu bytes padded)", dp,
                  db, n, padded);
    check(dp >= n && db >= padded && (db - padded) % 60 == 0 && dp - n == (db - padded) / 60, "tx", what);
}

void test_rx()
{
    static const unsigned lens[] = {42, 60, 61, 333, 1000, 1514};
    u32 seed = 0x7e000100;
    unsigned long packets = stats()->rx_packets;
    unsigned frames = 0;
    for (unsigned l : lens) {
        batch_result r = request(++seed, 2, l, LAN_TO_GUEST);
        char what[96];
        format_string(what, sizeof what, "%u-byte frames: %u received, %u exact", l, r.received, r.exact);
        check(r.ended && r.received == 2 && r.exact == 2, "rx", what);
        frames += 2;
    }
    char what[96];
    format_string(what, sizeof what, "rx_packets +%lu for %u data frames", stats()->rx_packets - packets,
                  frames);
    check(stats()->rx_packets - packets >= frames, "rx", what);
}

struct filter_case {
    lan_dest dest;
    bool expected;
};

void filter_round(const char *mode, u32 seed, const filter_case *cases, unsigned n)
{
    for (unsigned i = 0; i < n; i++) {
        batch_result r = request(seed + i, 3, 80, cases[i].dest);
        static const char *const names[] = {"unicast", "broadcast", "group A", "group B", "other unicast"};
        char what[128];
        format_string(what, sizeof what, "%s, %s: %u of 3 received (%s)", mode, names[cases[i].dest],
                      r.received, cases[i].expected ? "wanted" : "filtered");
        check(r.ended && r.received == (cases[i].expected ? 3u : 0u) && r.exact == r.received, "filter",
              what);
    }
}

void test_filter()
{
    host_mc_add(dev, LAN_GROUP_A);
    const filter_case joined[] = {{LAN_TO_GUEST, true},
                                  {LAN_TO_BROADCAST, true},
                                  {LAN_TO_GROUP_A, true},
                                  {LAN_TO_GROUP_B, false},
                                  {LAN_TO_OTHER, false}};
    filter_round("group A joined", 0x7e000200, joined, 5);

    host_dev_set_flags(dev, IFF_ALLMULTI, 0);
    const filter_case allmulti[] = {{LAN_TO_GROUP_B, true}, {LAN_TO_OTHER, false}};
    filter_round("all-multicast", 0x7e000210, allmulti, 2);

    host_dev_set_flags(dev, IFF_PROMISC, IFF_ALLMULTI);
    const filter_case promisc[] = {{LAN_TO_OTHER, true}, {LAN_TO_GROUP_B, true}};
    filter_round("promiscuous", 0x7e000220, promisc, 2);

    host_dev_set_flags(dev, 0, IFF_PROMISC);
    host_mc_del(dev, LAN_GROUP_A);
    const filter_case none[] = {{LAN_TO_GROUP_A, false}, {LAN_TO_BROADCAST, true}, {LAN_TO_OTHER, false}};
    filter_round("no groups", 0x7e000230, none, 3);
}

u64 board_wrapped_reads()
{
    loaded_module *board = find_module("ne2k_board");
    u64 at = 0;
    if (!board || !module_find_symbol(board, "ne2k_board_wrapped_reads", &at))
        return ~0ull;
    return *reinterpret_cast<volatile u64 *>(at);
}

void test_wrap()
{
    // Sustained receive of frames of six ring pages each, so that frames
    // end at every place of the ring and many are split at its end. QEMU's
    // card queues what does not fit and drops a queued frame when the
    // driver writes CR while the ring is full, which a real chip never
    // does; batches of seven (plus the end marker) always fit.
    static const unsigned lens[] = {1514, 1300, 1401, 1450, 1277, 1501};
    constexpr unsigned n = sizeof lens / sizeof lens[0], batches = 14, per_batch = 7;
    u64 wraps_before = board_wrapped_reads();
    unsigned long errors = stats()->rx_errors, packets = stats()->rx_packets;
    unsigned total = 0, exact = 0, ended = 0;
    for (unsigned b = 0; b < batches; b++) {
        batch_result r = request(0x7e000300 + b, per_batch, lens[b % n], LAN_TO_GUEST);
        total += r.received;
        exact += r.exact;
        ended += r.ended;
    }
    u64 wraps = board_wrapped_reads() - wraps_before;
    char what[200];
    // The card's view, for a failure: frames still in the ring show as
    // CURR ahead of BNRY + 1.
    unsigned long base = dev->base_addr, f = irq_save();
    u8 isr = inb(base + 7), bnry = inb(base + 3);
    outb(0x60, base);
    u8 curr = inb(base + 7);
    outb(0x20, base);
    irq_restore(f);
    format_string(what, sizeof what,
                  "%u of %u frames received, %u exact, %u of %u batches ended (ISR %#x BNRY %#x CURR %#x)",
                  total, batches * per_batch, exact, ended, batches, isr, bnry, curr);
    check(total == batches * per_batch && exact == total && ended == batches, "wrap", what);
    format_string(what, sizeof what, "%lu frames split at the ring's end", wraps);
    check(wraps_before != ~0ull && wraps > 0, "wrap", what);
    format_string(what, sizeof what, "rx_packets +%lu, rx_errors +%lu", stats()->rx_packets - packets,
                  stats()->rx_errors - errors);
    check(stats()->rx_packets - packets >= batches * (per_batch + 1) && stats()->rx_errors == errors, "wrap",
          what);
}

void test_burst()
{
    // More small frames than one pass of the ring reader takes, all in the
    // ring before the first interrupt is serviced: none may be left behind
    // once the link goes quiet.
    for (unsigned b = 0; b < 4; b++) {
        batch_result r = request(0x7e000500 + b, 12 + b, 61, LAN_TO_GUEST);
        char what[128];
        format_string(what, sizeof what, "%u of %u short frames received, %u exact, end marker %s",
                      r.received, 12 + b, r.exact, r.ended ? "seen" : "missing");
        check(r.received == 12 + b && r.exact == r.received && r.ended, "burst", what);
    }
}

void test_watchdog()
{
    // With the device's line held off, transmit completions are never
    // serviced: the two slots fill, the queue stops, and only the host's
    // watchdog can bring the transmitter back.
    unsigned line = unsigned(dev->irq);
    unsigned long errors = stats()->tx_errors, replayed = host_irq_line(line).replayed;
    host_checks before = host_check_counters();
    // The timeout's report is a debug site: turned on here, its jump entry
    // is patched in the loaded code.
    loaded_module *core = find_module("lancore");
    int sites = core ? module_dyndbg_set(core, "__ei_tx_timeout", nullptr, true) : 0;
    host_disable_irq(line);
    u8 f[1600];
    for (u32 i = 0; i < 3; i++) {
        build_data(f, peer, dev->dev_addr, 0x7e000400, i, 200);
        send_frame(f, 200);
    }
    bool stopped = host_queue_stopped(dev);
    unsigned long start = jiffies;
    while (!timed_out(start, 3000) && host_check_counters().watchdog_timeouts == before.watchdog_timeouts)
        idle();
    bool fired = host_check_counters().watchdog_timeouts > before.watchdog_timeouts;
    expected_watchdog_timeouts += host_check_counters().watchdog_timeouts - before.watchdog_timeouts;
    host_enable_irq(line);
    check(stopped, "watchdog", "queue stopped with both slots taken and completions held off");
    check(fired, "watchdog", "the host's watchdog called the transmit timeout");
    char what[96];
    format_string(what, sizeof what, "tx_errors +%lu", stats()->tx_errors - errors);
    check(stats()->tx_errors > errors, "watchdog", what);
    check(!host_queue_stopped(dev), "watchdog", "queue woken by the recovery");
    format_string(what, sizeof what, "%d debug site turned on, %lu reports printed", sites,
                  host_check_counters().debug_reports - before.debug_reports);
    check(sites == 1 && host_check_counters().debug_reports > before.debug_reports, "watchdog", what);
    if (core)
        module_dyndbg_set(core, nullptr, nullptr, false);
    // After the reset the card sends again, and receives.
    static const unsigned lens[] = {60, 500, 1514, 42};
    send_and_confirm("watchdog", 0x7e000410, lens, 4);
    batch_result r = request(0x7e000420, 4, 300, LAN_TO_GUEST);
    check(r.ended && r.received == 4 && r.exact == 4, "watchdog", "frames received after the recovery");
    host_irq_stats irq = host_irq_line(line);
    format_string(what, sizeof what, "interrupt line balanced, %lu held-back interrupts replayed",
                  irq.replayed - replayed);
    check(irq.depth == 0 && irq.unbalanced_enables == 0 && irq.replayed > replayed, "watchdog", what);
}

void test_oversize()
{
    // A frame longer than a transmit slot must not reach the card's memory
    // (it would run into the other slot or the receive ring): dropped and
    // counted, and the card goes on sending and receiving intact frames.
    unsigned long lost = stats()->tx_dropped + stats()->tx_errors;
    u8 f[1600];
    build_data(f, peer, dev->dev_addr, 0x7e000700, 0, 1537);
    send_frame(f, 1537);
    static const unsigned lens[] = {1514, 60};
    send_and_confirm("oversize", 0x7e000710, lens, 2);
    unsigned seen = 0, exact = 0;
    bool answered = peer_report(0x7e000700, 1, &seen, &exact);
    char what[96];
    format_string(what, sizeof what, "peer saw %u frames of 1537 bytes; dropped or failed +%lu", seen,
                  stats()->tx_dropped + stats()->tx_errors - lost);
    check(answered && seen == 0 && stats()->tx_dropped + stats()->tx_errors - lost == 1, "oversize", what);
    // Six frames of six pages and the end marker fit QEMU's ring at once.
    batch_result r = request(0x7e000720, 6, 1514, LAN_TO_GUEST);
    check(r.ended && r.received == 6 && r.exact == 6, "oversize", "the receive ring is intact afterwards");
}

void test_nomem()
{
    // No buffer for a frame: it is counted as dropped and stays in the
    // ring, and reading resumes there at the next receive interrupt; a
    // reply of the peer to a hello brings one if the batch has stopped
    // arriving.
    unsigned long dropped = stats()->rx_dropped;
    host_fail_rx_alloc(2);
    u32 seed = 0x7e000a00;
    u8 a[9];
    put16(a, 5);
    put16(a + 2, 200);
    a[4] = LAN_TO_GUEST;
    put32(a + 5, seed);
    send_control(peer, LAN_SEND, a, sizeof a);
    batch_result r = receive_batch(seed, dev->dev_addr, 1000);
    unsigned kicks = 0;
    while (!r.ended && kicks < 5) {
        send_control(peer, LAN_HELLO, nullptr, 0);
        kicks++;
        batch_result more = receive_batch(seed, dev->dev_addr, 1000);
        r.received += more.received;
        r.exact += more.exact;
        r.ended = more.ended;
    }
    char what[128];
    format_string(what, sizeof what, "%u of 5 frames received once each, %u exact, rx_dropped +%lu, %u kicks",
                  r.received, r.exact, stats()->rx_dropped - dropped, kicks);
    check(r.ended && r.received == 5 && r.exact == 5 && stats()->rx_dropped - dropped == 1, "nomem", what);
}

void test_rxlong()
{
    // A frame longer than the receive limit at the head of a batch, the
    // whole batch in the ring before the first interrupt is serviced: a
    // VLAN-tagged full-size frame (1522 bytes, byte count 1526) as a trunk
    // port delivers it. It is counted as a length error; the frames behind
    // it arrive.
    constexpr unsigned count = 5, len = 300, first_len = 1522;
    constexpr u32 seed = 0x7e000b00;
    unsigned line = unsigned(dev->irq);
    unsigned long length_errors = stats()->rx_length_errors, errors = stats()->rx_errors;
    unsigned long start = jiffies;
    while (host_tx_backlog() && !timed_out(start, 2000))
        idle();
    u8 a[11];
    put16(a, count);
    put16(a + 2, len);
    a[4] = LAN_TO_GUEST;
    put32(a + 5, seed);
    put16(a + 9, first_len);
    send_control(peer, LAN_SEND, a, sizeof a);
    bool sent = host_tx_backlog() == 0;
    // The request is on the wire; the batch now lands in the ring unread.
    host_disable_irq(line);
    start = jiffies;
    while (!timed_out(start, 500))
        idle();
    host_enable_irq(line);
    batch_result r = receive_batch(seed, dev->dev_addr, 8000);
    char what[160];
    format_string(what, sizeof what, "%u of %u frames behind a %u-byte one received, %u exact, end marker %s",
                  r.received, count - 1, first_len, r.exact, r.ended ? "seen" : "missing");
    check(sent && r.ended && r.received == count - 1 && r.exact == count - 1, "rxlong", what);
    format_string(what, sizeof what, "rx_length_errors +%lu, rx_errors +%lu",
                  stats()->rx_length_errors - length_errors, stats()->rx_errors - errors);
    check(stats()->rx_length_errors - length_errors == 1 && stats()->rx_errors - errors == 1, "rxlong", what);
}

void test_poll()
{
    unsigned line = unsigned(dev->irq);
    host_disable_irq(line);
    unsigned long handled = host_irq_line(line).handled;
    polling = true;
    static const unsigned lens[] = {60, 1514};
    bool sent = send_and_confirm("poll", 0x7e000600, lens, 2);
    batch_result r = request(0x7e000610, 5, 200, LAN_TO_GUEST);
    polling = false;
    host_irq_stats irq = host_irq_line(line);
    host_enable_irq(line);
    char what[128];
    format_string(what, sizeof what, "%u of 5 frames received, %u exact, with the line off (depth %d)",
                  r.received, r.exact, irq.depth);
    check(sent && r.ended && r.received == 5 && r.exact == 5 && irq.depth == 1, "poll", what);
    check(irq.handled == handled, "poll", "no interrupt reached the handler while polled");
    check(host_irq_line(line).depth == 0 && host_irq_line(line).unbalanced_enables == 0, "poll",
          "interrupt line balanced");
}

// The second processor's part of the SMP test: a stream of frames to the
// peer, never waiting in hlt (no interrupt reaches it).
constexpr u32 SMP_TX_SEED = 0x7e000800;
constexpr unsigned SMP_TX_FRAMES = 1200;
volatile unsigned smp_tx_sent, smp_tx_processor;

unsigned smp_tx_length(unsigned i) { return 60 + (i * 397) % (1514 - 60 + 1); }

void smp_transmit_job()
{
    smp_tx_processor = cpu_id();
    u8 f[1600];
    for (unsigned i = 0; i < SMP_TX_FRAMES; i++) {
        build_data(f, peer, dev->dev_addr, SMP_TX_SEED, i, smp_tx_length(i));
        while (!host_xmit(dev, f, smp_tx_length(i))) {
            host_poll();
            asm volatile("pause");
        }
        smp_tx_sent = i + 1;
    }
    while (host_tx_backlog()) {
        host_poll();
        asm volatile("pause");
    }
}

void test_smp()
{
    // Transmit on the second processor while this one takes every
    // interrupt and receives: lancore's register lock and interrupt-line
    // discipline are all that keeps the two apart.
    if (!ap_start(1)) {
        check(false, "smp", "the second processor did not start (needs ioapic and -smp 2)");
        return;
    }
    unsigned line = unsigned(dev->irq);
    unsigned long handled = host_irq_line(line).handled, waits = host_check_counters().lock_waits;
    unsigned long jobs = ap_jobs();
    ap_run(smp_transmit_job);
    unsigned rx_total = 0, rx_exact = 0, batches = 0, ended = 0;
    while (ap_jobs() == jobs) {
        batch_result r = request(0x7e000900 + batches, 6, 1000 + batches % 7 * 60, LAN_TO_GUEST);
        rx_total += r.received;
        rx_exact += r.exact;
        ended += r.ended;
        batches++;
        if (batches > 400)
            break;
    }
    unsigned long start = jiffies;
    while (ap_jobs() == jobs && !timed_out(start, 20000))
        idle();
    bool done = ap_jobs() != jobs;
    char what[160];
    format_string(what, sizeof what, "processor %u sent %u of %u frames", smp_tx_processor, smp_tx_sent,
                  SMP_TX_FRAMES);
    check(done && smp_tx_processor != cpu_id() && smp_tx_sent == SMP_TX_FRAMES, "smp", what);
    start = jiffies;
    while (!timed_out(start, 300))
        idle();
    unsigned seen = 0, exact = 0;
    bool answered = peer_report(SMP_TX_SEED, SMP_TX_FRAMES, &seen, &exact);
    format_string(what, sizeof what, "peer saw %u of %u frames from the other processor, %u exact", seen,
                  SMP_TX_FRAMES, exact);
    check(answered && seen == SMP_TX_FRAMES && exact == SMP_TX_FRAMES, "smp", what);
    format_string(what, sizeof what,
                  "meanwhile here: %u batches, %u frames received, %u exact; %lu interrupts, %lu lock waits",
                  batches, rx_total, rx_exact, host_irq_line(line).handled - handled,
                  host_check_counters().lock_waits - waits);
    check(batches > 0 && ended == batches && rx_total == batches * 6 && rx_exact == rx_total, "smp", what);
}

struct named_test {
    const char *name;
    void (*run)();
};
const named_test tests[] = {
    {"tx", test_tx},         {"rx", test_rx},
    {"filter", test_filter}, {"wrap", test_wrap},
    {"burst", test_burst},   {"watchdog", test_watchdog},
    {"poll", test_poll},     {"oversize", test_oversize},
    {"nomem", test_nomem},   {"rxlong", test_rxlong},
    {"smp", test_smp},
};

bool word_in_list(const char *list, const char *word)
{
    size_t n = str_length(word);
    for (const char *p = list; *p;) {
        const char *e = p;
        while (*e && *e != ',' && *e != ' ')
            e++;
        if (size_t(e - p) == n && str_compare_n(p, word, n) == 0)
            return true;
        if (*e != ',')
            break;
        p = e + 1;
    }
    return false;
}

// Whether a space-separated word of the command line is `word`.
bool has_word(const char *line, const char *word)
{
    size_t n = str_length(word);
    for (const char *p = line; *p;) {
        while (*p == ' ')
            p++;
        const char *e = p;
        while (*e && *e != ' ')
            e++;
        if (size_t(e - p) == n && str_compare_n(p, word, n) == 0)
            return true;
        p = e;
    }
    return false;
}

}  // namespace

bool kstartswith(const char *s, const char *prefix)
{
    return str_compare_n(s, prefix, str_length(prefix)) == 0;
}

extern "C" void kernel_main(u32 magic, u32 info)
{
    if (magic != MULTIBOOT_MAGIC)
        kernel_panic("not started by a multiboot loader (magic %#x)", magic);
    const auto *mbi = reinterpret_cast<const multiboot_info *>(u64(info));
    const char *cmdline = mbi->flags & MB_CMDLINE ? reinterpret_cast<const char *>(u64(mbi->cmdline)) : "";
    kprintf("lan: test kernel, command line \"%s\"\n", cmdline);

    // Free memory: above the kernel and every module file, below the top of
    // the memory multiboot reports.
    u64 low = reinterpret_cast<u64>(__kernel_end);
    if (mbi->flags & MB_MODULES) {
        const auto *mods = reinterpret_cast<const multiboot_module *>(u64(mbi->mods_addr));
        for (u32 i = 0; i < mbi->mods_count; i++)
            if (mods[i].end > low)
                low = mods[i].end;
    }
    u64 high = mbi->flags & MB_MEMORY ? 0x100000 + u64(mbi->mem_upper) * 1024 : 64ull << 20;
    memory_init(low, high);
    interrupts_init(has_word(cmdline, "ioapic"));
    irq_on();
    delay_calibrate();
    host_pci_scan();

    load_modules(mbi);
    const char *list = str_find(cmdline, "tests=");
    list = list ? list + 6 : "";
    dev = host_find_device("eth0");
    unsigned line = 0;
    if (!dev) {
        check(*list == 0, "device", "no network device registered");
    } else {
        line = unsigned(dev->irq);
        if (find_module("lancore"))
            host_watch_register_lock(&static_cast<ei_core_state *>(netdev_priv(dev))->reg_lock,
                                     dev->base_addr);
        kprintf("lan: %s up: %d (line %d, %s-triggered, %s)\n", dev->name, host_dev_open(dev), dev->irq,
                irq_line_level(unsigned(dev->irq)) ? "level" : "edge", interrupt_controller());
        if (*list) {
            check(hello(), "hello", "peer answered");
            if (have_peer)
                for (const named_test &t : tests)
                    if (word_in_list(list, t.name))
                        t.run();
        }
        host_dev_close(dev);
        while (sk_buff *skb = host_next_rx())
            host_free_skb(skb);
    }
    host_checks c = host_check_counters();
    char what[160];
    if (dev) {
        // Only the watchdog test may stall the transmitter; every line
        // disable was matched by an enable.
        format_string(what, sizeof what, "%lu watchdog timeouts (%lu from the watchdog test)",
                      c.watchdog_timeouts, expected_watchdog_timeouts);
        check(c.watchdog_timeouts == expected_watchdog_timeouts, "host", what);
        host_irq_stats irq = host_irq_line(line);
        format_string(what, sizeof what,
                      "line %u: depth %d, %d unbalanced enables, %lu handled, %lu unclaimed", line, irq.depth,
                      irq.unbalanced_enables, irq.handled, irq.unhandled);
        check(irq.depth == 0 && irq.unbalanced_enables == 0, "host", what);
    }
    format_string(what, sizeof what,
                  "%lu lock errors, %lu register-lock releases off page 0, %lu buffers held", c.lock_errors,
                  c.page_errors, c.skbs_live);
    check(c.lock_errors == 0 && c.page_errors == 0 && c.skbs_live == 0, "host", what);
    for (unsigned i = module_total; i-- > 0;)
        module_unload(modules[i]);
    kprintf("lan: result=%s failures=%d\n", failures ? "fail" : "pass", failures);
    kernel_exit(failures ? EXIT_FAIL : EXIT_PASS);
}
