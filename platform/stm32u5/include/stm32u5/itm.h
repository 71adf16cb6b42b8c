// ITM: the instrumentation trace macrocell's stimulus ports.
#pragma once

#include <cstdint>

#include "stm32u5/memory_map.h"
#include "stm32u5/reg.h"

namespace stm32u5::itm {

inline constexpr uint32_t PortCount = 32;

// A stimulus port reads 1 when it can take another item; a byte write sends one byte.
constexpr uint32_t stimulus_address(uint32_t port) {
    return address::ITM + 4 * port;
}
inline bool port_ready(uint32_t port) {
    return (bus_read(stimulus_address(port), 4) & 1u) != 0;
}
inline void write_byte(uint32_t port, uint8_t byte) {
    bus_write(stimulus_address(port), byte, 1);
}

} // namespace stm32u5::itm
