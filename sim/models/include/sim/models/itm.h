// ITM: the instrumentation trace macrocell's stimulus ports. Port 0 carries the device's log
// bytes (until the serial ports carry it) to the board's serial output.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/register_block.h"

namespace sim {

class Itm : public Peripheral {
  public:
    static constexpr uint32_t kSize = 0x1000;
    using ByteSink = std::function<void(const uint8_t* data, size_t size)>;

    explicit Itm(ByteSink port0) : port0_(std::move(port0)) {}
    std::string_view name() const override { return "ITM"; }
    uint32_t read(uint32_t offset, uint32_t size) override;
    void write(uint32_t offset, uint32_t value, uint32_t size) override;

  private:
    ByteSink port0_;
};

} // namespace sim
