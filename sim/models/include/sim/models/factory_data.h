// The system area's factory data: the OTP blocks, the 96-bit unique ID and the flash size
// data word, as the image reads them at 0x0BFA0000, 0x0BFA0700 and 0x0BFA07A0. OTP and the
// unique ID come from the board folder (a fresh device has empty OTP and the options' ID);
// the flash size word is a board option.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "sim/board_option.h"
#include "sim/models/state_file.h"
#include "stm32u5/memory_map.h"

namespace sim {

struct FactoryDataOptions {
    // The flash size data word defaults to the real size in KiB; 0 and 0xFFFF are the values
    // of parts whose word was never programmed.
    std::optional<uint16_t> flash_size_word;
    // The unique ID of a device whose board folder has no factory file yet.
    std::array<uint8_t, 12> unique_id = {0x31, 0x00, 0x47, 0x00, 0x12, 0x51,
                                         0x33, 0x33, 0x36, 0x39, 0x37, 0x32};
};

class FactoryData {
  public:
    static constexpr uint32_t kOtpSize = stm32u5::address::OtpSize;
    static constexpr uint32_t kUniqueIdOffset = stm32u5::address::UniqueId - stm32u5::address::Otp;
    static constexpr uint32_t kFlashSizeOffset =
        stm32u5::address::FlashSize - stm32u5::address::Otp;
    static constexpr uint32_t kStateSize = kOtpSize + 12;

    // `area` is the writable view of the system area page; `flash_kib` the real flash size.
    FactoryData(std::span<uint8_t> area, const FactoryDataOptions& options, uint32_t flash_kib);

    // The board options of the factory data: the flash size word.
    static BoardOptionList options();

    std::span<uint8_t> otp() { return area_.first(kOtpSize); }
    std::array<uint8_t, 12> unique_id() const;
    uint16_t flash_size_word() const;
    void set_flash_size_word(uint16_t kib);
    void set_unique_id(const std::array<uint8_t, 12>& id);

    void save(state_file::Writer& out) const;
    void load(state_file::Reader& in);

  private:
    std::span<uint8_t> area_;
};

} // namespace sim
