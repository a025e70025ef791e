#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lodestrum::files {

// Calculator name bytes to UTF-8, by the model's character set (calcType as the job keeps it:
// 2, 3 TI-82/83; 5, 6 TI-85/86; 8 TI-89/92 Plus; 9 TI-92; anything else: plain ASCII).
//
// A byte with no known character is written "%HH" (two upper-case hex digits), so names that
// differ only in such bytes stay apart and can be turned back into the same bytes. Trailing
// NULs (and, on the TI-85/86, trailing blanks) are padding and are dropped.

// For text shown to the user (status line, lists, messages).
std::string TiNameToUtf8(uint8_t calcType, std::string_view nameBytes);

// For a name that becomes a file name: as TiNameToUtf8, and also 00-1F, 7F, '/' and '%' as
// "%HH", then SafeFileName. Valid UTF-8, never holds '/', reversible by TiFileNameToName.
std::string TiNameToFileName(uint8_t calcType, std::string_view nameBytes);

// The calculator bytes of a name made by TiNameToFileName (or shown by TiNameToUtf8 when it
// holds no '%' of its own); nullopt for text that no name of this model produces.
std::optional<std::string> TiFileNameToName(uint8_t calcType, std::string_view fileName);

} // namespace lodestrum::files
