/*
 * Reads and writes the TI-82/83/85/86 file layout and builds automatic names for received
 * variables. ReadTi8xFile walks the data section with Ti8xEntryTypeId, Ti8xPartCount and
 * ParseTi8xEntry, checking every length against the image before it copies headers and parts into
 * Ti8xVariable values. BuildTi8xFile works the other way, writing each header and part as a 16-bit
 * length followed by its bytes. No part count is stored in the file, so reader and writer agree
 * through the type ID: a model's backup type has several parts and every other type has one.
 * Naming follows the TI-82/83 rules (a NUL-terminated name or an index byte) or the TI-85/86 rules
 * (a length-prefixed name and a letter table).
 */
#include "files/Ti8xFile.h"

#include "files/ByteOrder.h"
#include "files/ReceivedName.h"
#include "files/TiCharset.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace lodestrum::files {

namespace {

// VarHeader byte 2 is the type ID, and the name starts at byte 3: 8 NUL-padded bytes on the
// TI-82/83, or a length byte followed by the name on the TI-85/86.
constexpr std::size_t VarHeaderTypeOffset = 2;
constexpr std::size_t VarHeaderNameOffset = 3;
constexpr std::size_t Ti82NameSize = 8;
constexpr uint8_t Ti85LastLetteredType = 0x1D;

// Gives a digit only for calcType 0 to 9; for example, 3 gives '3'.
char ModelDigit(uint8_t calcType) {
    return static_cast<char>('0' + calcType);
}

// For example, calcType 6 with 'B' gives ".86B".
std::string ModelSuffix(uint8_t calcType, char letter) {
    return std::string{'.', '8', ModelDigit(calcType), letter};
}

std::string Unknown(uint8_t calcType) {
    return "UNKNOWN" + ModelSuffix(calcType, '_');
}

// Stops at the first NUL, after 8 bytes or at the end of the header, whichever comes first, so a
// short header gives a short or empty name.
std::string Ti82Name(std::span<const uint8_t> varHeader) {
    std::string name;
    for (std::size_t i = VarHeaderNameOffset;
         i < varHeader.size() && i < VarHeaderNameOffset + Ti82NameSize && varHeader[i] != 0; ++i)
        name.push_back(static_cast<char>(varHeader[i]));
    return name;
}

// The length byte is honoured only up to the end of the header: a header {x, x, type, 5, 'A', 'B'}
// claims 5 bytes but yields "AB".
std::string Ti85Name(std::span<const uint8_t> varHeader) {
    if (varHeader.size() <= VarHeaderNameOffset) return {};
    const std::size_t length = varHeader[VarHeaderNameOffset];
    const std::size_t first = VarHeaderNameOffset + 1;
    const std::size_t end = std::min(varHeader.size(), first + length);
    std::string name;
    for (std::size_t i = first; i < end; ++i)
        name.push_back(static_cast<char>(varHeader[i]));
    return name;
}

// Type ID letters of the TI-85 and TI-86, index = type ID.
constexpr char Ti85Letters[] = "NCVVLLMMKK"
                               "ERSDDDDIPR"
                               "_RRRRRRR_B";
// Keeps one letter for each type ID from 0x00 to 0x1D, which Ti85ReceivedName relies on when it
// indexes with typeId up to Ti85LastLetteredType.
static_assert(sizeof(Ti85Letters) - 1 == Ti85LastLetteredType + 1);

// The caller guarantees the header holds byte 2. The list, picture and graph-database types need
// byte 4, written in decimal: on a TI-83, type 0x01 with byte 4 equal to 3 gives "L3.83L". Without
// byte 4 they fall back to the unknown name, while 0x05 and 0x06 use the stored name instead.
std::string Ti82ReceivedName(uint8_t calcType, std::span<const uint8_t> varHeader) {
    const uint8_t typeId = varHeader[VarHeaderTypeOffset];
    if (IsTi8xBackup(calcType, typeId)) return "Backup" + ModelSuffix(calcType, 'B');
    const bool hasIndex = varHeader.size() > 4;
    const std::string index = hasIndex ? std::to_string(varHeader[4]) : std::string{};
    switch (typeId) {
    case 0x01:
        return hasIndex ? "L" + index + ModelSuffix(calcType, 'L') : Unknown(calcType);
    case 0x05:
    case 0x06:
        return TiNameToFileName(calcType, Ti82Name(varHeader)) + ModelSuffix(calcType, 'P');
    case 0x07:
        return hasIndex ? "PIC" + index + ModelSuffix(calcType, 'I') : Unknown(calcType);
    case 0x08:
        return hasIndex ? "GDB" + index + ModelSuffix(calcType, 'G') : Unknown(calcType);
    default:
        return Unknown(calcType);
    }
}

// The backup test runs first, so on these models 0x1D never reaches the table; type IDs above 0x1D
// get '_'.
std::string Ti85ReceivedName(uint8_t calcType, std::span<const uint8_t> varHeader) {
    const uint8_t typeId = varHeader[VarHeaderTypeOffset];
    if (IsTi8xBackup(calcType, typeId)) return "Backup" + ModelSuffix(calcType, 'B');
    const char letter = typeId <= Ti85LastLetteredType ? Ti85Letters[typeId] : '_';
    return TiNameToFileName(calcType, Ti85Name(varHeader)) + ModelSuffix(calcType, letter);
}

} // namespace

bool IsTi8xModel(uint8_t calcType) {
    return calcType == 2 || calcType == 3 || calcType == 5 || calcType == 6;
}

uint8_t BackupTypeId(uint8_t calcType) {
    switch (calcType) {
    case 2:
        return 0x0F;
    case 3:
        return 0x13;
    case 5:
    case 6:
        return 0x1D;
    default:
        return NoBackupType;
    }
}

// Checking NoBackupType first keeps a type ID of 0xFF from counting as a backup on a model that
// has none.
bool IsTi8xBackup(uint8_t calcType, uint8_t typeId) {
    const uint8_t backup = BackupTypeId(calcType);
    return backup != NoBackupType && typeId == backup;
}

// For example, a TI-86 backup gives 4 with ti86FourParts and 3 without, while a TI-85 backup
// always gives 3.
unsigned Ti8xPartCount(uint8_t calcType, std::optional<uint8_t> typeId, bool ti86FourParts) {
    if (!typeId || !IsTi8xBackup(calcType, *typeId)) return 1;
    return calcType == 6 && ti86FourParts ? 4 : 3;
}

std::optional<Ti8xEntry> ParseTi8xEntry(std::span<const uint8_t> image, std::size_t start,
                                        unsigned partCount) {
    // Each check comes before the read it guards: the 2 header-length bytes, then the L header
    // bytes, then for each part its 2 length bytes and m data bytes.
    if (!FitsInside(image.size(), start, 2)) return std::nullopt;
    Ti8xEntry entry{};
    entry.Start = start;
    entry.HeaderLength = ReadLe16(image, start);
    entry.HeaderOffset = start + 2;
    if (!FitsInside(image.size(), entry.HeaderOffset, entry.HeaderLength)) return std::nullopt;
    // A header of 2 bytes or fewer has no byte 2, so the entry gets Ti8xNoTypeId instead.
    entry.TypeId = entry.HeaderLength > VarHeaderTypeOffset
                       ? image[entry.HeaderOffset + VarHeaderTypeOffset]
                       : Ti8xNoTypeId;
    // The header check above keeps position at or below image.size(), so the subtraction in the
    // reserve below cannot wrap.
    std::size_t position = entry.HeaderOffset + entry.HeaderLength;
    // Every part needs its 2 length bytes, so a silly count cannot reserve more than the image.
    entry.Parts.reserve(std::min<std::size_t>(partCount, (image.size() - position) / 2));
    for (unsigned i = 0; i < partCount; ++i) {
        if (!FitsInside(image.size(), position, 2)) return std::nullopt;
        const Ti8xPart part{position, ReadLe16(image, position), position + 2};
        if (!FitsInside(image.size(), part.DataOffset, part.Length)) return std::nullopt;
        entry.Parts.push_back(part);
        position = part.DataOffset + part.Length;
    }
    // For example, a 13-byte header and one 9-byte part starting at 55 give Next = 55 + 2 + 13 + 2
    // + 9 = 81.
    entry.Next = position;
    return entry;
}

// Needs 5 bytes: the 2-byte header length and the first 3 header bytes. The length test also
// matters: when L is below 3, byte start + 4 belongs to the first part and must not be taken as a
// type ID.
std::optional<uint8_t> Ti8xEntryTypeId(std::span<const uint8_t> image, std::size_t start) {
    if (!FitsInside(image.size(), start, 5) || ReadLe16(image, start) <= VarHeaderTypeOffset)
        return std::nullopt;
    return image[start + 2 + VarHeaderTypeOffset];
}

std::string Ti8xVariableName(uint8_t calcType, std::span<const uint8_t> varHeader) {
    if (calcType == 2 || calcType == 3) return Ti82Name(varHeader);
    if (calcType == 5 || calcType == 6) return Ti85Name(varHeader);
    return {};
}

std::string_view Ti8xCommentText(Ti8xComment comment) {
    return comment == Ti8xComment::Saved ? "File saved using Lodestrum"
                                         : "File transferd using Lodestrum";
}

std::vector<uint8_t> BuildTi8xFile(uint8_t calcType, Ti8xComment comment,
                                   const std::vector<Ti8xVariable>& vars) {
    // A code of 8 or above has no single TI-8x model digit; the TI-89 family is written by the
    // Ti89File builders.
    if (calcType >= 8) throw std::invalid_argument("BuildTi8xFile: not a TI-82/83/85/86 model");

    // Starts as 55 zero bytes, which leaves byte 10 at zero and the length field at 53 to be
    // filled in once the data section is known.
    std::vector<uint8_t> file(Ti8xDataOffset, 0x00);
    const char signature[] = {'*', '*', 'T', 'I', '8', ModelDigit(calcType), '*', '*'};
    std::copy(std::begin(signature), std::end(signature), file.begin());
    file[8] = 0x1A;
    file[9] = calcType == 5 ? 0x0C : 0x0A;
    const std::string_view text = Ti8xCommentText(comment);
    const auto comment0 = file.begin() + Ti8xCommentOffset;
    // The comment field is spaces with the text and one NUL at its front; both texts (30 and 26
    // characters) leave room for the NUL inside the 42 bytes.
    std::fill(comment0, comment0 + Ti8xCommentSize, ' ');
    std::copy(text.begin(), text.end(), comment0);
    comment0[static_cast<std::ptrdiff_t>(text.size())] = 0x00;

    // The reader cannot learn a part count from the file, only from the type ID, so a caller must
    // supply as many parts as Ti8xPartCount expects for that header.
    auto appendField = [&file](const std::vector<uint8_t>& bytes) {
        if (bytes.size() > 0xFFFF)
            throw std::length_error("BuildTi8xFile: field longer than 65535 bytes");
        AppendLe16(file, static_cast<uint16_t>(bytes.size()));
        file.insert(file.end(), bytes.begin(), bytes.end());
    };
    for (const Ti8xVariable& var : vars) {
        appendField(var.Header);
        for (const std::vector<uint8_t>& part : var.Parts)
            appendField(part);
    }

    // The span is taken only after the last append, because an insert can move the vector's
    // storage; the checksum is computed as an argument before AppendLe16 grows the file. For
    // example, the 26-byte entry above gives length 26 at offset 53 and an 83-byte file.
    const std::span<const uint8_t> data = std::span(file).subspan(Ti8xDataOffset);
    // A 70000-byte data section, for example, stores 70000 & 0xFFFF = 4464.
    StoreLe16(file, Ti8xLengthOffset, static_cast<uint16_t>(data.size() & 0xFFFF));
    AppendLe16(file, ByteSum16(data));
    return file;
}

std::optional<Ti8xFile> ReadTi8xFile(std::span<const uint8_t> image, bool ti86FourParts) {
    if (image.size() < Ti8xEmptyFileSize || image[0] != '*' || image[1] != '*' || image[2] != 'T' ||
        image[3] != 'I' || image[4] != '8')
        return std::nullopt;
    // A byte below '0' wraps to a large value, which IsTi8xModel rejects like any other code
    // outside the family.
    const auto calcType = static_cast<uint8_t>(image[5] - '0');
    if (!IsTi8xModel(calcType)) return std::nullopt;

    Ti8xFile file{calcType, {}};
    // The last 2 bytes are the checksum, and parsing inside this span keeps every entry out of
    // them.
    const std::span<const uint8_t> data = image.first(image.size() - 2);
    unsigned partCount = 1;
    // An image of exactly 57 bytes skips the loop and yields a file with no variables.
    for (std::size_t position = Ti8xDataOffset; position < data.size();) {
        // The part count is re-derived only while it is still 1; once a backup entry sets it to 3
        // or 4, every later entry is read with that count.
        if (partCount == 1)
            partCount = Ti8xPartCount(calcType, Ti8xEntryTypeId(data, position), ti86FourParts);
        const std::optional<Ti8xEntry> entry = ParseTi8xEntry(data, position, partCount);
        // An entry that runs past the data section rejects the whole file; no partial list is
        // returned.
        if (!entry) return std::nullopt;
        Ti8xVariable var;
        const auto header = data.subspan(entry->HeaderOffset, entry->HeaderLength);
        var.Header.assign(header.begin(), header.end());
        for (const Ti8xPart& part : entry->Parts) {
            const auto bytes = data.subspan(part.DataOffset, part.Length);
            var.Parts.emplace_back(bytes.begin(), bytes.end());
        }
        file.Variables.push_back(std::move(var));
        // Next is at least 2 bytes past position, so each pass moves forward and the loop ends.
        position = entry->Next;
    }
    return file;
}

std::string Ti8xReceivedName(uint8_t calcType, std::span<const uint8_t> varHeader) {
    // Models outside the family have no naming rule; a header without byte 2 has no type ID and
    // gets the unknown name, for example "UNKNOWN.85_".
    if (!IsTi8xModel(calcType)) return {};
    if (varHeader.size() <= VarHeaderTypeOffset) return Unknown(calcType);
    // Models 2 and 3 use the TI-82 rules and 5 and 6 the TI-85 rules; SafeFileName applies to the
    // whole result, backup names included.
    const std::string name = calcType <= 3 ? Ti82ReceivedName(calcType, varHeader)
                                           : Ti85ReceivedName(calcType, varHeader);
    return SafeFileName(name);
}

// Only the component after the last '/' is checked. ".." is rejected by name because its last dot
// is at position 1 and would otherwise count as an extension.
bool HasExtension(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "..") return false;
    const std::size_t dot = last.rfind('.');
    return dot != std::string_view::npos && dot > 0;
}

// A name that already has any extension, even another model's, is returned unchanged: "pack.83g"
// stays as it is for calcType 6.
std::string WithGroupExtension(std::string name, uint8_t calcType) {
    if (HasExtension(name)) return name;
    if (calcType < 8) return name + ModelSuffix(calcType, 'G');
    return name + (calcType == 8 ? ".89G" : ".92G");
}

} // namespace lodestrum::files
