/*
 * Talks to the calculator directly for three tasks: listing its variables, fetching them by
 * request, and sending variables with a request-to-send. Next reads every packet and rejects one
 * from the other model family or with a bad checksum. Each exchange pairs every packet with an
 * ACK. A false return means the job was stopped; any other failure is thrown as a LinkError.
 * SilentTask::Run catches LinkError and bad_alloc, stores the message in Error and sets the Error
 * outcome. Get and Send use ListVariables first so names, types and folders come from the
 * calculator.
 */
#include "transfers/SilentLink.h"

#include "files/Ti89File.h"
#include "files/Ti8xFile.h"
#include "files/TiCharset.h"
#include "protocol/PacketIo.h"
#include "protocol/Packets.h"
#include "transfers/Messages.h"
#include "transfers/ReceivedFile.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <new>

namespace lodestrum::transfers {

using engine::JobOutcome;
using engine::TTransThread;
using protocol::InPacket;

namespace {

constexpr uint8_t Ti83ListingType = 0x19;
constexpr uint8_t Ti86ListingType = 0x15;
constexpr uint8_t Ti86AnyType = 0x1E;
constexpr uint8_t Ti89ListingType = 0x1A;
constexpr uint8_t Ti89AllFolders = 0x1F;
constexpr uint8_t Ti89OneFolder = 0x1B;
constexpr uint8_t Ti92ListingType = 0x19;
constexpr std::size_t Ti89EntrySize = 14;
// No calculator holds more: a peer that keeps sending entries is not one.
constexpr std::size_t MaxEntries = 65535;

bool Is68k(uint8_t calcType) {
    return calcType >= 8;
}

std::string Hex(uint8_t b) {
    char text[8];
    // Formats the byte as two uppercase hex digits, for error messages.
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

// Little-endian value of up to n bytes, stopping at the span's end. {0x34, 0x12} at 0 with n = 4
// gives 0x1234.
uint32_t Le(std::span<const uint8_t> d, std::size_t at, std::size_t n) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < n && at + i < d.size(); ++i)
        v |= static_cast<uint32_t>(d[at + i]) << (8 * i);
    return v;
}

// The name bytes up to the first NUL (some calculators leave junk after it).
std::string UpToNul(std::span<const uint8_t> bytes) {
    const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
    return std::string(bytes.begin(), end);
}

// Strips trailing spaces and NULs. "ABC  " gives "ABC".
std::string Trimmed86(std::string name) {
    while (!name.empty() && (name.back() == ' ' || name.back() == '\0'))
        name.pop_back();
    return name;
}

// The model a calculator's own machine ID names; nullptr for any other ID.
const char* ModelOfMachineId(uint8_t id) {
    switch (id) {
    case 0x73: return "TI-83 Plus";
    case 0x82: return "TI-82";
    case 0x83: return "TI-83";
    case 0x85: return "TI-85";
    case 0x86: return "TI-86";
    case 0x88: return "TI-92 Plus";
    case 0x89: return "TI-92";
    case 0x98: return "TI-89";
    default: return nullptr;
    }
}

// A calculator of the other family does not understand the request and
// would leave the job waiting for an answer that never comes (the virtual
// cable has no time-out), so its first packet ends the job with the fix.
void CheckFamily(TTransThread& job, const InPacket& p) {
    const char* answered = ModelOfMachineId(p.MachineId);
    const uint8_t calcType = job.CalcType.load();
    // IDs from 0x88 up count as the TI-89/92 family. An unknown ID, or one of the chosen family,
    // passes.
    if (!answered || (p.MachineId >= 0x88) == Is68k(calcType)) return;
    throw LinkError(std::string("The calculator answered as a ") + answered + ", not as the " +
                    ModelName(calcType) + " chosen: choose its model first.");
}

// The next packet, whole and with a sound checksum; false once stopped.
bool Next(TTransThread& job, InPacket& p) {
    if (!protocol::ReceivePacket(job, p)) return false;
    // The family is checked before the checksum, so a wrong model is reported even when its packet
    // is damaged.
    CheckFamily(job, p);
    if (!p.ChecksumOk)
        throw LinkError(
            "The calculator's answer was damaged (wrong checksum); nothing of it was kept.");
    return true;
}

[[noreturn]] void Unexpected(const InPacket& p, const char* when) {
    if (p.Command == protocol::CmdSkip) {
        // With no data, no code is shown. A 5-byte SKIP gives byte 2 as the code, and any other
        // size gives byte 0.
        const int code = p.Data.empty()                             ? -1
                         : p.Data.size() >= 3 && p.Data.size() == 5 ? p.Data[2]
                                                                    : p.Data[0];
        throw LinkError(std::string("The calculator refused ") + when +
                        (code >= 0 ? " (code " + Hex(static_cast<uint8_t>(code)) + ")." : "."));
    }
    if (p.Command == protocol::CmdEot)
        throw LinkError(std::string("The calculator ended the exchange ") + when + " early.");
    throw LinkError(std::string("The calculator answered ") + when +
                    " with an unexpected packet (command " + Hex(p.Command) + ").");
}

bool ExpectAck(TTransThread& job, const char* when) {
    InPacket p;
    if (!Next(job, p)) return false;
    if (p.Command != protocol::CmdAck) {
        // A SKIP is acknowledged before the error is thrown, so the calculator is not left waiting
        // for an ACK.
        if (p.Command == protocol::CmdSkip) protocol::SendAck(job);
        Unexpected(p, when);
    }
    return true;
}

void SendCts(TTransThread& job) {
    protocol::SendShort(job, protocol::CmdCts);
    job.Pause(25);
}

// One TI-83/86 listing line (a VAR header) into a variable.
CalcVariable ParseZ80Entry(uint8_t calcType, std::span<const uint8_t> h) {
    if (h.size() < 3) throw LinkError("The calculator's listing is damaged: a line is too short.");
    CalcVariable v;
    v.Size = Le(h, 0, 2);
    v.TypeId = h[2];
    // Models 3 and below have a fixed 8-byte name at offset 3, ended by a NUL, and an archive flag
    // in the top bit of byte 12.
    if (calcType <= 3) {
        v.Name = UpToNul(h.subspan(3, std::min<std::size_t>(8, h.size() - 3)));
        v.Archived = h.size() >= 13 && (h[12] & 0x80) != 0;
    } else {
        if (h.size() < 4)
            throw LinkError("The calculator's listing is damaged: a line is too short.");
        // Later models have a length byte at 3 and the name after it. With h[3] = 3, bytes 4 to 6
        // are taken and trailing spaces trimmed.
        const std::size_t n = h[3];
        if (n > h.size() - 4)
            throw LinkError("The calculator's listing is damaged: a name runs past its packet.");
        v.Name =
            Trimmed86(std::string(h.begin() + 4, h.begin() + 4 + static_cast<std::ptrdiff_t>(n)));
    }
    return v;
}

bool ListZ80(TTransThread& job, CalcListing& listing) {
    const uint8_t calcType = job.CalcType.load();
    protocol::SendPacket(job, protocol::CmdReq, ListingRequest(calcType));
    if (!ExpectAck(job, "the listing")) return false;
    InPacket p;
    if (!Next(job, p)) return false;
    if (p.Command != protocol::CmdData) {
        if (p.Command == protocol::CmdSkip) protocol::SendAck(job);
        Unexpected(p, "the listing");
    }
    // The TI-86 gives three bytes: the high byte first, then two little-endian. {0x01, 0x00, 0x80}
    // gives 0x018000 = 98304. Other models give two little-endian bytes.
    if (calcType == 6 && p.Data.size() >= 3)
        listing.FreeMemory = (static_cast<uint32_t>(p.Data[0]) << 16) | Le(p.Data, 1, 2);
    else if (p.Data.size() >= 2)
        listing.FreeMemory = Le(p.Data, 0, 2);
    protocol::SendAck(job);
    // Each VAR line is acknowledged. An EOT ends the listing and is acknowledged too.
    for (;;) {
        if (!Next(job, p)) return false;
        if (p.Command == protocol::CmdEot) {
            protocol::SendAck(job);
            return true;
        }
        if (p.Command != protocol::CmdVar) {
            if (p.Command == protocol::CmdSkip) protocol::SendAck(job);
            Unexpected(p, "the listing");
        }
        if (listing.Variables.size() >= MaxEntries)
            throw LinkError("The calculator's listing does not end.");
        listing.Variables.push_back(ParseZ80Entry(calcType, p.Data));
        protocol::SendAck(job);
    }
}

struct Ti89Entry {
    std::string Name;
    uint8_t TypeId;
    uint8_t Attribute;
    uint32_t Size;
};

// One directory exchange of a TI-89/92: REQ, the info VAR, then DATA rounds
// (CTS ... DATA) as long as the calculator says CONT.
bool Ti89Directory(TTransThread& job, std::span<const uint8_t> request,
                   std::vector<Ti89Entry>& out) {
    protocol::SendPacket(job, protocol::CmdReq, request);
    if (!ExpectAck(job, "the listing")) return false;
    InPacket p;
    if (!Next(job, p)) return false;
    if (p.Command != protocol::CmdVar) {
        if (p.Command == protocol::CmdSkip) protocol::SendAck(job);
        Unexpected(p, "the listing");
    }
    protocol::SendAck(job);
    for (;;) {
        SendCts(job);
        if (!ExpectAck(job, "the listing")) return false;
        if (!Next(job, p)) return false;
        if (p.Command != protocol::CmdData) Unexpected(p, "the listing");
        // The DATA packet is four leading bytes, then 14-byte entries. 32 bytes hold two entries,
        // and 30 bytes are rejected as damaged.
        if (p.Data.size() < 4 || (p.Data.size() - 4) % Ti89EntrySize != 0)
            throw LinkError("The calculator's listing is damaged: an entry runs past its packet.");
        for (std::size_t at = 4; at < p.Data.size(); at += Ti89EntrySize) {
            if (out.size() >= MaxEntries) throw LinkError("The calculator's listing does not end.");
            const std::span<const uint8_t> e(p.Data.data() + at, Ti89EntrySize);
            // Each entry holds an 8-byte name, the type, the attribute and a 4-byte little-endian
            // size.
            out.push_back({UpToNul(e.first(8)), e[8], e[9], Le(e, 10, 4)});
        }
        protocol::SendAck(job);
        if (!Next(job, p)) return false;
        // CONT starts another CTS/DATA round; EOT ends the directory.
        if (p.Command == protocol::CmdCont) {
            protocol::SendAck(job);
            continue;
        }
        if (p.Command == protocol::CmdEot) {
            protocol::SendAck(job);
            return true;
        }
        Unexpected(p, "the listing");
    }
}

CalcVariable FromEntry(const std::string& folder, const Ti89Entry& e) {
    CalcVariable v;
    v.Folder = folder;
    v.Name = e.Name;
    v.TypeId = e.TypeId;
    v.Size = e.Size;
    // Attribute 1 marks the variable locked; 2 or 3 mark it archived.
    v.Locked = e.Attribute == 0x01;
    v.Archived = e.Attribute == 0x02 || e.Attribute == 0x03;
    return v;
}

bool List68k(TTransThread& job, CalcListing& listing) {
    const uint8_t calcType = job.CalcType.load();
    std::vector<Ti89Entry> entries;
    if (!Ti89Directory(job, ListingRequest(calcType), entries)) return false;
    // CalcType 9 lists every folder in one directory.
    if (calcType == 9) {
        // One pass: a folder entry opens the folder of the entries after it.
        std::string folder = "main";
        for (const auto& e : entries) {
            if (e.TypeId == files::Ti89FolderTypeId)
                folder = e.Name;
            else
                listing.Variables.push_back(FromEntry(folder, e));
        }
        return true;
    }
    // Other models get folder names first, then one directory request per folder. Folders with
    // empty names are skipped.
    std::vector<std::string> folders;
    for (const auto& e : entries)
        if (e.TypeId == files::Ti89FolderTypeId && !e.Name.empty()) folders.push_back(e.Name);
    for (const auto& folder : folders) {
        std::vector<Ti89Entry> inside;
        if (!Ti89Directory(job, ListingRequest(calcType, folder), inside)) return false;
        for (const auto& e : inside) {
            // The folder's own entry comes first.
            if (e.TypeId == files::Ti89FolderTypeId) continue;
            listing.Variables.push_back(FromEntry(folder, e));
        }
    }
    return true;
}

// Type of a TI-82/83 name typed by a user, from its first byte (token names).
uint8_t GuessZ80Type(const std::string& name) {
    // name is never empty here: ResolveName rejects empty names. Its first byte picks a type from
    // the table. A single-letter name or 0x5B gives 0x00, and anything else gives 0x05.
    const auto first = static_cast<uint8_t>(name[0]);
    switch (first) {
    case 0x5D:
        return 0x01;
    case 0x5C:
        return 0x02;
    case 0x5E:
        return 0x03;
    case 0x60:
        return 0x07;
    case 0x61:
        return 0x08;
    case 0xAA:
        return 0x04;
    default:
        break;
    }
    if (name.size() == 1 && ((first >= 'A' && first <= 'Z') || first == 0x5B)) return 0x00;
    return 0x05;
}

// A user's UTF-8 name to name bytes; θ is the only letter outside ASCII the
// older models give names.
std::string NameBytes(uint8_t calcType, std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\xCE\xB8") == 0) {
            // "Aθ" on models 3 and below gives 'A' and 0x5B. On later models the θ becomes 0xC1.
            out += calcType <= 3 ? '\x5B' : '\xC1';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string Quoted(uint8_t calcType, const CalcVariable& v) {
    return DisplayName(calcType, v);
}

} // namespace

bool CanList(uint8_t calcType) {
    // Models 3, 6, 8 and 9 can list. Send paths also reject the 68k family, so only 3 and 6 send
    // silently.
    return calcType == 3 || calcType == 6 || calcType == 8 || calcType == 9;
}

bool CanSendSilently(uint8_t calcType) {
    return CanList(calcType);
}

std::string ModelName(uint8_t calcType) {
    switch (calcType) {
    case 2:
        return "TI-82";
    case 3:
        return "TI-83";
    case 5:
        return "TI-85";
    case 6:
        return "TI-86";
    case 8:
        return "TI-89";
    case 9:
        return "TI-92";
    default:
        return "calculator";
    }
}

std::string NoListingMessage(uint8_t calcType) {
    return "The " + ModelName(calcType) +
           " cannot list its memory: ask for a variable by name, or use Reception and send from "
           "the calculator.";
}

std::vector<uint8_t> ListingRequest(uint8_t calcType, std::string_view folder) {
    switch (calcType) {
    case 2:
    case 3: {
        // Models 2 and 3 send 11 zero bytes with the listing type at 2.
        std::vector<uint8_t> h(11, 0);
        h[2] = Ti83ListingType;
        return h;
    }
    case 5:
    case 6:
        return {0x00, 0x00, Ti86ListingType, 0x00, 0x00};
    case 9:
        return {0x00, 0x00, 0x00, 0x00, Ti92ListingType, 0x00};
    // An empty folder asks for all folders. Otherwise the request names one folder, cut to 8
    // bytes: "verylongname" is sent as "verylong".
    default: {
        std::vector<uint8_t> h = {0x00,
                                  0x00,
                                  0x00,
                                  folder.empty() ? Ti89AllFolders : Ti89OneFolder,
                                  Ti89ListingType,
                                  static_cast<uint8_t>(std::min<std::size_t>(folder.size(), 8))};
        h.insert(h.end(), folder.begin(), folder.begin() + h[5]);
        return h;
    }
    }
}

std::vector<uint8_t> VariableRequest(uint8_t calcType, const CalcVariable& wanted) {
    const std::string name = wanted.Name.substr(0, 8);
    if (calcType <= 3) {
        // Models 3 and below: size little-endian, type, then the name zero-padded to 11 bytes.
        std::vector<uint8_t> h = {static_cast<uint8_t>(wanted.Size),
                                  static_cast<uint8_t>(wanted.Size >> 8), wanted.TypeId};
        h.insert(h.end(), name.begin(), name.end());
        h.resize(11, 0);
        return h;
    }
    if (calcType <= 7) {
        // Models up to 7: size, type, name length and name, space-padded to 12 bytes.
        std::vector<uint8_t> h = {static_cast<uint8_t>(wanted.Size),
                                  static_cast<uint8_t>(wanted.Size >> 8), wanted.TypeId,
                                  static_cast<uint8_t>(name.size())};
        h.insert(h.end(), name.begin(), name.end());
        h.resize(12, ' ');
        return h;
    }
    // The 68k family sends "folder\name", each part cut to 8 bytes, so the full name is at most 17
    // bytes.
    std::string full = wanted.Folder.empty() ? name : wanted.Folder.substr(0, 8) + '\\' + name;
    std::vector<uint8_t> h = {0, 0, 0, 0, wanted.TypeId, static_cast<uint8_t>(full.size())};
    h.insert(h.end(), full.begin(), full.end());
    return h;
}

std::vector<uint8_t> RtsHeader(uint8_t calcType, std::span<const uint8_t> varHeader) {
    std::vector<uint8_t> h(varHeader.begin(), varHeader.end());
    // For the TI-86, the name length is clamped to 8 and to the bytes present, and the name is
    // space-padded. h[3] = 3 with "ABC" gives "ABC" and five spaces, 12 bytes in all.
    if (calcType == 6 && h.size() >= 4) {
        const std::size_t n = std::min<std::size_t>({h[3], 8, h.size() - 4});
        std::vector<uint8_t> padded(h.begin(), h.begin() + 4 + static_cast<std::ptrdiff_t>(n));
        padded[3] = static_cast<uint8_t>(n);
        padded.resize(12, ' ');
        return padded;
    }
    return h;
}

bool ListVariables(TTransThread& job, CalcListing& listing) {
    const uint8_t calcType = job.CalcType.load();
    if (!CanList(calcType)) throw LinkError(NoListingMessage(calcType));
    // The listing is emptied before any packet, so a stopped or failed listing leaves nothing from
    // an earlier one.
    listing = {};
    return Is68k(calcType) ? List68k(job, listing) : ListZ80(job, listing);
}

bool RequestVariable(TTransThread& job, const CalcVariable& wanted, FetchedVariable& got) {
    const uint8_t calcType = job.CalcType.load();
    const std::string what = Quoted(calcType, wanted);
    protocol::SendPacket(job, protocol::CmdReq, VariableRequest(calcType, wanted));
    if (!ExpectAck(job, ("the request for " + what).c_str())) return false;
    InPacket p;
    if (!Next(job, p)) return false;
    // A SKIP or EOT instead of VAR means the variable does not exist. It is acknowledged before
    // the error.
    if (p.Command == protocol::CmdSkip || p.Command == protocol::CmdEot) {
        protocol::SendAck(job);
        throw LinkError("The calculator has no variable " + what + ".");
    }
    if (p.Command != protocol::CmdVar) Unexpected(p, ("the request for " + what).c_str());
    got = {};
    if (Is68k(calcType)) {
        const auto& h = p.Data;
        // Byte 4 is the type and byte 5 the name length, checked against the packet size.
        if (h.size() < 6 || h[5] > h.size() - 6)
            throw LinkError("The calculator's answer for " + what +
                            " is damaged: its name runs past the packet.");
        const std::string sent(h.begin() + 6, h.begin() + 6 + h[5]);
        got.TypeId = h[4];
        // Some calculators announce every variable with one type: the listing's is the real one.
        if (wanted.TypeId != 0 || got.TypeId == 0) got.TypeId = wanted.TypeId;
        // A sent name without a folder gets the wanted folder. Sending "x" for folder "main" gives
        // "main\x".
        got.FullName = sent.find('\\') != std::string::npos || wanted.Folder.empty()
                           ? sent
                           : wanted.Folder + '\\' + sent;
    } else {
        if (p.Data.size() < 3)
            throw LinkError("The calculator's answer for " + what +
                            " is damaged: its header is too short.");
        got.Header = p.Data;
    }
    protocol::SendAck(job);
    // Sequence: ACK the VAR, then CTS, ACK, DATA and ACK. The 68k family adds EOT and ACK.
    SendCts(job);
    if (!ExpectAck(job, ("the request for " + what).c_str())) return false;
    if (!Next(job, p)) return false;
    if (p.Command != protocol::CmdData) Unexpected(p, ("the request for " + what).c_str());
    got.PacketData = std::move(p.Data);
    protocol::SendAck(job);
    if (Is68k(calcType)) {
        if (!Next(job, p)) return false;
        if (p.Command != protocol::CmdEot) Unexpected(p, ("the request for " + what).c_str());
        protocol::SendAck(job);
        // PacketData keeps the four leading bytes, as ReceiveVariable's BuildImage also gives its
        // data.
        if (got.PacketData.size() < 4)
            throw LinkError("The calculator's data for " + what + " is too short.");
    }
    return true;
}

bool SendVariableSilently(TTransThread& job, std::span<const uint8_t> varHeader,
                          const std::vector<std::vector<uint8_t>>& parts) {
    const uint8_t calcType = job.CalcType.load();
    if (!CanSendSilently(calcType) || Is68k(calcType))
        throw LinkError("The " + ModelName(calcType) +
                        " takes no variable sent with a request-to-send.");
    CalcVariable v;
    if (varHeader.size() >= 3) v = ParseZ80Entry(calcType, varHeader);
    const std::string what = Quoted(calcType, v);
    protocol::SendPacket(job, protocol::CmdRts, RtsHeader(calcType, varHeader));
    if (!ExpectAck(job, what.c_str())) return false;
    InPacket p;
    if (!Next(job, p)) return false;
    // A SKIP with code 3 means the calculator has no room; other SKIP codes report a refusal.
    if (p.Command == protocol::CmdSkip) {
        protocol::SendAck(job);
        const int code = p.Data.empty() ? -1 : p.Data[0];
        if (code == 3) throw LinkError("The calculator has not enough memory for " + what + ".");
        Unexpected(p, what.c_str());
    }
    if (p.Command != protocol::CmdCts) Unexpected(p, what.c_str());
    protocol::SendAck(job);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        protocol::SendPacket(job, protocol::CmdData, parts[i]);
        if (!ExpectAck(job, what.c_str())) return false;
        // Progress counts parts sent. Three parts show 33, 66, then 100.
        job.SetProgress(static_cast<int32_t>((i + 1) * 100 / parts.size()));
    }
    protocol::SendEot(job);
    return !job.Terminated();
}

std::string DisplayName(uint8_t calcType, const CalcVariable& v) {
    const std::string name = files::TiNameToUtf8(calcType, v.Name);
    return v.Folder.empty() ? name : files::TiNameToUtf8(calcType, v.Folder) + '/' + name;
}

std::optional<CalcVariable> ResolveName(uint8_t calcType, std::string_view userName,
                                        const CalcListing* listing) {
    std::string folder, name(userName);
    if (Is68k(calcType)) {
        const auto cut = userName.find_first_of("/\\");
        if (cut != std::string_view::npos) {
            folder = std::string(userName.substr(0, cut));
            name = std::string(userName.substr(cut + 1));
        }
    }
    // Names and folders over 8 * 4 = 32 bytes of text are rejected before any conversion.
    if (name.empty() || name.size() > 8 * 4 || folder.size() > 8 * 4) return std::nullopt;
    if (!listing) {
        CalcVariable v;
        v.Name = NameBytes(calcType, name);
        // Without a listing, the name must fit 8 bytes after conversion. The type is guessed on
        // models 3 and below and is Ti86AnyType elsewhere.
        if (v.Name.size() > 8) return std::nullopt;
        v.Folder = folder;
        v.TypeId = calcType <= 3 ? GuessZ80Type(v.Name) : Ti86AnyType;
        return v;
    }
    // A listed name matches by its displayed UTF-8 text or by its raw bytes.
    auto same = [&](const std::string& bytes, const std::string& typed) {
        return files::TiNameToUtf8(calcType, bytes) == typed || bytes == NameBytes(calcType, typed);
    };
    const CalcVariable* found = nullptr;
    int matches = 0;
    for (const auto& v : listing->Variables) {
        if (!same(v.Name, name)) continue;
        if (!folder.empty()) {
            if (same(v.Folder, folder)) return v;
            continue;
        }
        // With a folder typed, the first entry in that folder wins. Without one, the first match
        // wins on the older models.
        if (!Is68k(calcType)) return v;
        // On the 68k family, a match in "main" takes precedence. "x" in "main" and "work" resolves
        // to main's; "x" only in folders "a" and "b" resolves to nothing.
        if (!found || v.Folder == "main") found = &v;
        ++matches;
    }
    if (!found || (matches > 1 && found->Folder != "main")) return std::nullopt;
    return *found;
}

namespace {

bool Fetchable(uint8_t calcType, const CalcVariable& v) {
    // FLASH applications and the OS are no variables a request can fetch.
    return !Is68k(calcType) ||
           (v.TypeId != 0x23 && v.TypeId != 0x24 && v.TypeId != files::Ti89FolderTypeId);
}

// "out" and "A.83p" give "out/A.83p". A dir ending in / gets no second slash, and an empty dir
// gives the name alone.
std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + '/' + name;
}

} // namespace

bool SilentTask::WriteFile(TTransThread& job, const std::string& path,
                           const std::vector<uint8_t>& image) {
    job.FileName = path;
    if (ExistsForWriting(job.FileName)) {
        job.StatusText = text::ReplaceStart + job.FileName + text::ReplaceEnd;
        // An existing file is replaced on Yes. No opens a save dialog, and a cancel there returns
        // false, which stops Get.
        if (!job.AskYesNo(text::ReplaceTitle, job.StatusText)) {
            const auto chosen =
                job.AskSaveFileName(engine::SaveDialogRequest{text::SaveFileAs, path, 1});
            if (!chosen) return false;
            job.FileName = *chosen;
        }
    }
    switch (WriteReceivedFile(job.FileName, image)) {
    case WriteResult::Written:
        // Written collects each saved path. Run refreshes the file list when it is not empty.
        Written.push_back(job.FileName);
        return true;
    case WriteResult::CannotCreate:
        throw LinkError(text::UnableToCreate + job.FileName);
    case WriteResult::ShortWrite:
        throw LinkError(text::CantWrite);
    }
    return false;
}

void SilentTask::Get(TTransThread& job) {
    const uint8_t calcType = job.CalcType.load();
    // Variables chosen beforehand come first, then all listed ones, then the typed names.
    std::vector<CalcVariable> wanted = Chosen;
    // A listing first where there is one: it gives each name its type and
    // folder, and keeps requests to names that do not exist from waiting for
    // an answer that some calculators never give.
    if (CanList(calcType) && (All || !Names.empty())) {
        job.StatusText = "Listing...";
        job.ShowStatus();
        if (!ListVariables(job, Listing)) return;
        Listed = true;
    } else if (All) {
        throw LinkError(NoListingMessage(calcType));
    }
    if (All)
        for (const auto& v : Listing.Variables)
            if (Fetchable(calcType, v)) wanted.push_back(v);
    for (const auto& name : Names) {
        // Typed names resolve against the listing when one arrived, otherwise by guessed type.
        auto v = ResolveName(calcType, name, Listed ? &Listing : nullptr);
        if (!v) throw LinkError("The calculator has no variable " + name + ".");
        wanted.push_back(*v);
    }

    std::vector<files::Ti8xVariable> group8x;
    std::vector<files::Ti89Variable> group89;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        job.StatusText = text::ReceivingName + DisplayName(calcType, wanted[i]) + "...";
        job.ShowStatus();
        FetchedVariable got;
        if (!RequestVariable(job, wanted[i], got)) return;
        if (Is68k(calcType)) {
            files::Ti89Variable var{got.FullName, got.TypeId, std::move(got.PacketData)};
            // With a GroupFile, variables are collected and written together after the loop.
            // Otherwise each is saved in Directory under its automatic name.
            if (!GroupFile.empty()) {
                group89.push_back(std::move(var));
            } else {
                const std::string name =
                    files::Ti89ReceivedName(calcType, var.FullName, var.TypeId);
                if (!WriteFile(job, JoinPath(Directory, name),
                               files::BuildTi89SingleFile(calcType, job.TI89SaveAs92Plus, var)))
                    return;
            }
        } else {
            files::Ti8xVariable var{std::move(got.Header), {std::move(got.PacketData)}};
            if (!GroupFile.empty()) {
                group8x.push_back(std::move(var));
            } else {
                const std::string name = files::Ti8xReceivedName(calcType, var.Header);
                if (!WriteFile(
                        job, JoinPath(Directory, name),
                        files::BuildTi8xFile(calcType, files::Ti8xComment::Transferred, {var})))
                    return;
            }
        }
        // Progress counts variables fetched. Four variables show 25, 50, 75, 100.
        job.SetProgress(static_cast<int32_t>((i + 1) * 100 / wanted.size()));
    }
    if (!GroupFile.empty()) {
        const std::string path = files::WithGroupExtension(GroupFile, calcType);
        WriteFile(job, path,
                  Is68k(calcType)
                      ? files::BuildTi89GroupFile(calcType, job.TI89SaveAs92Plus, group89)
                      : files::BuildTi8xFile(calcType, files::Ti8xComment::Saved, group8x));
    }
}

void SilentTask::Send(TTransThread& job) {
    const uint8_t calcType = job.CalcType.load();
    if (!CanSendSilently(calcType) || Is68k(calcType))
        throw LinkError("The " + ModelName(calcType) +
                        " takes no variable sent with a request-to-send: use a normal send.");
    // The calculator replaces a variable of the same name without asking:
    // the user is asked here, from its listing.
    CalcListing present;
    // A failed or stopped listing ends Send before any file is read.
    if (!ListVariables(job, present)) return;
    for (const auto& path : Files) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) throw LinkError(std::string(text::UnableToOpen) + " " + path);
        const auto file = files::ReadTi8xFile(image, job.TI86FourParts);
        // Each file must read as TI-8x, hold variables, and match the chosen model.
        if (!file || file->Variables.empty()) throw LinkError(path + ": " + text::Damaged);
        if (file->CalcType != calcType)
            throw LinkError(path + " is not a file of the " + ModelName(calcType) + ".");
        for (const auto& var : file->Variables) {
            if (var.Header.size() < 3 || files::IsTi8xBackup(calcType, var.Header[2]))
                throw LinkError(path + ": a backup cannot be sent with a request-to-send.");
            const CalcVariable announced = ParseZ80Entry(calcType, var.Header);
            // A variable counts as present when both its name bytes and its type match.
            const bool exists = std::any_of(
                present.Variables.begin(), present.Variables.end(), [&](const CalcVariable& v) {
                    return v.Name == announced.Name && v.TypeId == announced.TypeId;
                });
            // A declined replacement skips only that variable; the rest are still sent.
            if (exists && !job.AskYesNo(text::ReplaceTitle, "The calculator already has " +
                                                                DisplayName(calcType, announced) +
                                                                ": replace it?"))
                continue;
            job.StatusText = text::Sending + FileNamePart(path);
            job.ShowStatus();
            // Sent counts variables the calculator accepted.
            if (!SendVariableSilently(job, var.Header, var.Parts)) return;
            ++Sent;
        }
    }
}

void SilentTask::Run(TTransThread& job) {
    try {
        switch (What) {
        case Kind::List:
            job.StatusText = "Listing...";
            job.ShowStatus();
            // Listed is set only when the listing completes; the check after the catch relies on
            // it.
            Listed = ListVariables(job, Listing);
            break;
        case Kind::Get:
            Get(job);
            break;
        case Kind::SendSilent:
            Send(job);
            break;
        }
    } catch (const LinkError& e) {
        Error = e.what();
        job.ShowError(Error);
        job.SetOutcome(JobOutcome::Error);
    } catch (const std::bad_alloc&) {
        Error = text::NoMemory;
        job.ShowError(Error);
        job.SetOutcome(JobOutcome::Error);
    }
    // Nothing of a listing that did not arrive whole.
    if (!Listed) Listing = {};
    // Progress is reset whether the task ended normally, was stopped, or failed.
    job.Progress = 0;
    job.ShowProgress();
    if (What == Kind::Get && !Written.empty()) job.RefreshFileList();
}

} // namespace lodestrum::transfers
