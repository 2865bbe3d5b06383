#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

std::string MakeInventory(size_t targetBytes, uint32_t seed = 42);
// Objects and arrays alternating to the given depth (2 levels per step).
std::string MakeNested(unsigned depth);
