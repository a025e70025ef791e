/*
 * Tests building and reading TI-89/92-family variable files. A single-variable file or a group
 * file is built from Ti89Variable values, then checked byte for byte and read back through
 * ReadTi89Table and Ti89VariableContents. Each value's packet data is four lead bytes, a
 * big-endian 16-bit length and the contents. The header layout checked is: signature at 0, folder
 * at 10, a 40-byte comment at 18, entry count at 58, 16-byte entries from 60, then the file size
 * and A5 5A. Name helpers and the reader's refusal of cut or oversized images are covered too.
 */
#include "FileTestSupport.h"

#include "files/Ti89File.h"

#include <gtest/gtest.h>

namespace lodestrum::files {
namespace {

using test::Bytes;
using ByteVector = std::vector<uint8_t>;

// Builds packet data the way the tests feed it: the lead bytes, then the length of contents as two
// bytes with the high byte first, then the contents. Packet({0x0A, 0x0B, 0x0C, 0x0D}, {0x11,
// 0x22}) gives 0A 0B 0C 0D 00 02 11 22.
ByteVector Packet(ByteVector lead, ByteVector contents) {
    lead.push_back(static_cast<uint8_t>(contents.size() >> 8));
    lead.push_back(static_cast<uint8_t>(contents.size() & 0xFF));
    lead.insert(lead.end(), contents.begin(), contents.end());
    return lead;
}

// Reads a little-endian 32-bit value starting at at. The last byte is widened to uint32_t before
// the shift by 24, so a byte of 0x80 or more is not shifted into the sign bit of a promoted int.
uint32_t Le32(const ByteVector& bytes, std::size_t at) {
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
           (uint32_t(bytes[at + 3]) << 24);
}

TEST(Ti89Build, SingleFileIsLaidOutByteForByte) {
    const Ti89Variable var{"x", 0x00, Packet({0x0A, 0x0B, 0x0C, 0x0D}, {0x11, 0x22})};
    const ByteVector file = BuildTi89SingleFile(8, false, var);

    ByteVector expected = Bytes("**TI89**");
    // Bytes 8 and 9, then the folder main padded with zeros to 8 bytes at offsets 10 to 17; in a
    // single file the 40-byte comment after it stays all zeros.
    expected.insert(expected.end(), {0x01, 0x00, 'm', 'a', 'i', 'n', 0, 0, 0, 0});
    expected.insert(expected.end(), 40, 0x00);
    // Entry count 1 at 58, then the one 16-byte entry at 60: block offset 82, name x padded to 8
    // bytes, type byte, three zero bytes.
    expected.insert(expected.end(),
                    {0x01, 0x00, 82, 0, 0, 0, 'x', 0, 0, 0, 0, 0, 0, 0, 0x00, 0, 0, 0});
    // File size 92 (82 header bytes plus a 10-byte block) little-endian, then the A5 5A marker
    // that closes the header.
    expected.insert(expected.end(), {92, 0, 0, 0, 0xA5, 0x5A});
    // The single-file block zeroes the packet's four lead bytes; the checksum is 0x00 + 0x02 +
    // 0x11 + 0x22 = 0x35, stored low byte first.
    expected.insert(expected.end(), {0, 0, 0, 0, 0x00, 0x02, 0x11, 0x22, 0x35, 0x00});
    EXPECT_EQ(file, expected);
    // The packet already holds lead, length and contents, so the file adds only the 82-byte header
    // and the 2-byte checksum.
    EXPECT_EQ(file.size(), var.PacketData.size() + 84);
}

TEST(Ti89Build, SingleFileKeepsFolderAndFullLengthNames) {
    const Ti89Variable var{"abcdefgh\\ijklmnop", 0x12, Packet({0, 0, 0, 0}, {1, 2, 3})};
    const ByteVector file = BuildTi89SingleFile(9, true, var);
    // Model 9 gives the same signature whether the second argument is true or false.
    EXPECT_EQ(ByteVector(file.begin(), file.begin() + 8), Bytes("**TI92**"));
    // Folder and name each fill exactly 8 bytes with no terminator; byte 18 is the first comment
    // byte, and its zero shows the folder did not spill over.
    EXPECT_EQ(ByteVector(file.begin() + 10, file.begin() + 18), Bytes("abcdefgh"));
    EXPECT_EQ(file[18], 0x00);
    EXPECT_EQ(ByteVector(file.begin() + 64, file.begin() + 72), Bytes("ijklmnop"));
    EXPECT_EQ(file[72], 0x12);

    const auto table = ReadTi89Table(file);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->Folder, "abcdefgh");
    ASSERT_EQ(table->Entries.size(), 1u);
    EXPECT_EQ(table->Entries[0].Name, "ijklmnop");
    EXPECT_EQ(table->Entries[0].Offset, Ti89SingleBlockOffset);
    // Contents are only the bytes after the length field, without the lead bytes or the checksum.
    const auto contents = Ti89VariableContents(file, table->Entries[0].Offset);
    ASSERT_TRUE(contents);
    EXPECT_EQ(ByteVector(contents->begin(), contents->end()), (ByteVector{1, 2, 3}));
}

TEST(Ti89Build, ShortPacketIsPaddedToAnEmptyVariable) {
    // The packet {0x01, 0x02} is shorter than four lead bytes plus a length, so it is written as a
    // block of six bytes with length zero, plus a 2-byte checksum: 82 + 6 + 2 = 90.
    const ByteVector file = BuildTi89SingleFile(8, false, {"x", 0x00, {0x01, 0x02}});
    EXPECT_EQ(file.size(), 82u + 6 + 2);
    // The size field at 76 still matches the padded file, not the short packet.
    EXPECT_EQ(Le32(file, 76), file.size());
    const auto contents = Ti89VariableContents(file, 82);
    ASSERT_TRUE(contents);
    EXPECT_TRUE(contents->empty());
}

TEST(Ti89Build, GroupFileInsertsFolderEntriesAndKeepsLeadingBytes) {
    const std::vector<Ti89Variable> vars = {
        {"a", 0x00, Packet({1, 2, 3, 4}, {0x55})},
        {"b", 0x04, Packet({0, 0, 0, 0}, {0x66, 0x77})},
        {"prog\\c", 0x12, Packet({9, 9, 9, 9}, {})},
    };
    const ByteVector file = BuildTi89GroupFile(8, true, vars);
    EXPECT_EQ(ByteVector(file.begin(), file.begin() + 8), Bytes("**TI92P*"));
    // A group file leaves the folder field at 10 to 17 empty and writes the saved comment instead.
    EXPECT_EQ(ByteVector(file.begin() + 10, file.begin() + 18), ByteVector(8, 0));
    ByteVector comment = Bytes("File saved using Lodestrum");
    comment.resize(40, 0x00);
    EXPECT_EQ(ByteVector(file.begin() + 18, file.begin() + 58), comment);
    // Five entries: the three variables, plus a folder entry for main before a and b (neither
    // names a folder) and one for prog before c.
    EXPECT_EQ(file[58] | (file[59] << 8), 5);

    // 60 bytes before the table, 16 per entry, then 4 bytes of file size and the two marker bytes:
    // 66 + 16 * 5 = 146.
    const std::size_t header = 66 + 16 * 5;
    const struct {
        const char* Name;
        uint8_t TypeId;
        uint32_t Offset;
    } entries[] = {{"main", 0x1F, header},
                   {"a", 0x00, header},
                   {"b", 0x04, header + 9},
                   {"prog", 0x1F, header + 19},
                   {"c", 0x12, header + 19}};
    const auto table = ReadTi89Table(file);
    ASSERT_TRUE(table);
    ASSERT_EQ(table->Entries.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(entries[i].Name);
        EXPECT_EQ(table->Entries[i].Name, entries[i].Name);
        EXPECT_EQ(table->Entries[i].TypeId, entries[i].TypeId);
        EXPECT_EQ(table->Entries[i].Offset, entries[i].Offset);
        // Bytes 13 to 15 of each entry, after the name and type, are zero.
        EXPECT_EQ(ByteVector(file.begin() + 60 + 16 * i + 13, file.begin() + 60 + 16 * i + 16),
                  ByteVector(3, 0));
    }
    EXPECT_EQ(Le32(file, 60 + 16 * 5), file.size());
    EXPECT_EQ(file[64 + 16 * 5], 0xA5);
    EXPECT_EQ(file[65 + 16 * 5], 0x5A);
    // Each block is its packet plus a 2-byte checksum: a is 4 + 2 + 1 + 2 = 9, b is 10 and c, with
    // empty contents, is 8.
    ASSERT_EQ(file.size(), header + 9 + 10 + 8);
    // Block of a: the packet as it came, then 1 + 2 + 3 + 4 + 1 + 0x55.
    EXPECT_EQ(ByteVector(file.begin() + header, file.begin() + header + 9),
              (ByteVector{1, 2, 3, 4, 0, 1, 0x55, 0x60, 0x00}));
    const auto c = Ti89VariableContents(file, entries[4].Offset);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->empty());
}

// A name without a backslash counts as folder main, so only a real change of folder adds an entry.
// In the third case the empty folder of \a is a folder of its own, so b's default main needs a
// second entry; no variables give no entries at all.
TEST(Ti89Build, FolderEntryOnEveryChangeOfFolder) {
    const struct {
        std::vector<std::string> Names;
        std::vector<std::string> Entries;
    } cases[] = {
        {{"main\\a", "b", "main\\c"}, {"main", "a", "b", "c"}},
        {{"main\\a", "prog\\b", "main\\c"}, {"main", "a", "prog", "b", "main", "c"}},
        {{"\\a", "b"}, {"", "a", "main", "b"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<Ti89Variable> vars;
        for (const std::string& name : c.Names)
            vars.push_back({name, 0x00, Packet({0, 0, 0, 0}, {1})});
        const auto table = ReadTi89Table(BuildTi89GroupFile(8, false, vars));
        ASSERT_TRUE(table);
        std::vector<std::string> names;
        for (const Ti89Entry& entry : table->Entries)
            names.push_back(entry.Name);
        EXPECT_EQ(names, c.Entries);
    }
}

// Model 8 has two signatures chosen by the flag; model 9 has one.
TEST(Ti89Names, SignaturesBothWays) {
    EXPECT_EQ(Ti89Signature(8, false), "**TI89**");
    EXPECT_EQ(Ti89Signature(8, true), "**TI92P*");
    EXPECT_EQ(Ti89Signature(9, false), "**TI92**");
    EXPECT_EQ(Ti89Signature(9, true), "**TI92**");

    const struct {
        const char* Signature;
        std::optional<uint8_t> CalcType;
    } cases[] = {{"**TI89**", 8},
                 {"**TI92P*", 8},
                 {"**TI92**", 9},
                 {"**TI83P*", 8},
                 {"**TI83**", std::nullopt},
                 {"**TIFL**", std::nullopt},
                 {"**TI89", std::nullopt},
                 {"", std::nullopt}};
    // Reading maps **TI89**, **TI92P* and **TI83P* to 8 and **TI92** to 9. Other signatures, a
    // signature cut short and empty input give nullopt.
    for (const auto& c : cases)
        EXPECT_EQ(Ti89CalcTypeFromSignature(Bytes(c.Signature)), c.CalcType) << c.Signature;
}

// Splits at the first backslash only, so a\b\c keeps b\c as the name. No backslash means folder
// main, an empty folder before the backslash stays empty, and both parts are cut to 8 characters.
TEST(Ti89Names, SplitFolderAndName) {
    const struct {
        const char* Full;
        const char* Folder;
        const char* Name;
    } cases[] = {{"prog\\abc", "prog", "abc"},
                 {"abc", "main", "abc"},
                 {"\\x", "", "x"},
                 {"a\\b\\c", "a", "b\\c"},
                 {"", "main", ""},
                 {"x\\", "x", ""},
                 {"longfolder9\\longname99", "longfold", "longname"},
                 {"abcdefghij", "main", "abcdefgh"}};
    for (const auto& c : cases) {
        const auto [folder, name] = SplitTi89Name(c.Full);
        EXPECT_EQ(folder, c.Folder) << c.Full;
        EXPECT_EQ(name, c.Name) << c.Full;
    }
}

TEST(Ti89Names, ReceivedNames) {
    // Extension letter by position for type ids 0 to 0x25; 0x1D is skipped because that type
    // always gives the name Backup.
    const char letters[] = "EEEELLMMKKDTSGFIIIPFMTTTTTTTT_BBBZPPPP";
    for (uint8_t type = 0; type <= 0x25; ++type) {
        if (type == 0x1D) continue;
        EXPECT_EQ(Ti89ReceivedName(8, "x", type), std::string("x.89") + letters[type]) << int(type);
        EXPECT_EQ(Ti89ReceivedName(9, "x", type), std::string("x.92") + letters[type]) << int(type);
    }
    // The folder is dropped, types past the table get _, names are cut to 8 bytes, / and control
    // bytes become %HH, a name of .. gets a leading _, calculator bytes become UTF-8 characters,
    // and models other than 8 and 9 give an empty result.
    const struct {
        uint8_t CalcType;
        const char* Name;
        uint8_t TypeId;
        const char* Result;
    } cases[] = {
        {8, "prog\\abc", 0x12, "abc.89P"},
        {9, "abc", 0x1D, "Backup.92B"},
        {8, "abc", 0x1D, "Backup.89B"},
        {8, "abc", 0x26, "abc.89_"},
        {9, "abc", 0xFF, "abc.92_"},
        {8, "abcdefghij", 0x12, "abcdefgh.89P"},
        {8, "a/b", 0x12, "a%2Fb.89P"},
        {8, "f\\..", 0x00, "_...89E"},
        {8, "p\x91", 0x12, "p\u03C6.89P"},
        {9, "\x83\x83", 0x12, "\u03B3\u03B3.92P"},
        {8, "a\x01\x19", 0x12, "a%01%19.89P"},
        {8, "a\\b\\c", 0x00, "b\\c.89E"},
        {3, "abc", 0x12, ""},
        {10, "abc", 0x12, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ti89ReceivedName(c.CalcType, c.Name, c.TypeId), c.Result) << c.Name;
}

TEST(Ti89Read, RefusesTablesAndBlocksPastTheImage) {
    // One variable with no folder gives two entries, main and a, so the table ends at 60 + 32.
    ByteVector file = BuildTi89GroupFile(8, false, {{"a", 0, Packet({0, 0, 0, 0}, {1, 2})}});
    EXPECT_TRUE(ReadTi89Table(file));
    // 59 bytes cannot hold the 2-byte entry count at 58.
    EXPECT_FALSE(ReadTi89Table(ByteVector(file.begin(), file.begin() + 59)));
    // Exactly the table, nothing after it: still a table.
    EXPECT_TRUE(ReadTi89Table(ByteVector(file.begin(), file.begin() + 60 + 32)));
    EXPECT_FALSE(ReadTi89Table(ByteVector(file.begin(), file.begin() + 60 + 31)));
    ByteVector tooMany = file;
    // A count of 65535 needs far more entry bytes than the image has.
    tooMany[58] = 0xFF;
    tooMany[59] = 0xFF;
    EXPECT_FALSE(ReadTi89Table(tooMany));

    // The block of a follows the 66-byte header plus two 16-byte entries.
    const uint32_t block = 66 + 32;
    EXPECT_TRUE(Ti89VariableContents(file, block));
    // The block needs 4 lead bytes, 2 length bytes and 2 content bytes, 8 in all; the checksum
    // after them is not required, and at 5 bytes the length field itself is cut.
    EXPECT_FALSE(Ti89VariableContents(ByteVector(file.begin(), file.begin() + block + 7), block));
    EXPECT_TRUE(Ti89VariableContents(ByteVector(file.begin(), file.begin() + block + 8), block));
    EXPECT_FALSE(Ti89VariableContents(ByteVector(file.begin(), file.begin() + block + 5), block));
    EXPECT_FALSE(Ti89VariableContents(file, static_cast<uint32_t>(file.size())));
    // An offset at the end of the image or at the top of the 32-bit range is refused rather than
    // wrapping.
    EXPECT_FALSE(Ti89VariableContents(file, 0xFFFFFFFF));
    ByteVector bigSize = file;
    // Byte 4 of the block is the high byte of the big-endian length, so the length becomes 0xFF02,
    // past the image.
    bigSize[block + 4] = 0xFF;
    EXPECT_FALSE(Ti89VariableContents(bigSize, block));
}

} // namespace
} // namespace lodestrum::files
