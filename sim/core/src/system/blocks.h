// The core's own blocks on the bus, one model file each: the system control space (SCS,
// address::SCS) routes its ranges to the NVIC, SysTick, SCB, MPU and debug control block
// models; the DWT has a range of its own. The NVIC and SCB show the core's exception state;
// the others keep their own registers. Offsets inside the SCS are
// relative to its base, and every register offset comes from the register layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sim/bus.h"
#include "sim/clock.h"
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

// SysTick keeps its own registers and raises its exception through the core.
class SysTick : public Block {
  public:
    SysTick(Cpu& cpu, Clock& clock) : Block(cpu), clock_(clock) {}
    static bool holds(uint32_t offset);

  protected:
    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value) override;

  private:
    void write_ctrl(uint32_t value);
    void schedule();
    uint32_t current() const;
    void wrap();

    Clock& clock_;
    uint32_t ctrl_ = 0;
    uint32_t load_ = 0;
    Cycles period_start_ = 0;
    Clock::EventId event_ = 0;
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

    const std::array<Cpu::MpuRegion, 8>& regions() const { return regions_; }
    uint32_t ctrl() const { return ctrl_; }
    uint32_t mair(int index) const { return mair_[size_t(index)]; }

  protected:
    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value) override;

  private:
    uint32_t ctrl_ = 0;
    uint32_t rnr_ = 0;
    std::array<Cpu::MpuRegion, 8> regions_{};
    std::array<uint32_t, 2> mair_{};
};

class DebugControl : public Block {
  public:
    using Block::Block;
    static bool holds(uint32_t offset);

    bool debugger_attached() const { return (dhcsr_ & 1u) != 0; }
    void attach_debugger(bool attached) { dhcsr_ = (dhcsr_ & ~1u) | (attached ? 1u : 0u); }
    uint32_t demcr() const { return demcr_; }

  protected:
    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value) override;

  private:
    uint32_t dhcsr_ = 0;
    uint32_t demcr_ = 0;
};

// The SCS on the bus: each range to its block; the rest reads as zero and ignores writes.
class SystemControlSpace : public Peripheral {
  public:
    SystemControlSpace(Cpu& cpu, Clock& clock);
    std::string_view name() const override { return "SCS"; }
    uint32_t read(uint32_t offset, uint32_t size) override;
    void write(uint32_t offset, uint32_t value, uint32_t size) override;

    Mpu& mpu() { return mpu_; }
    DebugControl& debug() { return debug_; }

  private:
    Block* block_at(uint32_t offset);
    Nvic nvic_;
    SysTick systick_;
    Scb scb_;
    Mpu mpu_;
    DebugControl debug_;
};

// The data watchpoint and trace unit: only its cycle counter is modelled, counting core
// cycles while the debug control block's DEMCR.TRCENA and its own CTRL.CYCCNTENA are set.
class Dwt : public Peripheral {
  public:
    Dwt(Clock& clock, const DebugControl& debug) : clock_(clock), debug_(debug) {}
    std::string_view name() const override { return "DWT"; }
    uint32_t read(uint32_t offset, uint32_t size) override;
    void write(uint32_t offset, uint32_t value, uint32_t size) override;
    uint32_t cycle_count() const;

  private:
    void rebase(uint32_t value);
    Clock& clock_;
    const DebugControl& debug_;
    uint32_t ctrl_ = 0x40000000;
    uint32_t cyccnt_base_ = 0;
    Cycles cyccnt_since_ = 0;
};

} // namespace sim::system
