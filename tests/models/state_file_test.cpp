#include "sim/models/state_file.h"

#include <gtest/gtest.h>

namespace {

namespace sf = sim::state_file;
constexpr char kKind[5] = "TEST";
constexpr char kOther[5] = "OTHR";

TEST(StateFile, RoundTripsItsPayload) {
    const std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
    const auto file = sf::wrap(kKind, 3, payload);
    EXPECT_EQ(file.size(), sf::HeaderSize + payload.size());
    EXPECT_EQ(sf::unwrap(kKind, 3, payload.size(), file, "f"), payload);
}

TEST(StateFile, RefusesWhatItCannotTrust) {
    const std::vector<uint8_t> payload(16, 0xAB);
    const auto good = sf::wrap(kKind, 1, payload);
    auto flipped = good;
    flipped.back() ^= 1;
    auto shorter = good;
    shorter.pop_back();
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        const char* kind;
        uint32_t version;
        const char* message;
    };
    const Case cases[] = {
        {"one byte changed", flipped, kKind, 1, "checksum"},
        {"one byte short", shorter, kKind, 1, "bytes where"},
        {"another kind of file", good, kOther, 1, "header"},
        {"a newer layout", good, kKind, 2, "layout version"},
    };
    for (const Case& c : cases) {
        try {
            sf::unwrap(*reinterpret_cast<const char(*)[5]>(c.kind), c.version, payload.size(),
                       c.file, "state file x");
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const sf::Refused& refused) {
            EXPECT_NE(std::string(refused.what()).find(c.message), std::string::npos)
                << c.what << ": " << refused.what();
            EXPECT_NE(std::string(refused.what()).find("state file x"), std::string::npos);
        }
    }
}

TEST(StateFile, CrcMatchesTheStandardCheckValue) {
    const std::string text = "123456789";
    EXPECT_EQ(sf::crc32({reinterpret_cast<const uint8_t*>(text.data()), text.size()}), 0xCBF43926u);
}

} // namespace
