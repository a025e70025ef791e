#pragma once

#include <cstdint>
#include <string_view>

namespace lodestrum::files {

// The kind of a variable as a word for the user ("Program", "List", ...), by
// the CalcType of its family and its type ID; "?" for an ID no table knows.
std::string_view TypeWord(uint8_t calcType, uint8_t typeId);

} // namespace lodestrum::files
