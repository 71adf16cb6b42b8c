// One register type for every memory-mapped register of the chip.
//
// A register block is a struct of Reg32 members laid out as in the reference manual and
// placed at the block's base address. On the device a Reg32 is a volatile word. On this
// machine (MORVIK_HOST_BOARD) the member never holds data: its address is the register's
// device address, and every access is a bus call to the simulated board, which is where the
// register models live. Code that uses registers reads the same on both.
#pragma once

#include <cstdint>

#include "stm32u5/board_api.h"

namespace stm32u5 {

#if MORVIK_HOST_BOARD
// The board's table, kept by the image entry point.
const MorvikBoardApi& board();
void attach_board(const MorvikBoardApi* board);

inline uint32_t bus_read(uint32_t address, uint32_t size) {
    return board().read(address, size);
}
inline void bus_write(uint32_t address, uint32_t value, uint32_t size) {
    board().write(address, value, size);
}
#else
inline uint32_t bus_read(uint32_t address, uint32_t size) {
    switch (size) {
    case 1:
        return *reinterpret_cast<volatile uint8_t*>(address);
    case 2:
        return *reinterpret_cast<volatile uint16_t*>(address);
    default:
        return *reinterpret_cast<volatile uint32_t*>(address);
    }
}
inline void bus_write(uint32_t address, uint32_t value, uint32_t size) {
    switch (size) {
    case 1:
        *reinterpret_cast<volatile uint8_t*>(address) = uint8_t(value);
        break;
    case 2:
        *reinterpret_cast<volatile uint16_t*>(address) = uint16_t(value);
        break;
    default:
        *reinterpret_cast<volatile uint32_t*>(address) = value;
        break;
    }
}
#endif

// Device address of an object that sits at a device address (a register, a block).
inline uint32_t device_address(const volatile void* object) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object));
}

class Reg32 {
  public:
    Reg32(const Reg32&) = delete;
    Reg32& operator=(const Reg32&) = delete;

    uint32_t read() const { return bus_read(address(), 4); }
    void write(uint32_t value) { bus_write(address(), value, 4); }

    operator uint32_t() const { return read(); }
    Reg32& operator=(uint32_t value) {
        write(value);
        return *this;
    }
    Reg32& operator|=(uint32_t bits) {
        write(read() | bits);
        return *this;
    }
    Reg32& operator&=(uint32_t bits) {
        write(read() & bits);
        return *this;
    }

    // Read-modify-write: clear `clear`, then set `set`.
    void modify(uint32_t clear, uint32_t set) { write((read() & ~clear) | set); }
    bool is_set(uint32_t bits) const { return (read() & bits) == bits; }

    // The field `mask` (already shifted) shifted down to bit 0.
    uint32_t field(uint32_t mask) const { return (read() & mask) >> __builtin_ctz(mask); }
    void set_field(uint32_t mask, uint32_t value) {
        modify(mask, (value << __builtin_ctz(mask)) & mask);
    }

    uint32_t address() const { return device_address(this); }

  private:
    uint32_t storage_; // only gives the member its width; never read on the host
};

static_assert(sizeof(Reg32) == 4);

// A word of memory that only the bus may write (flash under programming, OTP).
inline void memory_write32(uint32_t address, uint32_t value) {
    bus_write(address, value, 4);
}
inline uint32_t memory_read32(uint32_t address) {
    return *reinterpret_cast<const volatile uint32_t*>(static_cast<uintptr_t>(address));
}

// The block of type T at its base address.
template <typename T>
inline T* block(uint32_t base) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(base));
}

} // namespace stm32u5
