/*
 * Tests converting calculator variable names between each model family's byte codes, UTF-8 for
 * display and file names. A table of names per family gives the expected shown text and file name.
 * Further checks require every result to be well-formed UTF-8 without /, every byte of every
 * family to come back from its file name, distinct unknown bytes to stay distinct, and text no
 * name produces to be rejected.
 */
#include "files/TiCharset.h"

#include <gtest/gtest.h>

#include <string>

namespace lodestrum::files {
namespace {

using namespace std::string_literals;

// Checks only the shape of UTF-8. The top bits of the lead byte give a length of 1 to 4; the
// sequence must fit in the string and each following byte must match 10xxxxxx. A stray
// continuation byte, or a lead of 0xF8 and above, gives length 0 and fails.
bool IsValidUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80         ? 1
                                   : (lead >> 5) == 6  ? 2
                                   : (lead >> 4) == 14 ? 3
                                   : (lead >> 3) == 30 ? 4
                                                       : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

// One name as raw bytes, with the expected TiNameToUtf8 and TiNameToFileName results for that
// model.
struct NameCase {
    uint8_t CalcType;
    std::string Bytes;
    std::string Shown;
    std::string FileName;
};

// Names per family as they come over the link, with what the user sees and the file name.
const NameCase Cases[] = {
    // TI-82/83: ASCII but 5B, which is theta.
    {3, "PRGM1", "PRGM1", "PRGM1"},
    {3,
     "\x5B"
     "ABC",
     "θABC", "θABC"},
    {2, "A\x5B", "Aθ", "Aθ"},
    {3, "ABC\0\0\0\0\0"s, "ABC", "ABC"},
    {3, "(HIDE", "(HIDE", "(HIDE"},
    {3, "\xA8X", "%A8X", "%A8X"},
    {3, "A/B", "A/B", "A%2FB"},
    {3, "5%", "5%", "5%25"},
    // TI-85/86: 5B stays '[', accents, Greek, subscripts, statistics names; blank padding.
    {6, "[A]", "[A]", "[A]"},
    {6, "\xC1", "θ", "θ"},
    {6, "\xC6x\x12", "Σx²", "Σx%12"},
    {5, "\xC7y", "σy", "σy"},
    {6, "\xCB", "x\u0305", "x\u0305"},
    {6, "\xCC", "y\u0305", "y\u0305"},
    {6, "CAF\x96", "CAFé", "CAFé"},
    {6, "X\x80\x89", "X₀₉", "X₀₉"},
    {6, "AB   ", "AB", "AB"},
    {6, "\xB6\xFF", "%B6%FF", "%B6%FF"},
    // TI-89/92 Plus/92: Greek and math in 80-9F, Latin-1 with deviations above.
    {8, "p\x91", "pφ", "pφ"},
    {8, "\x83\x83", "γγ", "γγ"},
    {9, "\x88\x8C", "θπ", "θπ"},
    {8, "\x9A\x9B", "x\u0305y\u0305", "x\u0305y\u0305"},
    {8, "a\xB4", "a⁻¹", "a⁻¹"},
    {8, "\xE9t\xE9", "été", "été"},
    {8, "\xA0\xA8\xBE", "…√∞", "…√∞"},
    {8, "\x97\x95", "𝑖ᴇ", "𝑖ᴇ"},
    {8, "\x16x", "→x", "%16x"},
    {8, "\x11\x19", "◀%19", "%11%19"},
    {8, "\x0Fok", "✓ok", "%0Fok"},
    {8, "\x01\x0E", "%01%0E", "%01%0E"},
    {8, "\x7F", "◆", "%7F"},
    {8, "a\\b", "a\\b", "a\\b"},
    // Names that would leave or hide in the folder.
    {8, "..", "..", "_.."},
    {8, "", "", "_"},
    // A model outside the families: ASCII only.
    {0, "A\xC1", "A%C1", "A%C1"},
};

TEST(TiCharset, NamesPerFamilyShownAndAsFileNames) {
    for (const NameCase& c : Cases) {
        SCOPED_TRACE("model " + std::to_string(c.CalcType) + " name " + c.Shown);
        // The shown text may keep / and symbols for control bytes; the file name escapes these and
        // % as %HH, and adds a leading _ to .. and to an empty name.
        const std::string shown = TiNameToUtf8(c.CalcType, c.Bytes);
        const std::string fileName = TiNameToFileName(c.CalcType, c.Bytes);
        EXPECT_EQ(shown, c.Shown);
        EXPECT_EQ(fileName, c.FileName);
        EXPECT_TRUE(IsValidUtf8(shown));
        EXPECT_TRUE(IsValidUtf8(fileName));
        EXPECT_EQ(fileName.find('/'), std::string::npos);
    }
}

// Bytes 1 to 255 for each model, including model 0 outside the families, must come back exactly
// from their file names.
TEST(TiCharset, EveryByteOfEveryFamilyComesBackFromTheFileName) {
    for (const uint8_t calcType : {0, 2, 3, 5, 6, 8, 9}) {
        for (int byte = 1; byte < 256; ++byte) {
            // Between two letters, so no padding is stripped and no name is "." or "..".
            const std::string name = "A"s + static_cast<char>(byte) + "B";
            const std::string fileName = TiNameToFileName(calcType, name);
            ASSERT_TRUE(IsValidUtf8(fileName)) << int(calcType) << " byte " << byte;
            EXPECT_EQ(TiFileNameToName(calcType, fileName), name)
                << int(calcType) << " byte " << byte << " as " << fileName;
        }
    }
}

TEST(TiCharset, NamesThatDifferOnlyInUnknownBytesStayApart) {
    // Bytes with no character keep their own hex value, so 80 and 81 give different file names.
    EXPECT_NE(TiNameToFileName(3, "A\x80"), TiNameToFileName(3, "A\x81"));
    EXPECT_NE(TiNameToFileName(8, "\x19"), TiNameToFileName(8, "\x11"));
    // The shown text keeps 1A and 12 apart as well, not only the file name.
    EXPECT_NE(TiNameToUtf8(8, "\x1A"), TiNameToUtf8(8, "\x12"));
}

TEST(TiCharset, TextNoNameProducesIsRejected) {
    // ä is not a character of the model 3 set, and a lone 0xFF is not UTF-8, so neither maps back
    // to a name.
    EXPECT_EQ(TiFileNameToName(3, "ä"), std::nullopt);
    EXPECT_EQ(TiFileNameToName(8, "\xFF"), std::nullopt);
    // x followed by a combining overline maps back to the single byte 0xCB on model 6.
    EXPECT_EQ(TiFileNameToName(6, "x\xCC\x85"), "\xCB");
    // A % without two hex digits after it is kept as literal text.
    EXPECT_EQ(TiFileNameToName(8, "%4"), "%4");
}

} // namespace
} // namespace lodestrum::files
