// The power-cut test image: on every boot it reports the reset flags and what each unit of its
// layout holds (n new, o old, e erased, d damaged: neither), then writes every unit in order
// (erase and program each page, one card block after the other) and resets.
#include <stdint.h>

#include "core/board.h"
#include "core/kernel.h"
#include "core/log.h"
#include "hal/flash.h"
#include "hal/sdmmc.h"
#include "lib/firmware_applications_u5/applications.h"
#include "power_cut_layout.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/rcc.h"

namespace {

#define REPORT(...) mavo_log_print_format(MavoLogLevelInfo, "Test", __VA_ARGS__)

constexpr size_t kTimeoutMs = 1000;

// One buffer serves page writes, card reads and card writes, so a card block must not be larger
// than a page, and each use overwrites the last.
alignas(4) uint8_t g_unit[kPageBytes];

// Internal flash is memory-mapped, so a page is classified in place without a copy.
const uint8_t* page_bytes(uint32_t page) {
    return reinterpret_cast<const uint8_t*>(uintptr_t(stm32u5::address::Flash + page * kPageBytes));
}

// All three patterns are followed in one pass, and a single byte that fits none of them makes the
// unit 'd'. A write cut halfway, with new bytes first and 0xFF after, is therefore damaged and not
// erased.
char classify(uint32_t unit, const uint8_t* bytes, uint32_t size) {
    bool is_new = true;
    bool is_old = true;
    bool erased = true;
    for (uint32_t i = 0; i < size; ++i) {
        is_new = is_new && bytes[i] == new_byte(unit, i);
        is_old = is_old && bytes[i] == old_byte(unit, i);
        erased = erased && bytes[i] == 0xFF;
    }
    return is_new ? 'n' : is_old ? 'o' : erased ? 'e' : 'd';
}

void fill(uint32_t unit, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) {
        g_unit[i] = new_byte(unit, i);
    }
}

int32_t runner(void*) {
    const uint32_t flags = stm32u5::RCC().CSR & stm32u5::rcc::csr::ResetFlags;
    const bool card = mavo_hal_sdmmc_init_card() == MavoHalSdErrorNone;
    // The extra element stays zero and ends the string for %s.
    char state[kUnits + 1] = {};
    // Every unit is classified before the first write, since the writes below replace what the
    // previous boot left.
    for (uint32_t p = 0; p < kPages; ++p) {
        state[p] = classify(p, page_bytes(kFirstPage + p), kPageBytes);
    }
    for (uint32_t b = 0; b < kBlocks; ++b) {
        // Card blocks are numbered on from the pages, and the byte patterns depend on this unit
        // number.
        const uint32_t unit = kPages + b;
        const bool read = card && mavo_hal_sdmmc_read_blocks(g_unit, kFirstBlock + b, 1,
                                                             kTimeoutMs) == MavoHalSdErrorNone;
        // A missing card or a failed read gives '?', which is kept apart from damaged contents.
        state[unit] = read ? classify(unit, g_unit, kBlockBytes) : '?';
    }
    REPORT("flags 0x%08lx card %d units %s", (unsigned long)flags, int(card), state);
    REPORT("writing");
    for (uint32_t p = 0; p < kPages; ++p) {
        fill(p, kPageBytes);
        mavo_hal_flash_program_page(uint16_t(kFirstPage + p), g_unit, uint16_t(kPageBytes));
    }
    // Without a card the loop does not run at all, while a failed write is reported and the next
    // block still tried.
    for (uint32_t b = 0; card && b < kBlocks; ++b) {
        fill(kPages + b, kBlockBytes);
        const MavoHalSdError e =
            mavo_hal_sdmmc_write_blocks(g_unit, kFirstBlock + b, 1, kTimeoutMs);
        if (e != MavoHalSdErrorNone) {
            REPORT("write %lu: %d", (unsigned long)b, int(e));
        }
    }
    REPORT("written");
    mavo_delay_ms(10); // the log drains
    // The next boot enters runner again and reports what these writes left.
    mavo_board_reset();
}

} // namespace

extern "C" {
// A const at namespace scope is local to its file in C++, so extern is needed for the system to
// link to these tables.
extern const MorvikInternalApplication MORVIK_SERVICES[] = {
    {runner, "Runner", "runner", 4096, MorvikInternalApplicationFlagDefault},
};
extern const size_t MORVIK_SERVICES_COUNT = 1;
extern const MorvikInternalOnStartHook MORVIK_ON_SYSTEM_START[] = {};
extern const size_t MORVIK_ON_SYSTEM_START_COUNT = 0;
}
