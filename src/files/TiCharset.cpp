/*
 * Translates calculator name bytes to UTF-8 and back, using one 256-entry table per model family
 * in which each byte maps to at most two code points. Convert strips padding, then writes each
 * byte as its glyph's UTF-8 or as a %HH escape. In file-name mode it also escapes bytes that are
 * awkward in a path. TiFileNameToName reverses this with the same tables: it decodes %HH first and
 * otherwise takes the longest matching glyph, so both directions depend on TableFor and AppendUtf8
 * staying in step.
 */
#include "files/TiCharset.h"

#include "files/ReceivedName.h"

#include <array>
#include <cstddef>
#include <utility>

namespace lodestrum::files {

namespace {

// One calculator character: up to two code points (x̄, ȳ and ⁻¹ take two); 0 = none.
struct Glyph {
    char32_t First = 0;
    char32_t Second = 0;
};

using CharTable = std::array<Glyph, 256>;

// Maps each printable ASCII byte to the same code point; every other entry stays zero, so it is
// escaped unless a model table fills it.
void FillAscii(CharTable& table) {
    for (char32_t c = 0x20; c <= 0x7E; ++c)
        table[c] = {c, 0};
}

CharTable MakeTi82Table() {
    CharTable table{};
    FillAscii(table);
    table[0x5B] = {0x03B8, 0}; // θ, where ASCII has '['
    return table;
}

CharTable MakeTi85Table() {
    CharTable table{};
    FillAscii(table);
    table[0x12] = {0x00B2, 0};
    for (int i = 0; i < 10; ++i)
        table[0x80 + i] = {static_cast<char32_t>(0x2080 + i), 0};
    constexpr char32_t accented[] = {
        0x00C1, 0x00C0, 0x00C2, 0x00C4, 0x00E1, 0x00E0,                                 // 8A-8F
        0x00E2, 0x00E4, 0x00C9, 0x00C8, 0x00CA, 0x00CB, 0x00E9, 0x00E8, 0x00EA, 0x00EB, // 90-99
        0x00CD, 0x00CC, 0x00CE, 0x00CF, 0x00ED, 0x00EC,                                 // 9A-9F
        0x00EE, 0x00EF, 0x00D3, 0x00D2, 0x00D4, 0x00D6, 0x00F3, 0x00F2, 0x00F4, 0x00F6, // A0-A9
        0x00DA, 0x00D9, 0x00DB, 0x00DC, 0x00FA, 0x00F9,                                 // AA-AF
        0x00FB, 0x00FC, 0x00C7, 0x00E7, 0x00D1, 0x00F1,                                 // B0-B5
    };
    // The 44 accented entries fill 0x8A-0xB5; 0xB6-0xBA stay empty and come out as %HH.
    for (std::size_t i = 0; i < std::size(accented); ++i)
        table[0x8A + i] = {accented[i], 0};
    constexpr char32_t greek[] = {
        0x03B1, 0x03B2, 0x03B3, 0x0394, 0x03B4, 0x03B5,                         // BB-C0
        0x03B8,                                                                 // C1 θ
        0x03BB, 0x03BC, 0x03C0, 0x03C1, 0x03A3, 0x03C3, 0x03C4, 0x03C6, 0x03A9, // C2-CA
    };
    for (std::size_t i = 0; i < std::size(greek); ++i)
        table[0xBB + i] = {greek[i], 0};
    // Two-code-point glyphs that begin with a plain 'x' or 'y', which is why TiFileNameToName must
    // prefer the longest match.
    table[0xCB] = {U'x', 0x0305};
    table[0xCC] = {U'y', 0x0305};
    return table;
}

CharTable MakeTi89Table() {
    CharTable table{};
    FillAscii(table);
    table[0x0F] = {0x2713, 0};
    constexpr char32_t icons[] = {
        0x25A0, 0x25C0, 0x25B6, 0x25B2, 0x25BC, 0x2190, 0x2192, 0x2191,
        0x2193, 0,      0,      0x2B06, 0x222A, 0x2229, 0x2282, 0x2208,
    }; // 19 and 1A draw as 11 and 12 again: left without a character so they stay apart
    for (std::size_t i = 0; i < std::size(icons); ++i)
        table[0x10 + i] = {icons[i], 0};
    table[0x7F] = {0x25C6, 0};
    constexpr char32_t greekAndMath[] = {
        0x03B1, 0x03B2, 0x0393, 0x03B3, 0x0394, 0x03B4, 0x03B5, 0x03B6,  // 80-87
        0x03B8, 0x03BB, 0x03BE, 0x03A0, 0x03C0, 0x03C1, 0x03A3, 0x03C3,  // 88-8F
        0x03C4, 0x03C6, 0x03C8, 0x03A9, 0x03C9, 0x1D07, 0x212F, 0x1D456, // 90-97
        0x02B3, 0x1D40, 0,      0,      0x2264, 0x2260, 0x2265, 0x2220,  // 98-9F
    };
    // Fills 0x80-0x9F; the zeros at 0x9A and 0x9B are replaced just below, and 0x97 holds the only
    // code point above 0xFFFF, which takes AppendUtf8's four-byte branch.
    for (std::size_t i = 0; i < std::size(greekAndMath); ++i)
        table[0x80 + i] = {greekAndMath[i], 0};
    table[0x9A] = {U'x', 0x0305};
    table[0x9B] = {U'y', 0x0305};
    // Bytes 0xA1-0xFF first take the Latin-1 code point of the same value; the single entries
    // below must come after this loop to override it, and 0xA0 lies outside the loop.
    for (char32_t c = 0xA1; c <= 0xFF; ++c)
        table[c] = {c, 0};
    table[0xA0] = {0x2026, 0};
    table[0xA8] = {0x221A, 0};
    table[0xAD] = {0x02D7, 0};
    table[0xB4] = {0x207B, 0x00B9};
    table[0xB8] = {0x02E3, 0};
    table[0xBC] = {0x2202, 0};
    table[0xBD] = {0x222B, 0};
    table[0xBE] = {0x221E, 0};
    return table;
}

// Each table is built once on first use as a function-local static and then only read; any
// calcType other than 2, 3, 5, 6, 8 or 9 gets printable ASCII only.
const CharTable& TableFor(uint8_t calcType) {
    static const CharTable ti82 = MakeTi82Table();
    static const CharTable ti85 = MakeTi85Table();
    static const CharTable ti89 = MakeTi89Table();
    static const CharTable ascii = [] {
        CharTable table{};
        FillAscii(table);
        return table;
    }();
    switch (calcType) {
    case 2:
    case 3:
        return ti82;
    case 5:
    case 6:
        return ti85;
    case 8:
    case 9:
        return ti89;
    default:
        return ascii;
    }
}

// Encodes by range; for example, 0x03B8 is below 0x800, so it becomes 0xC0|(0x3B8>>6)=0xCE
// followed by 0x80|(0x3B8&0x3F)=0xB8.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// High nibble first in upper-case hex, so byte 0x2F becomes %2F.
void AppendEscape(std::string& out, uint8_t byte) {
    constexpr char hex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 0x0F]);
}

// A name of the letters A and B followed by a blank and a NUL keeps only A and B on calcType 5,
// but keeps the blank on calcType 2; an all-padding name becomes empty.
std::string_view WithoutPadding(uint8_t calcType, std::string_view name) {
    const bool blankPadded = calcType == 5 || calcType == 6;
    while (!name.empty() && (name.back() == '\0' || (blankPadded && name.back() == ' ')))
        name.remove_suffix(1);
    return name;
}

std::string Convert(uint8_t calcType, std::string_view nameBytes, bool forFileName) {
    const CharTable& table = TableFor(calcType);
    std::string out;
    out.reserve(nameBytes.size() * 2);
    for (char c : WithoutPadding(calcType, nameBytes)) {
        const auto byte = static_cast<uint8_t>(c);
        const Glyph glyph = table[byte];
        // In file-name mode these bytes are escaped even when the table has a glyph for them, such
        // as 0x7F on calcType 8; escaping '%' keeps a literal percent from being read back as an
        // escape.
        const bool unsafe = byte < 0x20 || byte == 0x7F || byte == '/' || byte == '%';
        if (glyph.First == 0 || (forFileName && unsafe)) {
            AppendEscape(out, byte);
            continue;
        }
        AppendUtf8(out, glyph.First);
        if (glyph.Second != 0) AppendUtf8(out, glyph.Second);
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

std::string TiNameToUtf8(uint8_t calcType, std::string_view nameBytes) {
    return Convert(calcType, nameBytes, false);
}

std::string TiNameToFileName(uint8_t calcType, std::string_view nameBytes) {
    return SafeFileName(Convert(calcType, nameBytes, true));
}

std::optional<std::string> TiFileNameToName(uint8_t calcType, std::string_view fileName) {
    const CharTable& table = TableFor(calcType);
    std::string name;
    while (!fileName.empty()) {
        // A '%' followed by two hex digits of either case decodes to its byte; a '%' without them
        // falls through and matches the ASCII glyph for 0x25.
        if (fileName.size() >= 3 && fileName[0] == '%' && HexValue(fileName[1]) >= 0 &&
            HexValue(fileName[2]) >= 0) {
            name.push_back(static_cast<char>(HexValue(fileName[1]) * 16 + HexValue(fileName[2])));
            fileName.remove_prefix(3);
            continue;
        }
        // The longest character that matches wins, so x̄ is not read as 'x' and a stray mark.
        std::size_t bestLength = 0;
        // Only a strictly longer match replaces the best, so among equal lengths the lowest byte
        // wins. On calcType 5, 'x' plus its second code point (three UTF-8 bytes) matches 0x78
        // with length 1 and 0xCB with length 3, and 0xCB is taken.
        int bestByte = -1;
        for (int byte = 0; byte < 256; ++byte) {
            const Glyph glyph = table[byte];
            if (glyph.First == 0) continue;
            std::string text;
            AppendUtf8(text, glyph.First);
            if (glyph.Second != 0) AppendUtf8(text, glyph.Second);
            if (text.size() > bestLength && fileName.starts_with(text)) {
                bestLength = text.size();
                bestByte = byte;
            }
        }
        // With no glyph starting here, the whole name is rejected; for calcType 2 a '[' fails this
        // way, because that byte's entry was replaced.
        if (bestByte < 0) return std::nullopt;
        name.push_back(static_cast<char>(bestByte));
        fileName.remove_prefix(bestLength);
    }
    return name;
}

} // namespace lodestrum::files
