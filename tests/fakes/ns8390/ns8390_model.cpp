/*
 * Simulates the Ethernet chip and its board behind trapped I/O ports, so driver code can run
 * against it. port_in and port_out sort an access into data port, reset port or chip register and
 * log it. Register writes then change r_, the remote DMA state and the transmitter, and interrupt
 * causes collect in r_.isr, from which update_irq derives the line to the host. Tests act from the
 * other side, with receive putting frames into the ring and take_sent collecting transmitted ones.
 * Both sides share the state under mutex_, which is recursive because internal steps and test
 * hooks call locking methods while it is held.
 */
#include "tests/fakes/ns8390/ns8390_model.h"

#include <cstring>

#include "tests/fakes/hostkernel/hostkernel_control.h"

namespace {

// Command register.
constexpr u8 CR_STP = 0x01, CR_STA = 0x02, CR_TXP = 0x04, CR_RD_MASK = 0x38, CR_RD_READ = 0x08,
             CR_RD_WRITE = 0x10, CR_PS_SHIFT = 6;
// Interrupt status.
constexpr u8 ISR_PRX = 0x01, ISR_PTX = 0x02, ISR_TXE = 0x08, ISR_OVW = 0x10, ISR_CNT = 0x20, ISR_RDC = 0x40,
             ISR_RST = 0x80;
// Receive configuration.
constexpr u8 RCR_AB = 0x04, RCR_AM = 0x08, RCR_PRO = 0x10, RCR_MON = 0x20;
// Either bit set means loopback: finish_transmit keeps the frame out of sent_, though it still
// reports completion, and receive refuses frames from the wire.
constexpr u8 TCR_LOOPBACK_MASK = 0x06;
constexpr u8 DCR_WTS = 0x01;
// Receive status stored in each frame's header.
constexpr u8 RSR_PRX = 0x01, RSR_PHY = 0x20;
constexpr u8 TSR_PTX = 0x01;

constexpr unsigned DATA_PORT = 0x10, RESET_PORT = 0x1f;
constexpr unsigned MIN_FRAME = 60;
// Counted only when working out how many ring pages a frame takes. The bytes are never written to
// card memory.
constexpr unsigned FCS_BYTES = 4;

}  // namespace

// Gives 0 to 63, the top six bits of the CRC. The filter uses the upper three as the byte of mar
// and the lower three as the bit: index 43 is mar[5], bit 3.
unsigned ns8390_hash_index(const u8 addr[6])
{
    u32 crc = 0xffffffffu;
    for (int i = 0; i < 6; i++)
        for (int b = 0; b < 8; b++) {
            // Address bits enter lowest first, the order they have on the wire, while the register
            // shifts left. Changing either direction alone would select other hash bits than a
            // driver computes.
            u32 bit = (addr[i] >> b) & 1;
            u32 top = crc >> 31;
            crc <<= 1;
            if (bit ^ top)
                crc ^= 0x04c11db7u;
        }
    return crc >> 26;
}

ns8390_model::ns8390_model(const config &c) : cfg_(c)
{
    // The RAM is pages 0x40 to 0x7f on a 16-bit board and 0x20 to 0x3f on an 8-bit one; ram_hi_ is
    // the first address past it.
    ram_lo_ = c.word_wide ? 0x4000 : 0x2000;
    ram_hi_ = c.word_wide ? 0x8000 : 0x4000;
    // The address PROM at card address 0: the station address, then the
    // board's signature; 16-bit boards show every byte twice and carry
    // 0x57 at PROM bytes 14 and 15.
    u8 prom[16] = {};
    std::memcpy(prom, c.station, 6);
    prom[14] = prom[15] = c.word_wide ? 0x57 : 0x00;
    for (int i = 0; i < 16; i++) {
        if (c.word_wide) {
            // PROM byte i appears at 2i and 2i+1, so a station address starting 52 54 reads as 52
            // 52 54 54, and the 0x57 signature lies at addresses 28 to 31.
            mem_[2 * i] = mem_[2 * i + 1] = prom[i];
        } else {
            mem_[i] = prom[i];
        }
    }
    // The registers get their power-on state before the ports are attached, since an access may
    // arrive as soon as port_trap_attach has the pointer. The 0x20 ports reach up to the reset
    // port at 0x1f.
    reset();
    port_trap_install();
    port_trap_attach(c.base, 0x20, this);
}

ns8390_model::~ns8390_model() { port_trap_detach(this); }

// Expects mutex_ to be held, except in the constructor. Card memory, the ring registers, the
// tallies, the sent frames and the test settings keep their values. ISR_RST is set but raises no
// interrupt, as imr is zero and update_irq masks that bit out anyway.
void ns8390_model::reset()
{
    // Power-on and reset-port state: stopped, remote DMA aborted, all
    // interrupts masked, reset reported.
    r_.cr = CR_STP | 0x20;
    r_.isr = ISR_RST;
    r_.imr = 0;
    r_.dcr = 0;
    r_.tcr = 0;
    stopped_ = true;
    dma_active_ = false;
    tx_busy_ = false;
    update_irq();
}

u8 ns8390_model::page()
{
    std::lock_guard g(mutex_);
    return r_.cr >> CR_PS_SHIFT;
}

// Records the page selected at the time of the call. With no lock check installed, an access
// counts as locked and gives no violation.
void ns8390_model::log(bool write, u8 reg, u8 value)
{
    bool locked = lock_held_ ? lock_held_() : true;
    log_.push_back({write, u8(r_.cr >> CR_PS_SHIFT), reg, value, locked, hostkernel_current_cpu()});
    if (!locked)
        violations_.push_back(std::string(write ? "write" : "read") + " of register " + std::to_string(reg) +
                              " on page " + std::to_string(r_.cr >> CR_PS_SHIFT) +
                              " without the register lock");
}

u32 ns8390_model::port_in(unsigned port, int width)
{
    std::lock_guard g(mutex_);
    unsigned off = port - cfg_.base;
    // An absent card answers all ones in the width of the access, and neither reads nor writes are
    // logged.
    if (gone_)
        return width == 1 ? 0xff : 0xffff;
    if (off == DATA_PORT) {
        log(false, u8(off), 0);
        u32 v = dma_read_byte();
        // A word takes two DMA steps, low byte first. With an odd count the last word runs out
        // halfway: for a count of 5, the third word read gets 0xff as its high byte and records a
        // violation.
        if (width >= 2)
            v |= u32(dma_read_byte()) << 8;
        return v;
    }
    if (off == RESET_PORT) {
        log(false, u8(off), 0);
        reset();
        return 0;
    }
    if (off > 0x0f)
        return 0xff;
    // The read comes before the log entry so that the entry holds the value returned, which
    // matters for the tallies because reading clears them.
    u8 v = reg_read(u8(off));
    log(false, u8(off), v);
    return v;
}

void ns8390_model::port_out(unsigned port, u32 value, int width)
{
    std::lock_guard g(mutex_);
    unsigned off = port - cfg_.base;
    if (gone_)
        return;
    if (off == DATA_PORT) {
        log(true, u8(off), u8(value));
        dma_write_byte(u8(value));
        if (width >= 2)
            dma_write_byte(u8(value >> 8));
        return;
    }
    if (off == RESET_PORT) {
        log(true, u8(off), u8(value));
        reset();
        return;
    }
    if (off > 0x0f)
        return;
    // Logged before it takes effect, so a command register write that switches pages is recorded
    // under the page it was issued on.
    log(true, u8(off), u8(value));
    reg_write(u8(off), u8(value));
}

// What the DMA and the transmitter see: the 32 PROM bytes and the board's RAM, with 0xff
// elsewhere. The mask lets an address run past 64K and wrap to 0.
u8 ns8390_model::mem_read(unsigned a) const
{
    a &= 0xffff;
    if (a < 32 || (a >= ram_lo_ && a < ram_hi_))
        return mem_[a];
    return 0xff;
}

u8 ns8390_model::dma_read_byte()
{
    if (!dma_active_ || dma_count_ == 0) {
        note_violation("data port read without a remote read in progress");
        return 0xff;
    }
    u8 v = mem_read(dma_addr_);
    dma_step();
    return v;
}

void ns8390_model::dma_write_byte(u8 v)
{
    if (!dma_active_ || dma_count_ == 0) {
        note_violation("data port write without a remote write in progress");
        return;
    }
    // Only RAM can be written. A write elsewhere, the PROM included, changes nothing and is
    // counted, but still uses up one byte of the DMA count.
    if (dma_addr_ >= ram_lo_ && dma_addr_ < ram_hi_)
        mem_[dma_addr_] = v;
    else
        stray_++;
    dma_step();
}

void ns8390_model::dma_step()
{
    dma_addr_++;
    // The remote DMA wraps inside the receive ring like the local one.
    if (r_.pstop && dma_addr_ == u16(r_.pstop << 8))
        dma_addr_ = u16(r_.pstart << 8);
    if (--dma_count_ == 0) {
        dma_active_ = false;
        set_isr(ISR_RDC);
    }
}

// The command register is the same on every page, so it is handled first. Its transmit bit is not
// stored but follows tx_busy_, which lets a driver poll for the end of a transmission.
u8 ns8390_model::reg_read(u8 reg)
{
    if (reg == 0)
        return u8((r_.cr & ~CR_TXP) | (tx_busy_ ? CR_TXP : 0));
    switch (r_.cr >> CR_PS_SHIFT) {
    case 0:
        switch (reg) {
        case 0x03:
            return r_.bnry;
        case 0x04:
            return r_.tsr;
        case 0x07:
            return r_.isr;
        case 0x08:
            // Registers 8 and 9 read back the running DMA address, not the start address written
            // to them.
            return u8(dma_addr_);
        case 0x09:
            return u8(dma_addr_ >> 8);
        case 0x0d:
        case 0x0e:
        case 0x0f: {
            // The tallies clear when read.
            u8 v = r_.cntr[reg - 0x0d];
            r_.cntr[reg - 0x0d] = 0;
            return v;
        }
        default:
            return 0xff;
        }
    case 1:
        if (reg >= 1 && reg <= 6)
            return r_.par[reg - 1];
        if (reg == 7)
            return r_.curr;
        return r_.mar[reg - 8];
    case 2:
        switch (reg) {
        case 0x01:
            return r_.pstart;
        case 0x02:
            return r_.pstop;
        case 0x04:
            return r_.tpsr;
        case 0x0c:
            return u8(r_.rcr | 0xc0);
        case 0x0d:
            return u8(r_.tcr | 0xe0);
        case 0x0e:
            return u8(r_.dcr | 0x80);
        case 0x0f:
            return u8(r_.imr | 0x80);
        default:
            return 0xff;
        }
    default:
        return 0xff;
    }
}

void ns8390_model::reg_write(u8 reg, u8 v)
{
    if (reg == 0) {
        write_cr(v);
        return;
    }
    switch (r_.cr >> CR_PS_SHIFT) {
    case 0:
        switch (reg) {
        case 0x01:
            r_.pstart = v;
            break;
        case 0x02:
            r_.pstop = v;
            break;
        case 0x03:
            // The value is stored even when it is reported. The range check waits until pstart and
            // pstop describe a ring, so BNRY may be set before them.
            r_.bnry = v;
            if (r_.pstop > r_.pstart && (v < r_.pstart || v >= r_.pstop))
                note_violation("BNRY written outside the ring: " + std::to_string(v));
            break;
        case 0x04:
            r_.tpsr = v;
            break;
        case 0x05:
            r_.tbcr = u16((r_.tbcr & 0xff00) | v);
            break;
        case 0x06:
            r_.tbcr = u16((r_.tbcr & 0x00ff) | v << 8);
            break;
        case 0x07: {
            // The hook is moved out and cleared before it runs, so it fires once and may install
            // another. It runs before the bits are cleared: a frame it delivers through receive
            // has its ISR_PRX wiped by this same write, though the frame stays in the ring.
            if (before_ack_ && (v & ISR_PRX)) {
                auto hook = std::move(before_ack_);
                before_ack_ = nullptr;
                hook();
            }
            u8 cleared = v & r_.isr;
            r_.isr &= u8(~v);
            // Only bits that were really set and acknowledged come back. With a refill count of 3,
            // three acknowledgements leave the bit set and the fourth clears it.
            if (cleared & refill_bits_ && refill_times_ > 0) {
                refill_times_--;
                r_.isr |= cleared & refill_bits_;
            }
            update_irq();
            break;
        }
        case 0x08:
            r_.rsar = u16((r_.rsar & 0xff00) | v);
            break;
        case 0x09:
            r_.rsar = u16((r_.rsar & 0x00ff) | v << 8);
            break;
        case 0x0a:
            r_.rbcr = u16((r_.rbcr & 0xff00) | v);
            break;
        case 0x0b:
            r_.rbcr = u16((r_.rbcr & 0x00ff) | v << 8);
            break;
        case 0x0c:
            r_.rcr = v & 0x3f;
            break;
        case 0x0d:
            r_.tcr = v & 0x1f;
            break;
        case 0x0e:
            r_.dcr = v & 0x7f;
            break;
        case 0x0f:
            r_.imr = v & 0x7f;
            update_irq();
            break;
        }
        break;
    case 1:
        if (reg >= 1 && reg <= 6)
            r_.par[reg - 1] = v;
        else if (reg == 7)
            r_.curr = v;
        else
            r_.mar[reg - 8] = v;
        break;
    default:
        note_violation("write to register " + std::to_string(reg) + " on page " +
                       std::to_string(r_.cr >> CR_PS_SHIFT));
        break;
    }
}

// One write can select a page, start or stop the chip, control the remote DMA and transmit. For
// example, 0x26 is page 0, DMA abort, transmit and start. Start and stop are settled first because
// a transmit request is ignored while the chip is stopped.
void ns8390_model::write_cr(u8 v)
{
    u8 old = r_.cr;
    r_.cr = u8(v & ~CR_TXP);
    if (v & CR_STP) {
        if (!stopped_)
            set_isr(ISR_RST);
        stopped_ = true;
        // A transmission in progress is cut short.
        tx_busy_ = false;
    } else if (v & CR_STA) {
        stopped_ = false;
        r_.isr &= u8(~ISR_RST);
    } else {
        // With neither start nor stop given, the previous run state stays. If both are given, stop
        // wins.
        r_.cr = u8((r_.cr & ~(CR_STP | CR_STA)) | (old & (CR_STP | CR_STA)));
    }
    u8 rd = v & CR_RD_MASK;
    if (rd == CR_RD_READ || rd == CR_RD_WRITE) {
        // Address and count are latched here, so rsar and rbcr must be written before the command.
        // A count of zero completes at once with ISR_RDC, while an abort ends the transfer without
        // it.
        dma_addr_ = r_.rsar;
        dma_count_ = r_.rbcr;
        dma_active_ = dma_count_ != 0;
        if (!dma_active_)
            set_isr(ISR_RDC);
    } else if (rd & 0x20) {
        dma_active_ = false;
    }
    if ((v & CR_TXP) && !stopped_) {
        if (tx_busy_)
            note_violation("transmit started while the transmitter is busy");
        else
            start_transmit();
    }
    update_irq();
}

// Copies the frame out of card memory at once, so later writes to the transmit page do not change
// a transmission that is being held.
void ns8390_model::start_transmit()
{
    unsigned start = unsigned(r_.tpsr) << 8;
    tx_frame_.clear();
    for (unsigned i = 0; i < r_.tbcr; i++)
        tx_frame_.push_back(mem_read(start + i));
    tx_busy_ = true;
    if (!tx_hold_)
        finish_transmit(TSR_PTX);
}

void ns8390_model::finish_transmit(u8 tsr)
{
    // Completing an idle transmitter does nothing. This covers a held frame that a stop or reset
    // has already cut short.
    if (!tx_busy_)
        return;
    tx_busy_ = false;
    r_.tsr = tsr;
    if (!(r_.tcr & TCR_LOOPBACK_MASK))
        sent_.push_back(tx_frame_);
    set_isr(tsr & TSR_PTX ? ISR_PTX : ISR_TXE);
}

void ns8390_model::set_isr(u8 bits)
{
    r_.isr |= bits;
    update_irq();
}

// Must follow any change to isr, imr, gone_ or level_. In edge mode the host hears only of changes
// of the line; in level mode it is told the current state on every call.
void ns8390_model::update_irq()
{
    bool out = !gone_ && (r_.isr & r_.imr & 0x7f) != 0;
    if (out != output_ || level_) {
        output_ = out;
        hostkernel_irq_output(cfg_.irq, out);
    }
}

bool ns8390_model::filter(const std::vector<u8> &f) const
{
    if (f.size() < 6)
        return false;
    if (r_.rcr & RCR_PRO)
        return true;
    const u8 *d = f.data();
    if (!(d[0] & 1))
        return std::memcmp(d, r_.par, 6) == 0;
    // A broadcast refused by RCR_AB still goes on to the multicast test and is accepted if RCR_AM
    // is on and its hash bit is set.
    bool broadcast = std::memcmp(d, "\xff\xff\xff\xff\xff\xff", 6) == 0;
    if (broadcast && (r_.rcr & RCR_AB))
        return true;
    if (!(r_.rcr & RCR_AM))
        return false;
    unsigned h = ns8390_hash_index(d);
    return r_.mar[h >> 3] & (1u << (h & 7));
}

bool ns8390_model::receive(const std::vector<u8> &frame_in)
{
    std::lock_guard g(mutex_);
    if (stopped_ || gone_ || (r_.tcr & TCR_LOOPBACK_MASK))
        return false;
    if (!filter(frame_in) || (r_.rcr & RCR_MON))
        return false;
    std::vector<u8> frame = frame_in;
    if (frame.size() < MIN_FRAME)
        frame.resize(MIN_FRAME, 0);
    unsigned ring = unsigned(r_.pstop) - r_.pstart;
    // Refuses a ring that is empty or reversed, or a CURR outside it. The steps below rely on
    // this: ring is a divisor, and put only wraps when it meets the ring's end exactly.
    if (r_.pstop <= r_.pstart || r_.curr < r_.pstart || r_.curr >= r_.pstop)
        return false;
    unsigned total = unsigned(frame.size()) + 4;
    // Room for the frame check sequence follows every frame (the card
    // keeps it out of the byte count and does not store it), so the next
    // page lies past header, frame and those four bytes.
    unsigned pages = (total + FCS_BYTES + 255) / 256;
    unsigned bnry = r_.bnry;
    if (bnry < r_.pstart || bnry >= r_.pstop)
        bnry = r_.pstop - 1u;
    // Pages from CURR up to BNRY, going round the ring. With a ring of 0x46 to 0x80, CURR 0x7e and
    // BNRY 0x50 give (0x50 - 0x7e + 58) % 58 = 12. Equal values mean no room, so a frame that
    // brings CURR up to BNRY blocks later ones until BNRY moves.
    unsigned avail = (bnry - r_.curr + ring) % ring;
    if (pages > avail) {
        if (r_.cntr[2] < 0xff)
            r_.cntr[2]++;
        // The missed-frame tally stops at 255 and reports ISR_CNT from 128 on. set_isr below then
        // updates the interrupt line for both bits.
        if (r_.cntr[2] & 0x80)
            r_.isr |= ISR_CNT;
        set_isr(ISR_OVW);
        return false;
    }
    unsigned next = r_.curr + pages;
    if (next >= r_.pstop)
        next = next - r_.pstop + r_.pstart;
    unsigned at = unsigned(r_.curr) << 8;
    auto put = [&](u8 b) {
        mem_[at] = b;
        at++;
        if (at == unsigned(r_.pstop) << 8)
            at = unsigned(r_.pstart) << 8;
    };
    // The four header bytes are status, next page, and the byte count low then high. The count
    // includes the header, so a 60-byte frame stores 0x40, 0x00.
    put(u8(RSR_PRX | ((frame[0] & 1) ? RSR_PHY : 0)));
    put(u8(next));
    put(u8(total));
    put(u8(total >> 8));
    for (u8 b : frame)
        put(b);
    // CURR moves only once the whole frame is stored, and before the interrupt is raised, so a
    // handler finds the ring complete.
    r_.curr = u8(next);
    set_isr(ISR_PRX);
    return true;
}

std::vector<std::vector<u8>> ns8390_model::take_sent()
{
    std::lock_guard g(mutex_);
    std::vector<std::vector<u8>> out;
    out.swap(sent_);
    return out;
}

void ns8390_model::hold_transmit(bool hold)
{
    std::lock_guard g(mutex_);
    tx_hold_ = hold;
}

bool ns8390_model::transmitting() const { return tx_busy_; }

void ns8390_model::complete_transmit(u8 tsr)
{
    std::lock_guard g(mutex_);
    finish_transmit(tsr);
}

void ns8390_model::poke(unsigned addr, const std::vector<u8> &bytes)
{
    std::lock_guard g(mutex_);
    for (u8 b : bytes)
        mem_[addr++ & 0xffff] = b;
}

void ns8390_model::set_curr(u8 page)
{
    std::lock_guard g(mutex_);
    r_.curr = page;
}

void ns8390_model::set_bnry(u8 page)
{
    std::lock_guard g(mutex_);
    r_.bnry = page;
}

// The counter must be 0 to 2. The sum is capped, so 250 plus 10 gives 255.
void ns8390_model::add_tally(int counter, int n)
{
    std::lock_guard g(mutex_);
    int v = r_.cntr[counter] + n;
    r_.cntr[counter] = u8(v > 0xff ? 0xff : v);
    if (r_.cntr[counter] & 0x80)
        set_isr(ISR_CNT);
}

// Sets the bits at once as well; that first setting does not use up any of the times.
void ns8390_model::isr_refill(u8 bits, int times)
{
    std::lock_guard g(mutex_);
    refill_bits_ = bits;
    refill_times_ = times;
    set_isr(bits);
}

// Pulls the interrupt line low while the card is gone. The registers are kept, so a pending,
// unmasked cause raises it again on return.
void ns8390_model::unplug(bool gone)
{
    std::lock_guard g(mutex_);
    gone_ = gone;
    update_irq();
}

void ns8390_model::set_trigger_level(bool level)
{
    std::lock_guard g(mutex_);
    level_ = level;
    // The host learns the new trigger mode before update_irq reports the line to it.
    hostkernel_irq_configure(cfg_.irq, level ? irq_trigger::level : irq_trigger::edge);
    update_irq();
}

std::vector<ns8390_model::access> ns8390_model::accesses()
{
    std::lock_guard g(mutex_);
    return log_;
}

void ns8390_model::clear_accesses()
{
    std::lock_guard g(mutex_);
    log_.clear();
}

std::vector<u8> ns8390_model::writes_of(u8 pg, u8 reg)
{
    std::lock_guard g(mutex_);
    std::vector<u8> out;
    // The page is ignored for register 0, which exists on all of them. A 16-bit data port write is
    // one entry holding only its low byte.
    for (const access &a : log_)
        if (a.write && a.reg == reg && (reg == 0 || a.page == pg))
            out.push_back(a.value);
    return out;
}

// The check is called from log with mutex_ held, so it must not wait for a thread that is itself
// using the model.
void ns8390_model::require_lock(std::function<bool()> held)
{
    std::lock_guard g(mutex_);
    lock_held_ = std::move(held);
}

void ns8390_model::stop_requiring_lock()
{
    std::lock_guard g(mutex_);
    lock_held_ = nullptr;
}

std::vector<std::string> ns8390_model::violations()
{
    std::lock_guard g(mutex_);
    return violations_;
}

void ns8390_model::note_violation(const std::string &what)
{
    std::lock_guard g(mutex_);
    violations_.push_back(what);
}

ns8390_model::regs ns8390_model::state()
{
    std::lock_guard g(mutex_);
    regs s = r_;
    s.cr = u8((r_.cr & ~CR_TXP) | (tx_busy_ ? CR_TXP : 0));
    return s;
}

// Reads the raw array, so addresses outside PROM and RAM give the stored byte here, not the 0xff
// that the DMA would see.
std::vector<u8> ns8390_model::memory(unsigned addr, unsigned n)
{
    std::lock_guard g(mutex_);
    std::vector<u8> out;
    for (unsigned i = 0; i < n; i++)
        out.push_back(mem_[(addr + i) & 0xffff]);
    return out;
}

bool ns8390_model::interrupt_output()
{
    std::lock_guard g(mutex_);
    return output_;
}

int ns8390_model::stray_writes()
{
    std::lock_guard g(mutex_);
    return stray_;
}

void ns8390_model::before_receive_ack(std::function<void()> hook)
{
    std::lock_guard g(mutex_);
    before_ack_ = std::move(hook);
}
