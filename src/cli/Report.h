#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lodestrum::cli {

// 24047 -> "24,047".
std::string GroupThousands(uint64_t value);

// The summary of a sent file: "sent ABC.83P (1 variable, 24,047 bytes, 2.1 s)"; the count of
// variables is left out when the file's kind does not tell it.
std::string SentSummary(const std::string& fileName, std::optional<int> variables, uint64_t bytes,
                        double seconds);

// What the progress bar shows beside itself: bytes done (of the total when it is known), the
// rate, and the time left when a total and a rate allow one.
std::string ProgressFigures(uint64_t done, uint64_t total, double seconds);

// The variables a file for the calculator holds; nullopt when its kind does not say (FLASH,
// unreadable, not a calculator file).
std::optional<int> VariablesInFile(const std::string& path);

// A folder as a user knows it: the home folder as "~".
std::string ShownFolder(const std::string& path);

// The current folder, as ShownFolder shows it ("." when it cannot be read).
std::string ShownCurrentFolder();

} // namespace lodestrum::cli
