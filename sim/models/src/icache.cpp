/*
 * Keeps the ICACHE registers and a record of cache use; no cached lines are held. A rising
 * CACHEINV in CR counts an invalidation and marks SR busy, and an event on the clock later ends
 * it. The stale mark ties the two public sides together: flash_written sets it while the cache is
 * on, and starting an invalidation clears it.
 */
#include "sim/models/icache.h"

#include <cstddef>

#include "stm32u5/icache.h"

namespace sim {

namespace {
using R = stm32u5::icache::Registers;
namespace cr = stm32u5::icache::cr;
namespace sr = stm32u5::icache::sr;
} // namespace

ICache::ICache(Clock& clock) : ChipBlock("ICACHE", kSize), clock_(clock) {
    add({.name = "CR",
         .offset = offsetof(R, CR),
         .reset_value = cr::WAYSEL,
         .writable = cr::EN | cr::CACHEINV | cr::WAYSEL | 0x000F0000,
         .on_write = [this](uint32_t o, uint32_t n) {
             uint32_t& v = reg(offsetof(R, CR)).value;
             // The way selection can change only while the cache is off.
             if (o & cr::EN) {
                 v = (v & ~cr::WAYSEL) | (o & cr::WAYSEL);
             }
             if ((n & cr::CACHEINV) && !(o & cr::CACHEINV)) {
                 ++invalidations_;
                 stale_ = false;
                 uint32_t& status = reg(offsetof(R, SR)).value;
                 status = (status & ~sr::BSYENDF) | sr::BUSYF;
                 clock_.schedule(
                     kInvalidateCycles,
                     [this] {
                         reg(offsetof(R, SR)).value =
                             (reg(offsetof(R, SR)).value & ~sr::BUSYF) | sr::BSYENDF;
                         // CACHEINV clears itself along with BUSYF, so software can poll either
                         // one for the end.
                         reg(offsetof(R, CR)).value &= ~cr::CACHEINV;
                     },
                     "ICACHE invalidate");
             }
         }});
    add({.name = "SR", .offset = offsetof(R, SR), .reset_value = sr::BSYENDF, .writable = 0});
    add({.name = "IER", .offset = offsetof(R, IER), .writable = 0x6});
    add({.name = "FCR", .offset = offsetof(R, FCR), .on_write = [this](uint32_t, uint32_t n) {
             // A 1 in FCR clears the matching SR flag; FCR itself reads back as 0.
             reg(offsetof(R, SR)).value &= ~(n & (sr::BSYENDF | sr::ERRF));
             reg(offsetof(R, FCR)).value = 0;
         }});
    add({.name = "HMONR", .offset = offsetof(R, HMONR), .writable = 0});
    add({.name = "MMONR", .offset = offsetof(R, MMONR), .writable = 0});
    for (uint32_t i = 0; i < 4; ++i) {
        add({.name = "CRR" + std::to_string(i),
             .offset = uint32_t(offsetof(R, CRR)) + 4 * i,
             .reset_value = 0x00000200});
    }
}

void ICache::flash_written() {
    if (enabled()) {
        stale_ = true;
    }
}

} // namespace sim
