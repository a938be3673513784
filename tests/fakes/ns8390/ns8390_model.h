// A register-level model of an NS8390 on an NE2000-style board, written
// from the chip's data sheet: register pages 0 and 1 and the page-2
// read-back, the command register's start/stop, transmit and remote-DMA
// bits, card memory with the address PROM, the board's data and reset
// ports, the receive filter (station address, broadcast, multicast hash,
// promiscuous, monitor), ring storage with wrap and overflow, transmit with
// a chosen completion status, ISR/IMR and an interrupt output, and the
// three tally counters. Test hooks inject frames and crafted ring contents
// and record every register access with the lock state of the accessor.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "arch/types.h"
#include "tests/fakes/ns8390/port_trap.h"

class ns8390_model : public port_device {
public:
    struct config {
        unsigned base = 0x300;
        unsigned irq = 9;
        bool word_wide = true;  // NE2000 (16-bit, PROM bytes doubled); else NE1000
        u8 station[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    };
    explicit ns8390_model(const config &c);
    ~ns8390_model();

    // Ports: base + 0x00..0x0f the chip, + 0x10 the data port, + 0x1f reset.
    u32 port_in(unsigned port, int width) override;
    void port_out(unsigned port, u32 value, int width) override;

    // A frame from the wire (no FCS). Returns whether it was stored.
    bool receive(const std::vector<u8> &frame);
    // Frames the chip put on the wire (loopback excluded), oldest first.
    std::vector<std::vector<u8>> take_sent();
    // Transmissions complete at once with TSR 0x01, unless held: then the
    // test completes them with a status of its choice.
    void hold_transmit(bool hold);
    bool transmitting() const;
    void complete_transmit(u8 tsr);

    // Crafted ring contents: bytes at a card address, CURR set directly.
    void poke(unsigned addr, const std::vector<u8> &bytes);
    void set_curr(u8 page);
    void set_bnry(u8 page);
    void add_tally(int counter, int n);  // 0 frame alignment, 1 CRC, 2 missed
    // After each acknowledgement of these ISR bits they are set again,
    // `times` times (an interrupt storm).
    void isr_refill(u8 bits, int times);
    // A card that has gone away: every read gives all ones.
    void unplug(bool gone);
    void set_trigger_level(bool level);
    // Runs once, just before the next write that acknowledges the receive
    // bit takes effect (a frame completing at that moment, say).
    void before_receive_ack(std::function<void()> hook);

    struct access {
        bool write;
        u8 page;
        u8 reg;  // 0x00-0x0f chip, 0x10 data port, 0x1f reset port
        u8 value;
        bool locked;  // the accessor held the lock the test named
        int cpu;
    };
    std::vector<access> accesses();
    void clear_accesses();
    // Register writes of one page/register, in order (from the log).
    std::vector<u8> writes_of(u8 page, u8 reg);

    // Checks every access (from now on) against the lock: `held` answers
    // whether the calling processor holds it. Violations are recorded.
    void require_lock(std::function<bool()> held);
    void stop_requiring_lock();
    std::vector<std::string> violations();
    void note_violation(const std::string &what);

    // State, for inspection.
    struct regs {
        u8 cr, pstart, pstop, bnry, tpsr, tsr, isr, imr, rcr, tcr, dcr, curr;
        u8 par[6], mar[8];
        u16 tbcr, rsar, rbcr;
        u8 cntr[3];
    };
    regs state();
    u8 page();
    std::vector<u8> memory(unsigned addr, unsigned n);
    bool interrupt_output();
    // Card addresses written outside the board's RAM by the remote DMA.
    int stray_writes();

private:
    u8 reg_read(u8 reg);
    void reg_write(u8 reg, u8 v);
    void write_cr(u8 v);
    void start_transmit();
    void finish_transmit(u8 tsr);
    void update_irq();
    void reset();
    bool filter(const std::vector<u8> &frame) const;
    void log(bool write, u8 reg, u8 value);
    u8 dma_read_byte();
    void dma_write_byte(u8 v);
    void dma_step();
    u8 mem_read(unsigned a) const;
    void set_isr(u8 bits);

    config cfg_;
    std::recursive_mutex mutex_;
    u8 mem_[65536] = {};
    unsigned ram_lo_, ram_hi_;
    regs r_{};
    bool stopped_ = true;
    bool tx_busy_ = false, tx_hold_ = false;
    std::vector<u8> tx_frame_;
    std::vector<std::vector<u8>> sent_;
    u16 dma_addr_ = 0, dma_count_ = 0;
    bool dma_active_ = false;
    u8 refill_bits_ = 0;
    int refill_times_ = 0;
    bool gone_ = false;
    bool output_ = false;
    bool level_ = false;
    int stray_ = 0;
    std::vector<access> log_;
    std::function<bool()> lock_held_;
    std::function<void()> before_ack_;
    std::vector<std::string> violations_;
};

// The reference the receive filter uses: the CRC-32 of the destination
// address as the chip computes it (bits in wire order, register shifted
// left), and its top six bits as the hash index.
unsigned ns8390_hash_index(const u8 addr[6]);
