// A small host kernel for the network-driver modules, around the network
// core it shares with the lan test kernel (net_core.cpp): processors
// as threads with per-CPU memory reached through the gs segment, link
// kinds, the rtnl lock, interrupt lines, random bytes, the log, failure
// injection and the code-patching entry points of the host's build
// conventions.

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "tests/fakes/hostkernel/hostkernel_control.h"
#include "tests/fakes/hostkernel/net_core.h"
#include "tests/modules/ne2k_board/board_host.h"

namespace {

// arch_prctl: the system call and its request that sets the gs base.
constexpr long SYS_ARCH_PRCTL = 158;
constexpr int ARCH_SET_GS = 0x1001;

// Size of one whole area, its two leading words included: 65536 bytes, of which 65536 - 16 = 65520
// are left for percpu_alloc to hand out.
constexpr size_t PERCPU_AREA_SIZE = 1 << 16;

// One processor's per-CPU memory. The first two words are the fixed variables that
// hostkernel_symbol exports by name; percpu_alloc gives out ranges of dynamic. A range has the
// same place in each area, so one offset per processor is enough to go from the template to that
// processor's copy.
struct alignas(4096) percpu_area {
    unsigned long this_cpu_off;
    unsigned long stack_chk_guard;
    u8 dynamic[PERCPU_AREA_SIZE - 2 * sizeof(unsigned long)];
};

// Area 0 is the template whose addresses per-CPU symbols and pointers
// carry; processor k's copy is area k + 1, so every offset is positive.
percpu_area percpu_areas[HOST_NR_CPUS + 1];

// The processor this thread plays, -1 until hostkernel_enter_cpu has run on the thread. It is set
// together with the thread's gs base, and the two must keep naming the same processor.
thread_local int current_cpu = -1;

// Not recursive: code that holds it must not call add_log, lock_violation, percpu_alloc or
// net_core_note, which lock it themselves. Where the rtnl lock is needed too, that one is taken
// first.
std::mutex host_mutex;      // guards the host's own bookkeeping below
std::mutex net_core_mutex;  // the core's device list
// Recursive, so that a thread holding the rtnl lock can call a service that takes it again.
// rtnl_depth counts the nesting, and rtnl_owner is cleared at the outermost unlock.
std::recursive_mutex rtnl_mutex;
std::atomic<std::thread::id> rtnl_owner{};
int rtnl_depth = 0;

host_faults faults;
host_counters counters;
// Bytes that get_random_bytes hands out, front first, before it turns to the system's random
// source.
std::vector<u8> scripted_random;
std::vector<std::string> log_entries;
// The pointers are borrowed: a registered rtnl_link_ops has to stay in place until
// rtnl_link_unregister removes it.
std::vector<rtnl_link_ops *> link_kinds;
// The order by offset matters: percpu_alloc finds the gaps by walking the chunks from low to high.
std::map<size_t, size_t> percpu_chunks;  // offset in the dynamic area -> size
std::vector<std::vector<u8>> received_frames;

// Stands for the processor's interrupt flag. While it is false, hostkernel_irq_poll on this thread
// runs no handler.
thread_local bool local_irqs_on = true;
std::atomic<void (*)(spinlock_t *)> unlock_hook{nullptr};

constexpr unsigned HOST_NR_IRQS = 32;
constexpr unsigned long IRQF_SHARED_FLAG = 0x80;

// One handler on a line. The cookie is passed to the handler and is also what free_irq matches to
// find the entry.
struct irq_action {
    irq_handler_t handler;
    void *cookie;
    bool shared;
};

// One interrupt line. hostkernel_irq_output records what the device drives, and
// hostkernel_irq_poll runs the handlers when the trigger mode asks for it and depth is zero.
// Outside the mutex the state is mostly atomic, because disabling, driving and polling can happen
// on different threads.
struct irq_line {
    std::mutex mutex;  // the actions
    std::vector<irq_action> actions;
    // Disables not yet matched by an enable; above zero the line is held back.
    std::atomic<int> depth{0};
    // Claimed by compare-and-exchange in hostkernel_irq_poll, so one thread at a time runs the
    // line's handlers.
    std::atomic<bool> running{false};
    // Processor running the handlers, -1 when none does. disable_irq compares it with its own
    // processor to avoid waiting for itself.
    int runner = -1;
    std::atomic<bool> level{false};    // level mode: the output
    std::atomic<bool> pending{false};  // edge mode: an edge not yet taken
    // The last state driven, kept so that a repeated "active" is not taken for a new edge.
    std::atomic<bool> output{false};
    std::atomic<bool> edge{true};
};
irq_line lines[HOST_NR_IRQS];

void lock_violation(const char *what);

// Counts down to a one-shot failure; the caller holds host_mutex. With at = 3 the first two calls
// return false (3 to 2, 2 to 1), the third returns true (1 to 0), and later calls return false
// because zero or less means nothing is armed.
bool take_fault(int &at)
{
    if (at <= 0)
        return false;
    return --at == 0;
}

// Distance from the template to the processor's copy. Areas are 65536 bytes each, so processor 0
// gets 65536 and processor 2 gets 3 * 65536 = 196608.
unsigned long cpu_offset(int cpu)
{
    return reinterpret_cast<unsigned long>(&percpu_areas[cpu + 1]) -
           reinterpret_cast<unsigned long>(&percpu_areas[0]);
}

// Makes a thread that never chose a processor run as processor 0. A thread that already entered
// one keeps it.
void ensure_cpu()
{
    if (current_cpu < 0)
        hostkernel_enter_cpu(0);
}

// The owner is compared first: rtnl_depth is a plain int, and once the owner is this thread no
// other thread can be changing it.
bool rtnl_held() { return rtnl_owner.load() == std::this_thread::get_id() && rtnl_depth > 0; }

// Records a missing rtnl lock and lets the caller go on, so a test sees the violation in the
// counters and the log.
void require_rtnl(const char *what)
{
    if (!rtnl_held()) {
        std::lock_guard g(host_mutex);
        counters.rtnl_held_violations++;
        // Appended directly, since add_log would lock host_mutex a second time.
        log_entries.push_back(std::string("RTNL: assertion failed in ") + what);
    }
}

void add_log(std::string line)
{
    std::lock_guard g(host_mutex);
    log_entries.push_back(std::move(line));
}

void lock_violation(const char *what)
{
    std::lock_guard g(host_mutex);
    counters.lock_violations++;
    log_entries.push_back(std::string("LOCK: ") + what);
}

// Formats into a fixed buffer; text beyond 1023 characters is cut off.
std::string vformat(const char *fmt, va_list ap)
{
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
// Test control.

void hostkernel_enter_cpu(int cpu)
{
    // The number indexes percpu_areas and decides the gs base, so a wrong one ends the process
    // before either is touched.
    if (cpu < 0 || cpu >= HOST_NR_CPUS) {
        std::fprintf(stderr, "hostkernel: no processor %d\n", cpu);
        std::abort();
    }
    percpu_area &area = percpu_areas[cpu + 1];
    // Kept in the processor's own copy: code that reads this_cpu_off through gs gets the offset to
    // add to a template address to reach this processor's data.
    area.this_cpu_off = cpu_offset(cpu);
    // The guard is chosen once per processor and kept when it is entered again. A function already
    // running with the old value on its stack would otherwise fail its check on return. Zero means
    // not chosen yet.
    if (area.stack_chk_guard == 0) {
        unsigned long guard = 0;
        // Zero is not accepted as a guard, so the draw repeats until the value is nonzero. A
        // failed or short read falls back to a constant mixed with the area's address, which
        // differs between processors.
        while (guard == 0)
            if (getrandom(&guard, sizeof guard, 0) != sizeof guard)
                guard = 0x5a17c0de5a17c0deul ^ reinterpret_cast<unsigned long>(&area);
        area.stack_chk_guard = guard;
    }
    // The base is the offset, not the area's address. An access through gs names the template
    // address, and base plus template address lands in this processor's copy. The setting belongs
    // to the calling thread, so each thread has to enter a processor itself.
    if (syscall(SYS_ARCH_PRCTL, ARCH_SET_GS, cpu_offset(cpu)) != 0) {
        std::perror("hostkernel: cannot set the gs base");
        std::abort();
    }
    current_cpu = cpu;
}

int hostkernel_current_cpu() { return current_cpu; }

bool hostkernel_reset()
{
    // Asked before host_mutex is taken, so that the call into the network core is not made with
    // the host's lock held.
    bool registered = net_core_devices(nullptr, 0) != 0;
    std::lock_guard g(host_mutex);
    // Refuses, with nothing changed, while a device is registered or allocated or a link kind is
    // still known: a leftover from one test would otherwise leak into the next.
    if (registered || !link_kinds.empty() || counters.allocated_devices != 0)
        return false;
    faults = host_faults{};
    int allocated = counters.allocated_devices;
    size_t percpu = counters.percpu_bytes_in_use;
    counters = host_counters{};
    counters.allocated_devices = allocated;
    counters.percpu_bytes_in_use = percpu;
    scripted_random.clear();
    log_entries.clear();
    received_frames.clear();
    // Puts each line back to enabled, idle and edge-triggered. A line that still has a handler
    // ends the reset with false; the faults, counters and logs above are cleared by then.
    for (irq_line &l : lines) {
        std::lock_guard lg(l.mutex);
        if (!l.actions.empty())
            return false;
        l.depth = 0;
        l.pending = false;
        l.level = false;
        l.output = false;
        l.edge = true;
    }
    unlock_hook = nullptr;
    // Same value as the initial one, so that tests which compare tick counts start from the same
    // time.
    jiffies = 100000;
    return true;
}

host_faults &hostkernel_faults() { return faults; }

host_counters hostkernel_counters()
{
    // The number of registered devices is not kept in counters; it is counted from the core's list
    // and filled into the returned copy, as is the rtnl depth.
    int registered = int(net_core_devices(nullptr, 0));
    std::lock_guard g(host_mutex);
    host_counters c = counters;
    c.registered_devices = registered;
    c.rtnl_lock_depth = rtnl_depth;
    return c;
}

void hostkernel_script_random(const std::vector<u8> &bytes)
{
    std::lock_guard g(host_mutex);
    // Appends, so that several calls queue their bytes one after another.
    scripted_random.insert(scripted_random.end(), bytes.begin(), bytes.end());
}

std::vector<net_device *> hostkernel_devices()
{
    std::vector<net_device *> out;
    // Asks with a buffer, learns the real count and asks again if the buffer was too small. With
    // three devices the first call, size 0, returns 3 and the second fills them in. Should the
    // list have grown to 4 meanwhile, a third round follows; if it shrank, the surplus entries are
    // cut off.
    for (;;) {
        unsigned n = net_core_devices(out.data(), unsigned(out.size()));
        if (n <= out.size()) {
            out.resize(n);
            return out;
        }
        out.resize(n);
    }
}

net_device *hostkernel_find_device(const std::string &name) { return net_core_find_device(name.c_str()); }

const rtnl_link_ops *hostkernel_find_link_kind(const std::string &kind)
{
    std::lock_guard g(host_mutex);
    for (rtnl_link_ops *o : link_kinds)
        if (kind == o->kind)
            return o;
    return nullptr;
}

std::vector<std::string> hostkernel_log()
{
    std::lock_guard g(host_mutex);
    return log_entries;
}

void hostkernel_log_clear()
{
    std::lock_guard g(host_mutex);
    log_entries.clear();
}

// ---------------------------------------------------------------------------
// Per-CPU memory.

void *percpu_alloc(size_t size, size_t align)
{
    std::lock_guard g(host_mutex);
    if (take_fault(faults.percpu_alloc_at))
        return nullptr;
    // An empty request still takes a byte, so it gets an offset of its own; offsets are the keys
    // of percpu_chunks and must not repeat.
    if (size == 0)
        size = 1;
    if (align < 8)
        align = 8;
    // First fit: start follows the end of the chunk before the gap under test. With chunks at 0
    // (24 bytes) and 64 (8 bytes), a request for 16 bytes aligned to 16 skips offset 0, moves
    // start to 24, rounds to 32 and stops, because 32 + 16 = 48 fits below 64.
    size_t start = 0;
    for (auto [off, len] : percpu_chunks) {
        size_t aligned = (start + align - 1) / align * align;
        if (aligned + size <= off)
            break;
        start = off + len;
    }
    // The loop leaves start unrounded, at the end of the last chunk passed, so the rounding is
    // repeated for the gap chosen or for the space after the last chunk.
    start = (start + align - 1) / align * align;
    if (start + size > sizeof(percpu_area::dynamic))
        return nullptr;
    percpu_chunks[start] = size;
    counters.percpu_bytes_in_use += size;
    // The bound is inclusive because there is one area more than processors, the template.
    // Clearing matters for reuse: a range freed earlier still holds its old contents.
    for (int cpu = 0; cpu <= HOST_NR_CPUS; cpu++)
        std::memset(percpu_areas[cpu].dynamic + start, 0, size);
    // The result is a template address, not usable memory for a particular processor; it has to go
    // through per_cpu_ptr or gs.
    return percpu_areas[0].dynamic + start;
}

void percpu_free(void *template_ptr)
{
    if (!template_ptr)
        return;
    std::lock_guard g(host_mutex);
    // Turns the template address back into the key percpu_alloc stored. Just the exact start of a
    // chunk is found; a pointer into its middle, or one freed already, ends the process below.
    size_t off = static_cast<u8 *>(template_ptr) - percpu_areas[0].dynamic;
    auto it = percpu_chunks.find(off);
    if (it == percpu_chunks.end()) {
        std::fprintf(stderr, "hostkernel: freeing per-CPU memory that was not allocated\n");
        std::abort();
    }
    counters.percpu_bytes_in_use -= it->second;
    percpu_chunks.erase(it);
}

void *per_cpu_ptr(void *template_ptr, int cpu) { return static_cast<u8 *>(template_ptr) + cpu_offset(cpu); }

// ---------------------------------------------------------------------------
// The network core's hooks (net_core.h).

void *net_core_zalloc(u64 bytes) { return std::calloc(1, bytes); }
void net_core_free(void *p) { std::free(p); }

// The core's lock is a plain mutex here, so there is no interrupt state to save: the flags value
// is 0 and net_core_unlock ignores it.
unsigned long net_core_lock()
{
    net_core_mutex.lock();
    return 0;
}
void net_core_unlock(unsigned long) { net_core_mutex.unlock(); }

// Keeps a message as one log entry. Level 3, prefix "eth0: " and text "up" give "<3>eth0: up",
// while a negative level leaves out the mark. The result is the length of the text alone, 2 here.
int net_core_vlog(int level, const char *prefix, const char *fmt, va_list ap)
{
    std::string s = vformat(fmt, ap);
    std::string mark = level >= 0 ? std::string("<") + char('0' + level) + ">" : "";
    add_log(mark + prefix + s);
    return static_cast<int>(s.size());
}

// Does not wait; it adds the delay to a counter in whole microseconds, so 1500 ns counts as 1 and
// 999 ns as 0.
void net_core_delay_ns(u64 ns)
{
    std::lock_guard g(host_mutex);
    counters.udelay_us += ns / 1000;
}

int net_core_cpu()
{
    ensure_cpu();
    return current_cpu;
}

// Returns the state before the call, so that pairs can nest: the outer one gets 1, an inner one
// gets 0, and just the outer restore turns interrupts on again.
unsigned long net_core_irq_save()
{
    unsigned long flags = local_irqs_on ? 1 : 0;
    local_irqs_on = false;
    return flags;
}

void net_core_irq_restore(unsigned long flags)
{
    // Interrupts raised while they were off are delivered at this point, as a processor would take
    // them on enabling.
    if (flags) {
        local_irqs_on = true;
        hostkernel_irq_poll();
    }
}

void net_core_lock_recursion(spinlock_t *, const char *)
{
    lock_violation("spin lock taken again by its holder");
    std::abort();  // would spin for ever
}

void net_core_lock_misuse(spinlock_t *, const char *what) { lock_violation(what); }

void net_core_before_unlock(spinlock_t *lock)
{
    // The hook is loaded once and then called, so another thread clearing it between the test and
    // the call does no harm.
    if (auto hook = unlock_hook.load())
        hook(lock);
}

void net_core_require_rtnl(const char *what) { require_rtnl(what); }

// Asked by the core at each place a failure can be injected: 0 means carry on, a negative value is
// the error to report. Asking uses up one count of that site's countdown.
int net_core_fault(net_core_site site)
{
    std::lock_guard g(host_mutex);
    switch (site) {
    case net_core_site::alloc_netdev:
        return take_fault(faults.alloc_netdev_at) ? -12 : 0;
    case net_core_site::register_netdevice:
        return take_fault(faults.register_netdevice_at) ? faults.register_netdevice_error : 0;
    case net_core_site::rx_skb_alloc:
        // While rx_skb_alloc_always is set, the countdown is not looked at and keeps its value.
        return faults.rx_skb_alloc_always || take_fault(faults.rx_skb_alloc_at) ? -12 : 0;
    }
    return 0;
}

// Buffers leave live_skbs by either way, consumed or dropped, so a nonzero value at the end of a
// test means buffers still outstanding.
void net_core_note(net_core_event event)
{
    std::lock_guard g(host_mutex);
    switch (event) {
    case net_core_event::device_allocated:
        counters.allocated_devices++;
        break;
    case net_core_event::device_freed:
        counters.allocated_devices--;
        break;
    case net_core_event::skb_allocated:
        counters.live_skbs++;
        break;
    case net_core_event::skb_consumed:
        counters.live_skbs--;
        counters.consumed_skbs++;
        break;
    case net_core_event::skb_dropped:
        counters.live_skbs--;
        counters.dropped_skbs++;
        break;
    case net_core_event::queue_woken:
        counters.queue_wakes++;
        break;
    case net_core_event::carrier_changed:
        counters.carrier_changes++;
        break;
    case net_core_event::tx_timestamp_cloned:
        counters.clone_tx_timestamps++;
        break;
    case net_core_event::tx_timestamp_taken:
        counters.tstamp_tx++;
        break;
    // Accepted but not counted.
    case net_core_event::debug_report:
    case net_core_event::lock_wait:
        break;
    }
}

// The frame is kept for hostkernel_take_received; the buffer is consumed.
void net_core_receive(sk_buff *skb)
{
    // The frame is copied before consume_skb, because the pointer leads into the buffer being
    // given up. The inner block ends first so that host_mutex is free again: the core reports
    // buffer events through net_core_note, which locks it.
    unsigned int len = 0;
    const u8 *frame = net_core_frame(skb, &len);
    {
        std::lock_guard g(host_mutex);
        received_frames.emplace_back(frame, frame + len);
    }
    consume_skb(skb);
}

void *net_core_percpu_alloc(u64 size, u64 align) { return percpu_alloc(size, align); }
void net_core_percpu_free(void *template_ptr) { percpu_free(template_ptr); }

// hostkernel_dev_close takes the rtnl lock itself; the recursive mutex allows this when the caller
// holds it already.
void net_core_close(net_device *dev) { hostkernel_dev_close(dev); }

// Buffers as large as asked, so that the sanitizer sees every byte written
// past either end.
const unsigned int net_core_skb_headroom = 0;
const unsigned int net_core_skb_tailroom = 0;

// ---------------------------------------------------------------------------
// Device and link-kind services.

extern "C" {

void rtnl_lock()
{
    // Owner and depth are written after the lock is obtained, since they describe its holder.
    rtnl_mutex.lock();
    rtnl_owner = std::this_thread::get_id();
    rtnl_depth++;
}

void rtnl_unlock()
{
    // A thread that does not hold the lock must not unlock the mutex, which would be undefined
    // behaviour. The mistake is logged and counted instead, and add_log comes before the guard
    // because it locks host_mutex itself.
    if (!rtnl_held()) {
        add_log("RTNL: unlock without the lock");
        std::lock_guard g(host_mutex);
        counters.rtnl_held_violations++;
        return;
    }
    // The owner is cleared while the mutex is still held; done after the unlock, it could wipe out
    // the next holder's entry.
    if (--rtnl_depth == 0)
        rtnl_owner = std::thread::id{};
    rtnl_mutex.unlock();
}

int rtnl_link_register(rtnl_link_ops *ops)
{
    ensure_cpu();
    rtnl_lock();
    int err = 0;
    {
        // Each attempt is counted, failed ones too. An injected failure comes before the checks,
        // so it is reported even for ops that would be refused anyway.
        std::lock_guard g(host_mutex);
        counters.link_registers++;
        if (take_fault(faults.rtnl_link_register_at)) {
            err = faults.rtnl_link_register_error;
        } else if (!ops || !ops->kind || !ops->setup) {
            err = -22;
        } else {
            // Kinds are told apart by name, not by address: a second ops with the same name is
            // refused and the first stays registered.
            for (rtnl_link_ops *o : link_kinds)
                if (std::strcmp(o->kind, ops->kind) == 0)
                    err = -17;
            if (!err)
                link_kinds.push_back(ops);
        }
    }
    rtnl_unlock();
    return err;
}

void rtnl_link_unregister(rtnl_link_ops *ops)
{
    rtnl_lock();
    // Walks a copy of the device list, so that unregistering a device does not disturb the loop.
    // Devices go before the kind does, since they still point at ops.
    for (net_device *dev : hostkernel_devices())
        if (dev->rtnl_link_ops == ops) {
            // Read before unregistering: with this flag set the host frees the device itself, and
            // dev may be gone afterwards. Without it the device is freed here.
            bool host_frees = dev->needs_free_netdev;
            unregister_netdevice(dev);
            if (!host_frees)
                free_netdev(dev);
        }
    {
        std::lock_guard g(host_mutex);
        counters.link_unregisters++;
        std::erase(link_kinds, ops);
    }
    rtnl_unlock();
}

void dev_lstats_read(net_device *dev, u64 *packets, u64 *bytes)
{
    *packets = 0;
    *bytes = 0;
    // A device without per-CPU counters reports zeroes.
    if (!dev->lstats)
        return;
    // A driver counts on the processor it runs on, so the total is the sum over all of them.
    for (int cpu = 0; cpu < HOST_NR_CPUS; cpu++) {
        const auto *l = static_cast<const pcpu_lstats *>(per_cpu_ptr(dev->lstats, cpu));
        *packets += l->packets;
        *bytes += l->bytes;
    }
}

void get_random_bytes(void *buf, u64 len)
{
    u8 *out = static_cast<u8 *>(buf);
    {
        std::lock_guard g(host_mutex);
        // Scripted bytes are used first, then the rest is drawn at random. A request for 6 bytes
        // with 4 scripted gets those 4 followed by 2 random ones, and the script is then empty.
        while (len && !scripted_random.empty()) {
            *out++ = scripted_random.front();
            scripted_random.erase(scripted_random.begin());
            len--;
        }
    }
    // getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on until
    // the buffer is full.
    while (len) {
        ssize_t n = getrandom(out, len, 0);
        if (n <= 0)
            continue;
        out += n;
        len -= static_cast<u64>(n);
    }
}

int __SCT__cond_resched()
{
    std::this_thread::yield();
    std::lock_guard g(host_mutex);
    counters.resched_points++;
    return 0;
}

[[noreturn]] void __stack_chk_fail()
{
    std::fprintf(stderr, "hostkernel: stack-protector: kernel stack is corrupted\n");
    std::abort();
}

// ---------------------------------------------------------------------------
// Interrupt lines, spin locks and the local interrupt state.

volatile unsigned long jiffies = 100000;

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *cookie)
{
    if (irq >= HOST_NR_IRQS || !handler)
        return -22;
    irq_line &l = lines[irq];
    std::lock_guard g(l.mutex);
    bool shared = flags & IRQF_SHARED_FLAG;
    // A line takes a second handler only if the newcomer and those already there all agreed to
    // share; one unshared party on either side refuses it.
    for (const irq_action &a : l.actions)
        if (!a.shared || !shared)
            return -16;
    l.actions.push_back({handler, cookie, shared});
    return 0;
}

void free_irq(unsigned int irq, void *cookie)
{
    if (irq >= HOST_NR_IRQS)
        return;
    irq_line &l = lines[irq];
    // Waits until no handler runs on the line. It must not be called from the line's own handler:
    // running stays true until that returns, so the wait would not end.
    while (l.running.load())
        std::this_thread::yield();
    std::lock_guard g(l.mutex);
    // Other users of a shared line stay, because their cookies differ.
    std::erase_if(l.actions, [&](const irq_action &a) { return a.cookie == cookie; });
}

// Stops later runs but does not wait, so a handler may still be running when this returns.
void disable_irq_nosync(unsigned int irq)
{
    if (irq < HOST_NR_IRQS)
        lines[irq].depth++;
}

void disable_irq(unsigned int irq)
{
    if (irq >= HOST_NR_IRQS)
        return;
    // Depth goes up before the wait, so that a new round finds the line disabled. The wait is
    // skipped when this processor is the one running the handler; a handler that disables its own
    // line would otherwise wait for itself.
    lines[irq].depth++;
    while (lines[irq].running.load() && lines[irq].runner != current_cpu)
        std::this_thread::yield();
}

void enable_irq(unsigned int irq)
{
    if (irq >= HOST_NR_IRQS)
        return;
    // fetch_sub returns the value before the subtraction: 1 means this call enabled the line. At 0
    // the call had no matching disable, so the count is put back to 0 and the mistake is logged.
    if (lines[irq].depth.fetch_sub(1) <= 0) {
        lines[irq].depth++;
        add_log("enable_irq: unbalanced enable");
        return;
    }
    // Delivers an interrupt that was held back while the line was disabled. If disables are still
    // outstanding, the poll passes the line over.
    hostkernel_irq_poll();
}

// ---------------------------------------------------------------------------
// The transmit and receive paths' services.

// The host's own copy routine: the C library's lies out of the modules'
// 32-bit reach.
void *hostkernel_memcpy(void *dst, const void *src, size_t n)
{
    auto *d = static_cast<u8 *>(dst);
    const auto *s = static_cast<const u8 *>(src);
    while (n--)
        *d++ = *s++;
    return dst;
}

// The board drivers' PCI services: this host has no PCI bus.
pci_dev *pci_get_device(unsigned int vendor, unsigned int device, pci_dev *from) { return nullptr; }
int pci_enable_device(pci_dev *dev) { return -19; }

}  // extern "C"

// The entry points of the host's build conventions. The tracing hook and
// the thunks keep every register; the loader patches the tracing calls out.
asm(R"(
    .text
    .globl hostkernel_fentry
    .type hostkernel_fentry, @function
hostkernel_fentry:
    ret
    .size hostkernel_fentry, . - hostkernel_fentry

    .globl hostkernel_return_thunk
    .type hostkernel_return_thunk, @function
hostkernel_return_thunk:
    ret
    int3
    .size hostkernel_return_thunk, . - hostkernel_return_thunk
)");

// Defines one jump stub per register; for rax it is the label hostkernel_indirect_thunk_rax with a
// jump to the address in rax. The int3 behind the jump is not reached in normal execution.
#define HOST_INDIRECT_THUNK(reg)                                                                             \
    asm(".text\n.globl hostkernel_indirect_thunk_" #reg "\n"                                                 \
        ".type hostkernel_indirect_thunk_" #reg ", @function\n"                                              \
        "hostkernel_indirect_thunk_" #reg ":\n\tjmp *%" #reg "\n\tint3\n"                                    \
        ".size hostkernel_indirect_thunk_" #reg ", . - hostkernel_indirect_thunk_" #reg "\n");
HOST_INDIRECT_THUNK(rax)
HOST_INDIRECT_THUNK(rbx)
HOST_INDIRECT_THUNK(rcx)
HOST_INDIRECT_THUNK(rdx)
HOST_INDIRECT_THUNK(rsi)
HOST_INDIRECT_THUNK(rdi)
HOST_INDIRECT_THUNK(rbp)
HOST_INDIRECT_THUNK(r8)
HOST_INDIRECT_THUNK(r9)
HOST_INDIRECT_THUNK(r10)
HOST_INDIRECT_THUNK(r11)
HOST_INDIRECT_THUNK(r12)
HOST_INDIRECT_THUNK(r13)
HOST_INDIRECT_THUNK(r14)
HOST_INDIRECT_THUNK(r15)

extern "C" char hostkernel_fentry[], hostkernel_return_thunk[];
// Declared as char arrays so that the bare name gives the stub's address for the symbol table;
// they are not to be called from C++.
#define HOST_THUNK_DECL(reg) extern "C" char hostkernel_indirect_thunk_##reg[];
HOST_THUNK_DECL(rax)
HOST_THUNK_DECL(rbx)
HOST_THUNK_DECL(rcx)
HOST_THUNK_DECL(rdx)
HOST_THUNK_DECL(rsi)
HOST_THUNK_DECL(rdi)
HOST_THUNK_DECL(rbp)
HOST_THUNK_DECL(r8)
HOST_THUNK_DECL(r9)
HOST_THUNK_DECL(r10)
HOST_THUNK_DECL(r11)
HOST_THUNK_DECL(r12)
HOST_THUNK_DECL(r13)
HOST_THUNK_DECL(r14)
HOST_THUNK_DECL(r15)

// ---------------------------------------------------------------------------
// Link configuration and the device paths the tests drive.

net_device *hostkernel_newlink(const std::string &kind, const std::optional<std::vector<u8>> &address,
                               int *err)
{
    ensure_cpu();
    *err = 0;
    // Held from the lookup to the end of registration: rtnl_link_unregister takes the same lock,
    // so the kind found cannot be removed in between.
    rtnl_lock();
    rtnl_link_ops *ops = nullptr;
    {
        std::lock_guard g(host_mutex);
        for (rtnl_link_ops *o : link_kinds)
            if (kind == o->kind)
                ops = o;
    }
    if (!ops) {
        rtnl_unlock();
        *err = -95;
        return nullptr;
    }
    // Backs the attribute that tb points to, so it must live at least until validate has returned.
    std::vector<u8> attr;
    nlattr *tb[IFLA_MAX + 1] = {};
    if (address) {
        // A netlink attribute's length includes its header: a 6-byte address behind the 4-byte
        // header gives 10. The address is passed at the length given, so tests can offer the
        // driver's validate a wrong one.
        attr.resize(NLA_HDRLEN + address->size());
        nlattr hdr{static_cast<u16>(attr.size()), IFLA_ADDRESS};
        std::memcpy(attr.data(), &hdr, sizeof hdr);
        std::memcpy(attr.data() + NLA_HDRLEN, address->data(), address->size());
        tb[IFLA_ADDRESS] = reinterpret_cast<nlattr *>(attr.data());
    }
    // The check is optional for a kind. It runs before anything is allocated, so a refusal has
    // just the lock to release.
    if (ops->validate) {
        *err = ops->validate(tb, nullptr, nullptr);
        if (*err) {
            rtnl_unlock();
            return nullptr;
        }
    }
    // A name pattern, not a final name: kind "dummy" gives "dummy%d", and the number is filled in
    // when the device is registered.
    std::string name = std::string(ops->kind) + "%d";
    net_device *dev =
        alloc_netdev_mqs(static_cast<int>(ops->priv_size), name.c_str(), NET_NAME_ENUM, ops->setup, 1, 1);
    if (!dev) {
        rtnl_unlock();
        *err = -12;
        return nullptr;
    }
    // Done after the kind's setup has run, so the caller's address replaces one that setup may
    // have chosen.
    if (address) {
        dev_addr_mod(dev, 0, address->data(), ETH_ALEN);
        dev->addr_assign_type = 3;  // set by the user
    }
    // Set before registration; it is what rtnl_link_unregister compares to find the devices of a
    // kind.
    dev->rtnl_link_ops = ops;
    *err = register_netdevice(dev);
    // A device that failed to register is still owned here, so it is freed and the caller gets
    // null with the error in err.
    if (*err) {
        free_netdev(dev);
        dev = nullptr;
    }
    rtnl_unlock();
    return dev;
}

void hostkernel_dellink(net_device *dev)
{
    rtnl_lock();
    // Has to be read before unregistering, after which a device the host frees itself may no
    // longer exist.
    bool host_frees = dev->needs_free_netdev;
    unregister_netdevice(dev);
    if (!host_frees)
        free_netdev(dev);
    rtnl_unlock();
}

sk_buff *hostkernel_alloc_skb(unsigned int len, u8 tx_flags)
{
    sk_buff *skb = net_core_alloc_skb(len);
    if (!skb)
        return nullptr;
    // Marks all len bytes as used data; filling them is left to the caller.
    skb_put(skb, len);
    skb->tx_flags = tx_flags;
    return skb;
}

int hostkernel_xmit(net_device *dev, sk_buff *skb)
{
    ensure_cpu();
    skb->dev = dev;
    // A stopped queue holds its frames back, as the host's queue does.
    if (dev->tx && net_core_queue_stopped(&dev->tx[0]))
        return NETDEV_TX_BUSY;
    // Such a driver does its own locking and may be entered by several threads at once. The others
    // are serialized by the mutex below, one for all devices.
    if (dev->lltx)
        return dev->netdev_ops->ndo_start_xmit(skb, dev);
    static std::mutex tx_lock;
    std::lock_guard g(tx_lock);
    return dev->netdev_ops->ndo_start_xmit(skb, dev);
}

void hostkernel_get_stats(net_device *dev, rtnl_link_stats64 *stats)
{
    ensure_cpu();
    // The fields that are not copied below stay zero when the older statistics are used.
    std::memset(stats, 0, sizeof *stats);
    if (dev->netdev_ops && dev->netdev_ops->ndo_get_stats64) {
        dev->netdev_ops->ndo_get_stats64(dev, stats);
        return;
    }
    // The older counters come from ndo_get_stats if the driver has it, else from the device's own
    // stats. They are reached only when the driver lacks the 64-bit call, which takes precedence.
    const net_device_stats *s = &dev->stats;
    if (dev->netdev_ops && dev->netdev_ops->ndo_get_stats)
        s = dev->netdev_ops->ndo_get_stats(dev);
    stats->rx_packets = s->rx_packets;
    stats->tx_packets = s->tx_packets;
    stats->rx_bytes = s->rx_bytes;
    stats->tx_bytes = s->tx_bytes;
    stats->rx_errors = s->rx_errors;
    stats->tx_errors = s->tx_errors;
    stats->rx_dropped = s->rx_dropped;
    stats->tx_dropped = s->tx_dropped;
    stats->multicast = s->multicast;
    stats->collisions = s->collisions;
}

int hostkernel_set_mac_address(net_device *dev, const u8 addr[ETH_ALEN])
{
    ensure_cpu();
    if (!dev->netdev_ops || !dev->netdev_ops->ndo_set_mac_address)
        return -95;
    net_core_sockaddr sa{ARPHRD_ETHER, {}};
    std::memcpy(sa.sa_data, addr, ETH_ALEN);
    return dev->netdev_ops->ndo_set_mac_address(dev, &sa);
}

// ---------------------------------------------------------------------------
// The exported symbol table.

const char *hostkernel_vermagic() { return BOOT_RELEASE_STRING " SMP preempt mod_unload "; }

std::optional<u64> hostkernel_symbol(const std::string &name)
{
    auto addr = [](const void *p) { return reinterpret_cast<u64>(p); };
    static const std::map<std::string, u64> table = {
        {"rtnl_link_register", addr(reinterpret_cast<void *>(rtnl_link_register))},
        {"rtnl_link_unregister", addr(reinterpret_cast<void *>(rtnl_link_unregister))},
        {"rtnl_lock", addr(reinterpret_cast<void *>(rtnl_lock))},
        {"rtnl_unlock", addr(reinterpret_cast<void *>(rtnl_unlock))},
        {"alloc_netdev_mqs", addr(reinterpret_cast<void *>(alloc_netdev_mqs))},
        {"register_netdevice", addr(reinterpret_cast<void *>(register_netdevice))},
        {"unregister_netdevice", addr(reinterpret_cast<void *>(unregister_netdevice))},
        {"register_netdev", addr(reinterpret_cast<void *>(register_netdev))},
        {"unregister_netdev", addr(reinterpret_cast<void *>(unregister_netdev))},
        {"free_netdev", addr(reinterpret_cast<void *>(free_netdev))},
        {"ether_setup", addr(reinterpret_cast<void *>(ether_setup))},
        {"eth_mac_addr", addr(reinterpret_cast<void *>(eth_mac_addr))},
        {"eth_validate_addr", addr(reinterpret_cast<void *>(eth_validate_addr))},
        {"ethtool_op_get_ts_info", addr(reinterpret_cast<void *>(ethtool_op_get_ts_info))},
        {"dev_addr_mod", addr(reinterpret_cast<void *>(dev_addr_mod))},
        {"netif_carrier_on", addr(reinterpret_cast<void *>(netif_carrier_on))},
        {"netif_carrier_off", addr(reinterpret_cast<void *>(netif_carrier_off))},
        {"dev_lstats_read", addr(reinterpret_cast<void *>(dev_lstats_read))},
        {"get_random_bytes", addr(reinterpret_cast<void *>(get_random_bytes))},
        {"skb_clone_tx_timestamp", addr(reinterpret_cast<void *>(skb_clone_tx_timestamp))},
        {"skb_tstamp_tx", addr(reinterpret_cast<void *>(skb_tstamp_tx))},
        {"consume_skb", addr(reinterpret_cast<void *>(consume_skb))},
        {"_printk", addr(reinterpret_cast<void *>(_printk))},
        {"netdev_err", addr(reinterpret_cast<void *>(netdev_err))},
        {"netdev_warn", addr(reinterpret_cast<void *>(netdev_warn))},
        {"netdev_notice", addr(reinterpret_cast<void *>(netdev_notice))},
        {"netdev_info", addr(reinterpret_cast<void *>(netdev_info))},
        {"__SCT__cond_resched", addr(reinterpret_cast<void *>(__SCT__cond_resched))},
        {"__stack_chk_fail", addr(reinterpret_cast<void *>(__stack_chk_fail))},
        {"param_ops_int", addr(&param_ops_int)},
        {"request_irq", addr(reinterpret_cast<void *>(request_irq))},
        {"free_irq", addr(reinterpret_cast<void *>(free_irq))},
        {"disable_irq", addr(reinterpret_cast<void *>(disable_irq))},
        {"disable_irq_nosync", addr(reinterpret_cast<void *>(disable_irq_nosync))},
        {"enable_irq", addr(reinterpret_cast<void *>(enable_irq))},
        {"_raw_spin_lock_irqsave", addr(reinterpret_cast<void *>(_raw_spin_lock_irqsave))},
        {"_raw_spin_unlock_irqrestore", addr(reinterpret_cast<void *>(_raw_spin_unlock_irqrestore))},
        {"_raw_spin_lock", addr(reinterpret_cast<void *>(_raw_spin_lock))},
        {"_raw_spin_unlock", addr(reinterpret_cast<void *>(_raw_spin_unlock))},
        {"__const_udelay", addr(reinterpret_cast<void *>(__const_udelay))},
        {"jiffies", addr(const_cast<unsigned long *>(&jiffies))},
        {"dev_trans_start", addr(reinterpret_cast<void *>(dev_trans_start))},
        {"netif_tx_wake_queue", addr(reinterpret_cast<void *>(netif_tx_wake_queue))},
        {"dev_kfree_skb_any_reason", addr(reinterpret_cast<void *>(dev_kfree_skb_any_reason))},
        {"__netdev_alloc_skb", addr(reinterpret_cast<void *>(__netdev_alloc_skb))},
        {"eth_type_trans", addr(reinterpret_cast<void *>(eth_type_trans))},
        {"skb_defer_rx_timestamp", addr(reinterpret_cast<void *>(skb_defer_rx_timestamp))},
        {"netif_rx", addr(reinterpret_cast<void *>(netif_rx))},
        {"crc32_le", addr(reinterpret_cast<void *>(crc32_le))},
        {"byte_rev_table", addr(byte_rev_table)},
        {"__dynamic_netdev_dbg", addr(reinterpret_cast<void *>(__dynamic_netdev_dbg))},
        {"memcpy", addr(reinterpret_cast<void *>(hostkernel_memcpy))},
        {"pci_get_device", addr(reinterpret_cast<void *>(pci_get_device))},
        {"pci_enable_device", addr(reinterpret_cast<void *>(pci_enable_device))},
        {"__fentry__", addr(hostkernel_fentry)},
        {"__x86_return_thunk", addr(hostkernel_return_thunk)},
        {"__x86_indirect_thunk_rax", addr(hostkernel_indirect_thunk_rax)},
        {"__x86_indirect_thunk_rbx", addr(hostkernel_indirect_thunk_rbx)},
        {"__x86_indirect_thunk_rcx", addr(hostkernel_indirect_thunk_rcx)},
        {"__x86_indirect_thunk_rdx", addr(hostkernel_indirect_thunk_rdx)},
        {"__x86_indirect_thunk_rsi", addr(hostkernel_indirect_thunk_rsi)},
        {"__x86_indirect_thunk_rdi", addr(hostkernel_indirect_thunk_rdi)},
        {"__x86_indirect_thunk_rbp", addr(hostkernel_indirect_thunk_rbp)},
        {"__x86_indirect_thunk_r8", addr(hostkernel_indirect_thunk_r8)},
        {"__x86_indirect_thunk_r9", addr(hostkernel_indirect_thunk_r9)},
        {"__x86_indirect_thunk_r10", addr(hostkernel_indirect_thunk_r10)},
        {"__x86_indirect_thunk_r11", addr(hostkernel_indirect_thunk_r11)},
        {"__x86_indirect_thunk_r12", addr(hostkernel_indirect_thunk_r12)},
        {"__x86_indirect_thunk_r13", addr(hostkernel_indirect_thunk_r13)},
        {"__x86_indirect_thunk_r14", addr(hostkernel_indirect_thunk_r14)},
        {"__x86_indirect_thunk_r15", addr(hostkernel_indirect_thunk_r15)},
        // Per-CPU variables: their template addresses, reached through gs.
        {"this_cpu_off", addr(&percpu_areas[0].this_cpu_off)},
        {"__ref_stack_chk_guard", addr(&percpu_areas[0].stack_chk_guard)},
    };
    auto it = table.find(name);
    if (it == table.end())
        return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------------------
// Devices as the host drives them, the watchdog and the interrupt lines.

int hostkernel_dev_open(net_device *dev)
{
    ensure_cpu();
    rtnl_lock();
    // Set before ndo_open, so the driver sees the device as running while it opens, and taken back
    // if the open fails. IFF_UP follows only on success.
    dev->state |= LINK_STATE_START;
    int err = dev->netdev_ops && dev->netdev_ops->ndo_open ? dev->netdev_ops->ndo_open(dev) : 0;
    if (err)
        dev->state &= ~LINK_STATE_START;
    else
        dev->flags |= IFF_UP;
    rtnl_unlock();
    return err;
}

int hostkernel_dev_close(net_device *dev)
{
    ensure_cpu();
    rtnl_lock();
    // The driver stops while the device still counts as running; the flags are then cleared even
    // if ndo_stop returned an error.
    int err = dev->netdev_ops && dev->netdev_ops->ndo_stop ? dev->netdev_ops->ndo_stop(dev) : 0;
    dev->state &= ~LINK_STATE_START;
    dev->flags &= ~IFF_UP;
    rtnl_unlock();
    return err;
}

void hostkernel_set_rx_mode(net_device *dev, bool promisc, bool allmulti,
                            const std::vector<std::vector<u8>> &multicast)
{
    ensure_cpu();
    net_core_clear_mc_list(dev);
    // Points at the link to fill next, first the list head and then each new entry's next, so the
    // list keeps the order given.
    netdev_hw_addr **tail = &dev->mc_list;
    for (const auto &a : multicast) {
        auto *ha = static_cast<netdev_hw_addr *>(net_core_zalloc(sizeof(netdev_hw_addr)));
        // A short address is padded with the zeroes of the fresh entry, a long one is cut at
        // MAX_ADDR_LEN.
        std::memcpy(ha->addr, a.data(), std::min<size_t>(a.size(), MAX_ADDR_LEN));
        *tail = ha;
        tail = &ha->next;
    }
    dev->mc_count = int(multicast.size());
    // Replaces just the two receive-mode bits; others, such as IFF_UP, are kept.
    dev->flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) | (promisc ? IFF_PROMISC : 0) |
                 (allmulti ? IFF_ALLMULTI : 0);
    if (dev->netdev_ops && dev->netdev_ops->ndo_set_rx_mode)
        dev->netdev_ops->ndo_set_rx_mode(dev);
}

std::vector<std::vector<u8>> hostkernel_take_received()
{
    std::lock_guard g(host_mutex);
    std::vector<std::vector<u8>> out;
    // Hands the frames over and empties the store under one lock, so that a frame arriving
    // meanwhile is neither lost nor returned twice.
    out.swap(received_frames);
    return out;
}

void hostkernel_advance_jiffies(unsigned long ticks)
{
    ensure_cpu();
    jiffies = jiffies + ticks;
    for (net_device *dev : hostkernel_devices()) {
        if (!(dev->state & LINK_STATE_START) || !dev->tx || !dev->netdev_ops ||
            !dev->netdev_ops->ndo_tx_timeout)
            continue;
        netdev_queue &q = dev->tx[0];
        // Compared through a signed difference, so it holds when jiffies wraps round. With
        // trans_start 100000 and a limit of 500, tick 100500 gives 0 and no timeout, while 100501
        // gives 1 and does.
        if (net_core_queue_stopped(&q) &&
            long(jiffies - (q.trans_start + unsigned(dev->watchdog_timeo))) > 0) {
            {
                std::lock_guard g(host_mutex);
                counters.tx_timeouts++;
            }
            dev->netdev_ops->ndo_tx_timeout(dev, 0);
            // Starts a new period, so a queue that remains stopped times out again only after the
            // full limit. However many ticks are added, one call reports at most one timeout per
            // device.
            q.trans_start = jiffies;
        }
    }
}

void hostkernel_irq_configure(unsigned int irq, irq_trigger trigger)
{
    if (irq < HOST_NR_IRQS)
        lines[irq].edge = trigger == irq_trigger::edge;
}

void hostkernel_irq_output(unsigned int irq, bool active)
{
    if (irq >= HOST_NR_IRQS)
        return;
    irq_line &l = lines[irq];
    // The exchange gives the previous state, so just a change from inactive to active leaves an
    // edge pending. No handler runs here; that waits for the next hostkernel_irq_poll.
    bool was = l.output.exchange(active);
    if (active && !was)
        l.pending = true;
    l.level = active;
}

int hostkernel_irq_poll()
{
    // Also keeps handlers from nesting: they run with the flag off, so a poll made from inside one
    // returns at once.
    if (!local_irqs_on)
        return 0;
    ensure_cpu();
    int runs = 0;
    for (unsigned irq = 0; irq < HOST_NR_IRQS; irq++) {
        irq_line &l = lines[irq];
        // Bounds the rounds, because a level-triggered line whose handler does not make the device
        // lower its output would otherwise keep this loop going for ever.
        for (int again = 0; again < 64; again++) {
            bool want = l.edge ? l.pending.load() : l.level.load();
            if (!want || l.depth.load() > 0)
                break;
            bool idle = false;
            if (!l.running.compare_exchange_strong(idle, true))
                break;  // another processor runs it; it sees the edge
            // Cleared before the handlers run: an edge that arrives during them sets it again and
            // gets a round of its own.
            if (l.edge)
                l.pending = false;
            // The handlers are run from a copy, without the line's mutex, so that they may call
            // services which lock it.
            std::vector<irq_action> actions;
            {
                std::lock_guard g(l.mutex);
                actions = l.actions;
            }
            l.runner = current_cpu;
            // The handler runs as an interrupt: local interrupts off.
            local_irqs_on = false;
            for (const irq_action &a : actions)
                a.handler(int(irq), a.cookie);
            // Simply true, since the check on entry let just threads with interrupts on come this
            // far.
            local_irqs_on = true;
            // Reset before running is released; afterwards another thread may claim the line and
            // its runner would be overwritten.
            l.runner = -1;
            l.running = false;
            // Counts rounds, not handlers: two handlers sharing a line add one.
            runs++;
            {
                std::lock_guard g(host_mutex);
                counters.irq_handler_runs++;
            }
            // With no handler nothing can lower a level-triggered output, so further rounds are
            // pointless.
            if (actions.empty())
                break;
        }
    }
    return runs;
}

int hostkernel_irq_disable_depth(unsigned int irq)
{
    return irq < HOST_NR_IRQS ? lines[irq].depth.load() : 0;
}

// A null hook turns the callback off.
void hostkernel_set_unlock_hook(void (*hook)(spinlock_t *lock)) { unlock_hook = hook; }

bool hostkernel_holds(const spinlock_t *lock)
{
    // Both conditions are needed: the lock must be taken, and taken by the processor this thread
    // plays.
    return __atomic_load_n(&lock->locked, __ATOMIC_ACQUIRE) && lock->owner == current_cpu;
}
