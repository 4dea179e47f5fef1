// What a fuzz target built with quillet_fuzz_target() provides besides
// LLVMFuzzerTestOneInput: its seeds, valid inputs that the driver replays
// and mutates (libFuzzer builds start from them too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Defined once by each target.
std::vector<std::string> quilletFuzzSeeds();

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
