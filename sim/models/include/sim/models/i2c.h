// I2C as a bus master: TIMINGR gives the SCL period, so every byte with its acknowledge bit
// costs nine clocks of device time; START/STOP/RELOAD/AUTOEND/NBYTES sequence transfers as the
// peripheral does, raising TXIS, RXNE, TC, TCR, STOPF, NACKF and BUSY; devices answer by their
// 7-bit address and an address nobody answers is not acknowledged. SCL and SDA are driven as
// the bits go, for logic traces.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/models/chip_block.h"
#include "sim/models/signal.h"

namespace sim {

// A device on an I2C bus.
class I2cDevice {
  public:
    virtual ~I2cDevice() = default;
    // The address matched with the direction: return true to acknowledge.
    virtual bool start(bool read) = 0;
    // A byte written by the master: return true to acknowledge.
    virtual bool write(uint8_t byte) = 0;
    // The next byte the master reads.
    virtual uint8_t read() = 0;
    virtual void stop() {}
};

// A register file behind an I2C address: the first byte written sets the register pointer,
// further bytes write registers; reads return registers; the pointer increments after each.
class I2cRegisterDevice : public I2cDevice {
  public:
    explicit I2cRegisterDevice(size_t registers = 256) : registers_(registers, 0) {}
    bool start(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read() override;
    uint8_t& at(size_t reg) { return registers_.at(reg); }

  private:
    std::vector<uint8_t> registers_;
    size_t pointer_ = 0;
    bool pointer_set_ = false;
};

class I2c : public ChipBlock {
  public:
    static constexpr uint32_t kSize = 0x400;

    // One line of the bus record: what the master did, in order.
    struct Event {
        enum class Kind { Start, Byte, Nack, Stop, Reload } kind;
        uint32_t cr2 = 0;  // for Start and Reload: CR2 as written
        uint8_t byte = 0;  // for Byte
        bool read = false; // for Byte: read by the master
        uint64_t at_ns = 0;
    };

    I2c(const std::string& name, Clock& clock, std::function<uint32_t()> kernel_hz);
    ~I2c() override;

    // Attaches `device` at 7-bit `address` (not owned).
    void attach(uint8_t address, I2cDevice& device) { devices_[address] = &device; }
    const std::vector<Event>& record() const { return record_; }
    // SCL period in ns as TIMINGR programs it now (0 without a kernel clock).
    double scl_period_ns() const;

    Signal& scl() { return scl_; }
    Signal& sda() { return sda_; }

    void reset() override;

  private:
    enum class Phase { Idle, Address, WaitTx, Byte, WaitRx, Paused };

    void write_cr2(uint32_t old_value, uint32_t new_value);
    void begin_chunk(bool with_start);
    void after(double bit_times, std::function<void()> then);
    void address_done();
    void byte_done();
    void next_byte();
    void chunk_done();
    void generate_stop();
    void drive_bits(uint32_t value, int bits);
    void drive_start();
    void drive_stop();

    Clock& clock_;
    std::function<uint32_t()> kernel_hz_;
    std::map<uint8_t, I2cDevice*> devices_;
    I2cDevice* current_ = nullptr;
    Phase phase_ = Phase::Idle;
    bool read_ = false;
    uint32_t nbytes_ = 0;
    uint32_t done_ = 0;
    uint8_t tx_byte_ = 0;
    bool tx_ack_ = false;
    Clock::EventId event_ = 0;
    uint32_t flags_ = 0; // TXIS RXNE TC TCR STOPF NACKF BUSY
    uint8_t rxdr_ = 0;
    uint64_t line_ns_ = 0; // where the bus lines' next transition may go
    Signal scl_;
    Signal sda_;
    std::vector<Event> record_;
};

} // namespace sim
