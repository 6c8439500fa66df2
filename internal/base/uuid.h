// Random (version 4) UUIDs and a strict parser for them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace varnel {

// Lower-case 8-4-4-4-12 text of a random version 4 UUID.
std::string NewUUID();

// Exactly 36 characters: hex digits (either case) with dashes at 8, 13, 18
// and 23.
Result<std::array<uint8_t, 16>> ParseUUID(std::string_view text);

}  // namespace varnel
