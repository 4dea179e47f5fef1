// What a fuzz target built with quillet_fuzz_targets() may provide besides
// LLVMFuzzerTestOneInput: seeds kept in its code, valid inputs that the
// driver (tests/fuzz_driver.cpp) replays and mutates along with the files of
// its seed directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Defined once by each target.
std::vector<std::string> quilletFuzzSeeds();

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
