// Running the real programs that peer tests check the board against.
#pragma once

#include <string>
#include <vector>

#include "sim/models/i2c.h"

namespace morvik::testing {

// Runs `command` in a shell and returns what it wrote on standard output.
std::string run_command(const std::string& command);

// Whether `program` is on the PATH (a peer test skips, naming the package, when it is not).
bool have(const std::string& program);

// An I2C model's record as sigrok's i2c decoder annotates it: an address at every start, then
// the bytes, one "i2c-1: ..." line each.
std::string i2c_in_decoder_terms(const std::vector<sim::I2c::Event>& record);

} // namespace morvik::testing
