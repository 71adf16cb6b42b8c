#include "peer_programs.h"

#include <cstdio>
#include <cstdlib>

#include "stm32u5/i2c.h"

namespace morvik::testing {

std::string run_command(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return output;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    pclose(pipe);
    return output;
}

bool have(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string i2c_in_decoder_terms(const std::vector<sim::I2c::Event>& record) {
    namespace cr2 = stm32u5::i2c::cr2;
    using Kind = sim::I2c::Event::Kind;
    std::string out;
    char text[48];
    for (const auto& e : record) {
        if (e.kind == Kind::Start) {
            std::snprintf(text, sizeof text, "i2c-1: Address %s: %02X\n",
                          (e.cr2 & cr2::RD_WRN) ? "read" : "write",
                          unsigned((cr2::SADD.in(e.cr2) >> 1) & 0x7F));
            out += text;
        } else if (e.kind == Kind::Byte) {
            std::snprintf(text, sizeof text, "i2c-1: Data %s: %02X\n", e.read ? "read" : "write",
                          unsigned(e.byte));
            out += text;
        }
    }
    return out;
}

} // namespace morvik::testing
