// The debug control block: DHCSR (a debugger attached or not) and DEMCR (trace enable).
#include <cstddef>

#include "blocks.h"
#include "stm32u5/dwt.h"

namespace sim::system {

namespace {

namespace dcb = stm32u5::dcb;
using R = dcb::Registers;

constexpr uint32_t kFirst = scs_offset(dcb::Base);
constexpr uint32_t kEnd = kFirst + 0x10;
constexpr uint32_t kDhcsr = kFirst + offsetof(R, DHCSR);
constexpr uint32_t kDemcr = kFirst + offsetof(R, DEMCR);
constexpr uint32_t kDebugKey = 0xA05F;

} // namespace

bool DebugControl::holds(uint32_t offset) {
    return offset >= kFirst && offset < kEnd;
}

uint32_t DebugControl::read_word(uint32_t offset) {
    if (offset == kDhcsr) {
        return dhcsr_ & 0x0000FFFFu;
    }
    return offset == kDemcr ? demcr_ : 0;
}

void DebugControl::write_word(uint32_t offset, uint32_t value) {
    if (offset == kDhcsr) {
        // Writes need the debug key; the image cannot attach a debugger, only a host can.
        if ((value >> 16) == kDebugKey) {
            dhcsr_ = (dhcsr_ & dcb::dhcsr::C_DEBUGEN) | (value & 0x0000FFFEu);
        }
    } else if (offset == kDemcr) {
        demcr_ = value & 0x010F07F1u;
    }
}

} // namespace sim::system
