// The delivered lancore.ko and the NE2000 board module, loaded by the test
// loader into the host-kernel layer, driving the NS8390 chip model through
// trapped port instructions. Every test ends with the invariants checked:
// each register access made by a processor holding reg_lock (after the
// board's unlocked probe), page 0 selected whenever reg_lock is released,
// no spin-lock misuse, no card memory written outside its RAM.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "drivers/net/ethernet/lancore/liblancore.h"
#include "tests/fakes/ns8390/ns8390_model.h"
#include "tests/unit/modules/module_fixture.h"

std::vector<u8> make_frame(const u8 dst[6], const u8 src[6], size_t len, u8 seed);
inline constexpr u8 PEER[6] = {0x02, 0x00, 0x00, 0xaa, 0xbb, 0xcc};
inline constexpr u8 BROADCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

class lancore_host : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Loads lancore (with its parameters) and the board on the model.
    void bring_up(const std::string &lancore_params = "", bool open = true);
    int count_log(const std::string &part);
    bool logged(const std::string &part) { return count_log(part) > 0; }
    void poll() { hostkernel_irq_poll(); }
    sk_buff *skb_of(const std::vector<u8> &frame);
    int xmit(const std::vector<u8> &frame);
    const net_device_stats &stats() { return dev->stats; }

    std::unique_ptr<ns8390_model> chip;
    loaded_module *lancore = nullptr, *board = nullptr;
    net_device *dev = nullptr;
    ei_core_state *ei = nullptr;
    std::string why;
    bool expect_violations = false;
    std::vector<u8> lancore_file, board_file;
};
