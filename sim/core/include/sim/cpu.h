// The Cortex-M33 core of the simulated board: one execution context at a time, thread and
// exception mode, PRIMASK and BASEPRI, and the exception state the NVIC and the system
// control block show; SysTick, the MPU, the debug control block and the DWT cycle counter are
// blocks of their own (sim/core/src/system/).
//
// Image code runs natively on one host thread; each kernel task is a fiber with a host stack
// of its own, and the kernel's host port switches between them. Exceptions run on whichever
// stack is current when they are taken: the core calls the image's vector directly, nested,
// with the exception number set, and pops it when the handler returns.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/clock.h"
#include "stm32u5/board_api.h"
#include "stm32u5/irq.h"
#include "stm32u5/memory_map.h"

namespace sim {

namespace system {
class SystemControlSpace;
class Nvic;
class SysTick;
class Scb;
class Mpu;
class DebugControl;
class Dwt;
} // namespace system

namespace exception {
namespace chip = stm32u5::exception;
constexpr uint32_t Reset = chip::Reset;
constexpr uint32_t Nmi = chip::NMI;
constexpr uint32_t HardFault = chip::HardFault;
constexpr uint32_t MemManage = chip::MemManage;
constexpr uint32_t BusFault = chip::BusFault;
constexpr uint32_t UsageFault = chip::UsageFault;
constexpr uint32_t SecureFault = chip::SecureFault;
constexpr uint32_t SvCall = chip::SVCall;
constexpr uint32_t DebugMonitor = chip::DebugMon;
constexpr uint32_t PendSv = chip::PendSV;
constexpr uint32_t SysTick = chip::SysTick;
constexpr uint32_t FirstIrq = stm32u5::irq::ExceptionOffset;
} // namespace exception

// Why a boot ended, as the core sees it. The board turns these into the run's outcome.
enum class CoreStop {
    Reset,      // system reset requested (AIRCR.SYSRESETREQ)
    Halted,     // waits for interrupts with interrupts masked and does nothing else
    Breakpoint, // BKPT with a debugger attached
    Asleep,     // waits for an interrupt and nothing is scheduled that could ever wake it
    Lockup,     // a fault while handling HardFault
};

class Cpu {
  public:
    static constexpr uint32_t kIrqCount = stm32u5::irq::Count;
    static constexpr uint32_t kExceptionCount = exception::FirstIrq + kIrqCount;
    static constexpr uint32_t kPriorityBits = 4;

    using StopHandler = std::function<void(CoreStop, const std::string& detail)>;

    Cpu(Clock& clock, Bus& bus);
    ~Cpu();

    // Attaches the system control space (NVIC, SCB, SysTick, MPU, DCB) and the DWT to the bus.
    void attach_system_peripherals();

    // Called by the board when the core must stop; must not return.
    void set_stop_handler(StopHandler handler) { stop_ = std::move(handler); }

    // --- The image side (through the board table) -------------------------------------
    uint32_t get_core_register(MorvikCoreRegister reg) const;
    void set_core_register(MorvikCoreRegister reg, uint32_t value);
    void wait_for_interrupt();
    void breakpoint(uint32_t immediate);
    void spend_cycles(uint32_t cycles);
    void exception_return();
    void set_vector_table(const MorvikVector* table, uint32_t count);

    // --- Models and the board -------------------------------------------------------
    // Makes an exception or interrupt line pending (as hardware or NVIC_ISPR would).
    void set_pending(uint32_t exception_number);
    void clear_pending(uint32_t exception_number);
    bool is_pending(uint32_t exception_number) const;
    bool is_active(uint32_t exception_number) const;
    bool irq_enabled(uint32_t irq) const;
    void set_irq_line(uint32_t irq) { set_pending(exception::FirstIrq + irq); }
    // A level-sensitive interrupt input: while asserted the interrupt is pending, and it pends
    // again when its handler returns (or its pending bit is cleared) with the input still
    // asserted.
    void set_irq_level(uint32_t irq, bool asserted);

    // Raises a synchronous fault now (a data access that faulted, a bad instruction):
    // records status and address as the fault status registers would and runs the
    // handler, escalating to HardFault when the fault is disabled or cannot preempt.
    struct FaultInfo {
        uint32_t cfsr_bits = 0; // bits to set in CFSR
        bool address_valid = false;
        uint32_t address = 0; // MMFAR or BFAR
        uint32_t hfsr_bits = 0;
    };
    [[noreturn]] void raise_fault(uint32_t exception_number, const FaultInfo& info);

    // Takes every pending exception that may preempt now. Called after every bus access,
    // mask change and time step.
    void take_pending();

    uint32_t ipsr() const { return active_.empty() ? 0 : active_.back(); }
    uint32_t vtor() const { return vtor_; }
    bool debugger_attached() const;
    void attach_debugger(bool attached);
    // The priority an exception runs at (negative for Reset, NMI, HardFault).
    int priority(uint32_t exception_number) const;
    uint32_t priority_group() const { return (aircr_ >> 8) & 7u; }

    // Counters for benchmarks and tests.
    struct Stats {
        uint64_t exceptions_taken = 0;
        uint64_t waits_for_interrupt = 0;
    };
    const Stats& stats() const { return stats_; }

    // Cycle counter (DWT.CYCCNT) as the image reads it.
    uint32_t cycle_count() const;

    // MPU regions as programmed (recorded, not enforced here).
    struct MpuRegion {
        uint32_t rbar = 0;
        uint32_t rlar = 0;
    };
    const std::array<MpuRegion, 8>& mpu_regions() const;
    uint32_t mpu_ctrl() const;
    uint32_t mpu_mair(int index) const;

    // SCB fault status as the image would read it.
    uint32_t cfsr() const { return cfsr_; }
    uint32_t hfsr() const { return hfsr_; }

  private:
    // The core's blocks on the bus (sim/core/src/system/), one file each. SysTick, the MPU,
    // the debug control block and the DWT keep their own registers; the NVIC and the SCB are
    // the register views of the exception state below, which the core reads on every access.
    friend class system::Nvic;
    friend class system::Scb;
    static constexpr uint32_t kSystemBlockSize = 0x1000;

    int group_priority(int priority) const;
    int execution_priority() const;
    int mask_priority() const;
    int pending_to_take() const;
    void leave_exception();
    [[noreturn]] void stop(CoreStop why, const std::string& detail);
    void run_exception(uint32_t number);
    void note_activity() { activity_ = true; }

    Clock& clock_;
    Bus& bus_;
    StopHandler stop_;
    std::unique_ptr<system::SystemControlSpace> scs_;
    std::unique_ptr<system::Dwt> dwt_;

    const MorvikVector* vectors_ = nullptr;
    uint32_t vector_count_ = 0;
    uint32_t image_vtor_ = stm32u5::address::Sram; // where the image's table lives on the device

    std::vector<uint32_t> active_; // active exceptions, innermost last
    std::bitset<kExceptionCount> pending_;
    std::bitset<kExceptionCount> asserted_; // level-sensitive inputs held high
    std::array<bool, kIrqCount> irq_enabled_{};
    std::array<uint8_t, kIrqCount> irq_priority_{};
    std::array<uint8_t, 16> system_priority_{}; // SHPR bytes by exception number

    uint32_t primask_ = 0;
    uint32_t basepri_ = 0;
    uint32_t control_ = 0;
    uint32_t msp_ = 0;
    uint32_t psp_ = 0;

    uint32_t vtor_ = 0;
    uint32_t aircr_ = 0;
    uint32_t scr_ = 0;
    uint32_t ccr_ = 0x201;
    uint32_t shcsr_ = 0;
    uint32_t cfsr_ = 0;
    uint32_t hfsr_ = 0;
    uint32_t mmfar_ = 0;
    uint32_t bfar_ = 0;
    uint32_t cpacr_ = 0;

    bool activity_ = true;
    bool last_wait_masked_ = false;
    Stats stats_;
};

} // namespace sim
