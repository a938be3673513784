/*
 * Puts the setup program's globals and the fake machine into a known state before each test, and
 * reads back from the fakes what the program did. The fakes are reset first, because the heap is
 * then made empty at their mem_end. The query helpers filter the fakes' logs, so their results
 * reach back to the latest SetUp.
 */
#include "tests/unit/setup/setup_fixture.h"

static video_card_record initial_cards[VIDEO_CARD_COUNT];
static bool cards_saved;

void setup_globals_reset()
{
    // The first call has to come before a test changes video_cards, because the copy taken here is
    // what every reset restores.
    if (!cards_saved) {
        std::memcpy(initial_cards, video_cards, sizeof video_cards);
        cards_saved = true;
    }
    std::memcpy(video_cards, initial_cards, sizeof video_cards);
    std::memset(&setup_block, 0, sizeof setup_block);
    setup_heap = {};
    setup_serial_port = 0;
    std::memset(&setup_cpu_feature_words, 0, sizeof setup_cpu_feature_words);
    std::memset(setup_vendor_words, 0, sizeof setup_vendor_words);
    setup_features_loaded = 0;
    std::memset(missing_feature_words, 0, sizeof missing_feature_words);
    video_state = {};
    std::memset(&vbe_mode_info, 0, sizeof vbe_mode_info);
    std::memset(&vbe_ctrl_info, 0, sizeof vbe_ctrl_info);
}

void SetupTest::SetUp()
{
    fake_rm_reset();
    fake_cpu_reset();
    setup_globals_reset();
    setup_port_hooks_bind();
    setup_heap.heap_ptr = setup_heap.heap_end = g_rm.mem_end;
}

void SetupTest::set_cmdline(const std::string &text, u32 linear)
{
    std::memcpy(&g_rm.mem[linear], text.c_str(), text.size() + 1);
    hdr().cmdline_addr = linear;
}

std::vector<std::pair<u16, u32>> SetupTest::port_writes() const
{
    std::vector<std::pair<u16, u32>> w;
    for (auto &a : g_fake_cpu.ports)
        if (a.write)
            w.emplace_back(a.port, a.value);
    return w;
}

int SetupTest::count_calls(u8 int_no, u16 fn, bool ah_only) const
{
    int n = 0;
    for (auto &c : g_rm.calls)
        if (c.int_no == int_no && (ah_only ? c.in.ah == fn : c.in.ax == fn))
            n++;
    return n;
}
