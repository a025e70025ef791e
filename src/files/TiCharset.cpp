#include "files/TiCharset.h"

#include <cstdio>

namespace lodestrum::files {

namespace {

// Appends code point cp as UTF-8.
void Put(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The character a name byte shows, 0 when none is known.
uint32_t CodePoint(uint8_t calcType, uint8_t b) {
    if (calcType <= 3) {
        if (b == 0x5B) return 0x03B8; // θ
        return b >= 0x20 && b <= 0x7E ? b : 0;
    }
    if (calcType <= 7) {
        if (b == 0xC1) return 0x03B8;
        return b >= 0x20 && b <= 0x7E ? b : 0;
    }
    static const uint16_t greek[] = {0x03B1, 0x03B2, 0x0393, 0x03B3, 0x0394, 0x03B4, 0x03B5,
                                     0x03B6, 0x03B8, 0x03BB, 0x03BE, 0x03A0, 0x03C0, 0x03C1,
                                     0x03A3, 0x03C3, 0x03C4, 0x03C6, 0x03C8, 0x03A9, 0x03C9};
    if (b >= 0x80 && b < 0x80 + sizeof greek / sizeof greek[0]) return greek[b - 0x80];
    if (b >= 0xC0) return b;
    return b >= 0x20 && b <= 0x7E ? b : 0;
}

std::string Convert(uint8_t calcType, std::string_view bytes, bool fileName) {
    std::string out;
    for (char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        const uint32_t cp = CodePoint(calcType, b);
        if (cp == 0 || (fileName && (b == '/' || b == '%'))) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", b);
            out += hex;
        } else {
            Put(out, cp);
        }
    }
    return out;
}

} // namespace

std::string TiNameToUtf8(uint8_t calcType, std::string_view nameBytes) {
    return Convert(calcType, nameBytes, false);
}

std::string TiNameToFileName(uint8_t calcType, std::string_view nameBytes) {
    return Convert(calcType, nameBytes, true);
}

} // namespace lodestrum::files
