// The core's own blocks on the bus, one model file each, over the core's exception state: the
// system control space (SCS, address::SCS) routes its ranges to the NVIC, SysTick, SCB, MPU
// and debug control block models; the DWT has a range of its own. Offsets inside the SCS are
// relative to its base, and every register offset comes from the register layer.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/bus.h"
#include "sim/cpu.h"
#include "stm32u5/memory_map.h"

namespace sim::system {

// A block inside the SCS: accesses by SCS offset.
class Block {
  public:
    explicit Block(Cpu& cpu) : cpu_(cpu) {}
    virtual ~Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    // Word registers by default: a narrow read takes its lanes of the word, a narrow write
    // goes to the word as it came.
    virtual uint32_t read(uint32_t offset, uint32_t size);
    virtual void write(uint32_t offset, uint32_t value, uint32_t size);

  protected:
    virtual uint32_t read_word(uint32_t offset) = 0;
    virtual void write_word(uint32_t offset, uint32_t value) = 0;
    Cpu& cpu_;
};

// SCS offset of a register-layer address.
constexpr uint32_t scs_offset(uint32_t address) {
    return address - stm32u5::address::SCS;
}

class Nvic : public Block {
  public:
    using Block::Block;
    uint32_t read(uint32_t offset, uint32_t size) override;
    void write(uint32_t offset, uint32_t value, uint32_t size) override;
    static bool holds(uint32_t offset);

  protected:
    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value) override;
};

class SysTick : public Block {
  public:
    using Block::Block;
    static bool holds(uint32_t offset);

  protected:
    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value) override;
};

class Scb : public Block {
  public:
    using Block::Block;
    uint32_t read(uint32_t offset, uint32_t size) override;
    void write(uint32_t offset, uint32_t value, uint32_t size) override;
    static bool holds(uint32_t offset);

  protected:
    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value) override;

  private:
    uint32_t icsr() const;
    uint32_t shcsr() const;
    void write_icsr(uint32_t value);
    void write_aircr(uint32_t value);
};

class Mpu : public Block {
  public:
    using Block::Block;
    static bool holds(uint32_t offset);

  protected:
    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value) override;
};

class DebugControl : public Block {
  public:
    using Block::Block;
    static bool holds(uint32_t offset);

  protected:
    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value) override;
};

// The SCS on the bus: each range to its block; the rest reads as zero and ignores writes.
class SystemControlSpace : public Peripheral {
  public:
    explicit SystemControlSpace(Cpu& cpu);
    std::string_view name() const override { return "SCS"; }
    uint32_t read(uint32_t offset, uint32_t size) override;
    void write(uint32_t offset, uint32_t value, uint32_t size) override;

  private:
    Block* block_at(uint32_t offset);
    Nvic nvic_;
    SysTick systick_;
    Scb scb_;
    Mpu mpu_;
    DebugControl debug_;
};

// The data watchpoint and trace unit: only its cycle counter is modelled.
class Dwt : public Peripheral {
  public:
    explicit Dwt(Cpu& cpu) : cpu_(cpu) {}
    std::string_view name() const override { return "DWT"; }
    uint32_t read(uint32_t offset, uint32_t size) override;
    void write(uint32_t offset, uint32_t value, uint32_t size) override;

  private:
    void rebase(uint32_t value);
    Cpu& cpu_;
};

} // namespace sim::system
