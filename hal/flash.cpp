#include "hal/flash.h"

#include <string.h>

#include "core/check.h"
#include "core/kernel.h"
#include "hal/stopwatch.h"
#include "stm32u5/flash.h"
#include "stm32u5/icache.h"
#include "stm32u5/memory_map.h"

using namespace stm32u5;

namespace {

constexpr uint32_t kUnprogrammedSizeKib = 4096;
constexpr uint32_t kSizeGranuleKib = 16;
constexpr uint32_t kOtpBlockSize = 128;
constexpr uint32_t kOtpBlocks = 4;
constexpr uint32_t kSecondUs = 1'000'000;
constexpr uint32_t kEraseTimeoutUs = 3'000'000;
constexpr uint32_t kEraseErrors = flash::nssr::OPERR | flash::nssr::WRPERR | flash::nssr::PGSERR;
constexpr uint32_t kClearWdw = flash::nssr::EOP | flash::nssr::Errors; // 0xFB

uint32_t size_kib() {
    const uint32_t kib = flash_size_kib();
    return kib == 0 || kib == 0xFFFF ? kUnprogrammedSizeKib
                                     : kib / kSizeGranuleKib * kSizeGranuleKib;
}
uint32_t size_bytes() {
    return size_kib() * 1024;
}
uint32_t page_count() {
    return size_bytes() / flash::PageSize;
}
uint32_t pages_per_bank() {
    return page_count() / 2;
}

void check_page(uint16_t page) {
    if (flash_size_kib() != 0xFFFF) {
        mavo_check(page < page_count());
    }
}

// Polls `done` until it holds; after `us` microseconds of the cycle counter, crashes with
// `message`.
template <typename Done>
void wait_for(Done done, uint32_t us, const char* message) {
    if (!mavo::hal::wait_until(done, us)) {
        mavo_crash(message);
    }
}

bool status(uint32_t bits) {
    return (FLASH().NSSR & bits) != 0;
}
void wait_not_busy(uint32_t us, const char* message) {
    wait_for([] { return !status(flash::nssr::BSY); }, us, message);
}

void unlock() {
    mavo_check(FLASH().NSCR & flash::nscr::LOCK);
    FLASH().NSKEYR = flash::Key1;
    FLASH().NSKEYR = flash::Key2;
    mavo_check(!(FLASH().NSCR & flash::nscr::LOCK));
}

void lock() {
    FLASH().NSCR |= flash::nscr::LOCK;
    mavo_check(FLASH().NSCR & flash::nscr::LOCK);
}

void unlock_option_bytes() {
    mavo_check(!(FLASH().NSCR & flash::nscr::LOCK));
    mavo_check(FLASH().NSCR & flash::nscr::OPTLOCK);
    FLASH().OPTKEYR = flash::OptKey1;
    FLASH().OPTKEYR = flash::OptKey2;
    mavo_check(!(FLASH().NSCR & flash::nscr::OPTLOCK));
}

void clear_end_of_operation() {
    if (status(flash::nssr::EOP)) {
        FLASH().NSSR = flash::nssr::EOP;
    }
}

// Writes `words` 32-bit words from `data` (any alignment) at `address`.
void write_words(uint32_t address, const uint8_t* data, uint32_t words) {
    for (uint32_t i = 0; i < words; ++i) {
        uint32_t word;
        memcpy(&word, data + 4 * i, sizeof word);
        memory_write32(address + 4 * i, word);
    }
}

void program_burst(uint32_t address, const uint8_t* data) {
    wait_not_busy(kSecondUs, "BSY timeout: Burst pre-op");
    mavo_check(!status(flash::nssr::WDW));
    FLASH().NSSR = flash::nssr::Errors;
    FLASH().NSCR |= flash::nscr::BWR | flash::nscr::PG;
    write_words(address, data, flash::BurstSize / 4);
    wait_for([] { return status(flash::nssr::BSY) || !status(flash::nssr::WDW); }, kSecondUs,
             "BSY/WDW timeout: Burst write");
    wait_not_busy(kSecondUs, "BSY clear timeout: Burst write");
    clear_end_of_operation();
    mavo_check(!status(flash::nssr::Errors));
    FLASH().NSCR &= ~(flash::nscr::BWR | flash::nscr::PG);
}

// A quad-word from up to 16 bytes of `data`; a short tail is padded with the erased value.
void program_quad_word(uint32_t address, const uint8_t* data, uint32_t bytes) {
    uint8_t quad[flash::QuadWord];
    memset(quad, 0xFF, sizeof quad);
    memcpy(quad, data, bytes);
    wait_not_busy(kSecondUs, "BSY timeout: QW pre-write");
    if (status(flash::nssr::WDW)) {
        FLASH().NSSR = kClearWdw;
        wait_for([] { return !status(flash::nssr::WDW); }, kSecondUs, "WDW timeout: QW pre-write");
    }
    FLASH().NSSR = flash::nssr::Errors;
    FLASH().NSCR |= flash::nscr::PG;
    write_words(address, quad, flash::QuadWord / 4);
    wait_for([] { return !status(flash::nssr::WDW); }, kSecondUs, "WDW timeout: QW write");
    wait_not_busy(kSecondUs, "BSY clear timeout: QW write");
    clear_end_of_operation();
    if (status(flash::nssr::Errors)) {
        mavo_crash("error: QW write");
    }
    FLASH().NSCR &= ~flash::nscr::PG;
}

} // namespace

extern "C" {

size_t mavo_hal_flash_get_base(void) {
    return address::Flash;
}
size_t mavo_hal_flash_get_page_size(void) {
    return flash::PageSize;
}
size_t mavo_hal_flash_get_free_end_address(void) {
    return address::Flash + size_bytes();
}

int16_t mavo_hal_flash_get_page_number(size_t address) {
    if (address < address::Flash || address >= mavo_hal_flash_get_free_end_address()) {
        return -1;
    }
    return int16_t((address - address::Flash) / flash::PageSize);
}

void mavo_hal_flash_erase(uint16_t page) {
    check_page(page);
    mavo::CriticalSection critical;
    unlock();
    wait_not_busy(kSecondUs, "BSY timeout: Erase pre-op");
    uint32_t number = page;
    uint32_t bank = 0;
    if (number >= pages_per_bank()) {
        bank = flash::nscr::BKER;
        number -= pages_per_bank();
    }
    FLASH().NSCR.modify(flash::nscr::PNB | flash::nscr::BKER, bank | flash::nscr::PNB.of(number));
    FLASH().NSCR |= flash::nscr::PER;
    FLASH().NSCR |= flash::nscr::STRT;
    wait_not_busy(kEraseTimeoutUs, "erase timeout");
    mavo_check(!status(kEraseErrors));
    FLASH().NSCR &= ~flash::nscr::PER;
    lock();
}

void mavo_hal_flash_program_page(uint16_t page, const uint8_t* data, uint16_t length) {
    check_page(page);
    mavo_check(data);
    mavo_check(length >= 1 && length <= flash::PageSize);
    mavo_hal_flash_erase(page);

    mavo::CriticalSection critical;
    unlock();
    const uint32_t destination = address::Flash + uint32_t(page) * flash::PageSize;
    uint32_t done = 0;
    for (; done + flash::BurstSize <= length; done += flash::BurstSize) {
        program_burst(destination + done, data + done);
    }
    FLASH().NSCR &= ~flash::nscr::BWR;
    for (; done < length; done += flash::QuadWord) {
        const uint32_t rest = length - done;
        program_quad_word(destination + done, data + done,
                          rest < flash::QuadWord ? rest : flash::QuadWord);
    }
    FLASH().NSCR &= ~(flash::nscr::BWR | flash::nscr::PG);
    lock();
    ICACHE().CR |= icache::cr::CACHEINV;
}

void mavo_hal_flash_init(void) {
    if (!(FLASH().OPTR & flash::optr::PA15_PUPEN)) {
        return;
    }
    {
        mavo::CriticalSection critical;
        wait_not_busy(kSecondUs, "BSY timeout");
        unlock();
        unlock_option_bytes();
        FLASH().OPTR &= ~flash::optr::PA15_PUPEN;
        FLASH().NSCR |= flash::nscr::OPTSTRT;
        wait_not_busy(kSecondUs, "BSY timeout: programming option bytes");
        mavo_check(!status(flash::nssr::OPTWERR | flash::nssr::PGSERR));
        // Reloading the option bytes resets the device.
        FLASH().NSCR |= flash::nscr::OBL_LAUNCH;
        lock();
    }
    mavo_check(!(FLASH().OPTR & flash::optr::PA15_PUPEN));
}

uint32_t mavo_hal_flash_otp_get_block_address(MavoHalFlashOtpBlock block) {
    mavo_check(uint32_t(block) >= 1 && uint32_t(block) <= kOtpBlocks);
    return address::Otp + (uint32_t(block) - 1) * kOtpBlockSize;
}
}
