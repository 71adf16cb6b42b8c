// Memory of the device at the device's addresses in this process.
//
// SRAM, flash, the OTP/system area and backup SRAM are mapped at the addresses the image
// uses, so pointers and address constants hold unchanged. Memory the image may not store to
// directly (flash, OTP) is mapped read-only at the device address; models write through a
// second, writable view of the same pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim {

class Memory {
  public:
    struct Region {
        std::string name;
        uint32_t base = 0; // device address
        uint32_t size = 0;
        bool image_writable = true;
        uint8_t* device = nullptr;   // the view at the device address
        uint8_t* writable = nullptr; // a view that models may always write
        uint8_t fill = 0;            // contents of a fresh region
    };

    Memory() = default;
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;
    ~Memory();

    // Maps a region. Its base need not be page aligned (backup SRAM is not): the pages
    // around it are mapped and the rest of them stays unused. Throws std::runtime_error when
    // the address range is taken in this process.
    Region& map(std::string name, uint32_t base, uint32_t size, bool image_writable,
                uint8_t fill = 0);

    // Declares memory the process already has at its device address (the image's own data,
    // placed there by the loader) as a region, so that bus masters reach it. Not unmapped
    // here.
    Region& adopt(std::string name, uint32_t base, uint32_t size);

    // Lets the image store to the region, or makes its view read-only (a store then arrives
    // as SIGSEGV).
    void set_image_writable(Region& region, bool writable);

    Region* find(const std::string& name);
    Region* find(uint32_t address);
    const std::vector<Region*> regions() const;

    std::span<uint8_t> bytes(const std::string& name);

  private:
    struct Mapping {
        Region region;
        uint8_t* pages = nullptr;
        uint8_t* alias_pages = nullptr;
        size_t page_bytes = 0;
        int fd = -1;
    };
    std::vector<Mapping*> mappings_;
};

} // namespace sim
