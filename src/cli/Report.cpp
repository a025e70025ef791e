/*
 * Formats the figures the tool prints and finds how many variables a file holds. The send summary
 * and the progress text share GroupThousands and the rate and time helpers. VariablesInFile reads
 * the whole file, parses it as a TI-8x file first and then as a TI-89 table. ShownFolder replaces
 * the HOME prefix with "~".
 */
#include "cli/Report.h"

#include "files/Ti89File.h"
#include "files/Ti8xFile.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace lodestrum::cli {

namespace {

std::string OneDecimal(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

std::string Rate(double bytesPerSecond) {
    // For example, 1500 gives "1.5 kB/s". 999.6 stays below the threshold but rounds to "1000
    // B/s".
    if (bytesPerSecond >= 1000.0) return OneDecimal(bytesPerSecond / 1000.0) + " kB/s";
    return std::to_string(static_cast<long>(std::lround(bytesPerSecond))) + " B/s";
}

std::string MinutesSeconds(double seconds) {
    // The seconds are rounded first. For example, 125.4 becomes 125, which prints as "2:05".
    const long total = std::lround(seconds);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld", total / 60, total % 60);
    return buffer;
}

} // namespace

std::string GroupThousands(uint64_t value) {
    std::string digits = std::to_string(value);
    // Inserts a comma every three digits, counting from the end. For example, 1234567 gets a comma
    // at position 4 and then at position 1, giving "1,234,567".
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

std::string SentSummary(const std::string& fileName, std::optional<int> variables, uint64_t bytes,
                        double seconds) {
    std::string line = "sent " + fileName + " (";
    if (variables)
        line += std::to_string(*variables) + (*variables == 1 ? " variable, " : " variables, ");
    return line + GroupThousands(bytes) + " bytes, " + OneDecimal(seconds) + " s)";
}

std::string ProgressFigures(uint64_t done, uint64_t total, double seconds) {
    // A total of 0 means the total is unknown; otherwise the bytes shown are capped at the total.
    std::string text = GroupThousands(total ? std::min(done, total) : done);
    if (total) text += "/" + GroupThousands(total);
    text += " bytes";
    // Without elapsed time or bytes there is no rate, and this also avoids dividing by zero.
    if (seconds <= 0.0 || done == 0) return text;
    const double rate = static_cast<double>(done) / seconds;
    text += "  " + Rate(rate);
    // The time left is the bytes still to go divided by the rate so far.
    if (total && done < total) text += "  " + MinutesSeconds((total - done) / rate) + " left";
    return text;
}

std::optional<int> VariablesInFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::vector<uint8_t> image{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
    if (const auto file = files::ReadTi8xFile(image, false))
        return static_cast<int>(file->Variables.size());
    if (const auto table = files::ReadTi89Table(image)) {
        int count = 0;
        for (const auto& entry : table->Entries)
            count += entry.TypeId != files::Ti89FolderTypeId;
        return count;
    }
    return std::nullopt;
}

std::string ShownFolder(const std::string& path) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return path;
    const std::string prefix = home;
    if (path == prefix) return "~";
    // The '/' check keeps HOME=/home/al from matching /home/alex.
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
        path[prefix.size()] == '/')
        return "~" + path.substr(prefix.size());
    return path;
}

std::string ShownCurrentFolder() {
    std::error_code ec;
    const auto here = std::filesystem::current_path(ec);
    // If the current folder cannot be read, "." is passed on, and ShownFolder leaves it unchanged.
    return ShownFolder(ec ? "." : here.string());
}

} // namespace lodestrum::cli
