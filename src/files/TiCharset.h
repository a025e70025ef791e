#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lodestrum::files {

// A calculator's name bytes as text for the user (UTF-8): bytes with no
// known character appear as %HH, so names stay distinct and reversible.
std::string TiNameToUtf8(uint8_t calcType, std::string_view nameBytes);
// The same for a file name: also control bytes, '/' and '%' become %HH.
std::string TiNameToFileName(uint8_t calcType, std::string_view nameBytes);

} // namespace lodestrum::files
