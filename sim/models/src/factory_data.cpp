/*
 * Lays out the factory-programmed bytes of a simulated part in a memory area that the caller owns,
 * so changes show up there directly. The constructor erases the one-time-programmable region, then
 * writes the unique ID and flash-size word. A saved state carries the first two but not the size
 * word, which comes from the options.
 */
#include "sim/models/factory_data.h"

#include <algorithm>

namespace sim {

FactoryData::FactoryData(std::span<uint8_t> area, const FactoryDataOptions& options,
                         uint32_t flash_kib)
    : area_(area) {
    std::fill(area_.begin(), area_.begin() + kOtpSize, uint8_t(0xFF));
    set_unique_id(options.unique_id);
    // Without an explicit option the real size is used, cut to 16 bits.
    set_flash_size_word(options.flash_size_word.value_or(uint16_t(flash_kib)));
}

void FactoryData::set_flash_size_word(uint16_t kib) {
    // Low byte first: 512 (0x0200) is stored as 00 02.
    area_[kFlashSizeOffset] = uint8_t(kib);
    area_[kFlashSizeOffset + 1] = uint8_t(kib >> 8);
}

void FactoryData::set_unique_id(const std::array<uint8_t, 12>& id) {
    std::copy(id.begin(), id.end(), area_.begin() + kUniqueIdOffset);
}

std::array<uint8_t, 12> FactoryData::unique_id() const {
    std::array<uint8_t, 12> id{};
    std::copy_n(area_.begin() + kUniqueIdOffset, id.size(), id.begin());
    return id;
}

uint16_t FactoryData::flash_size_word() const {
    return uint16_t(area_[kFlashSizeOffset] | area_[kFlashSizeOffset + 1] << 8);
}

void FactoryData::save(state_file::Writer& out) const {
    out.bytes(area_.first(kOtpSize));
    out.bytes(unique_id());
}

void FactoryData::load(state_file::Reader& in) {
    // Must read the same fields in the same order as save() writes them.
    in.bytes(area_.first(kOtpSize));
    in.bytes(area_.subspan(kUniqueIdOffset, 12));
}

BoardOptionList FactoryData::options() {
    using Group = BoardOption::Group;
    return {
        number_option<FactoryDataOptions>(
            "--flash-size-word", "N",
            "the factory flash-size word: KiB, or 0 / 0xFFFF as on parts that\nnever had "
            "it programmed",
            Group::Part, 0xFFFF,
            [](FactoryDataOptions& o, uint64_t v) { o.flash_size_word = uint16_t(v); }),
    };
}

} // namespace sim
