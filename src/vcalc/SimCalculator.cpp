/*
 * Simulates a TI graphing calculator at the far end of a byte link. Each packet is a machine ID, a
 * command, a little-endian length and, for some commands, data followed by a 16-bit sum checksum.
 * A worker thread started by Start reads packets, logs and checks them, and answers VAR, REQ, RTS,
 * DATA, EOT and screen requests as a calculator would. Received variables pass through Keep into
 * the Vars memory, which ties each one to a file in the optional directory and rewrites that whole
 * file; LoadDirectory fills the same memory at construction. When the PC stays quiet for 100 ms,
 * the thread sends the first queued Transmission on its own. Mutex guards Vars, Queue, the logs
 * and the counters, NotesMutex guards the notes, and Idle with IdleChanged lets callers wait for a
 * quiet link.
 */
#include "vcalc/SimCalculator.h"

#include "files/MonoImageFile.h"
#include "files/ReceivedName.h"
#include "files/Ti89File.h"
#include "files/Ti8xFile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace lodestrum::vcalc {

namespace {

// Command bytes of the link protocol, under the names CommandName prints for them.
constexpr uint8_t CmdVar = 0x06, CmdCts = 0x09, CmdData = 0x15, CmdSkip = 0x36, CmdAck = 0x56,
                  CmdRdy = 0x68, CmdScr = 0x6D, CmdCont = 0x78, CmdEot = 0x92;
constexpr uint8_t FlashAmsType = 0x23, FlashAppType = 0x24;

// ReadPacket reads Length data bytes and two checksum bytes only for these commands. For any other
// command the length field is still read, but nothing follows the four-byte head.
bool CarriesData(uint8_t command) {
    return command == CmdVar || command == CmdData || command == CmdSkip || command == 0xA2 ||
           command == 0xC9;
}

// Used by Describe and by fault messages; any byte not listed prints as "?".
const char* CommandName(uint8_t command) {
    switch (command) {
    case 0x06: return "VAR";
    case 0x09: return "CTS";
    case 0x15: return "DATA";
    case 0x36: return "SKIP";
    case 0x56: return "ACK";
    case 0x68: return "RDY";
    case 0x6D: return "SCR";
    case 0x78: return "CONT";
    case 0x92: return "EOT";
    case 0x5A: return "ERR";
    case 0xA2: return "REQ";
    case 0xC9: return "RTS";
    default: return "?";
    }
}

// Writes next to the target and renames, so a failed write never leaves half a file.
bool WriteFileAtomically(const std::filesystem::path& target, const std::vector<uint8_t>& bytes) {
    // The temporary name begins with a dot, and LoadDirectory skips such names, so a leftover part
    // file is never loaded as a variable.
    const auto temp = target.parent_path() / ("." + target.filename().string() + ".part");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // A failed write removes the temporary file and leaves the target as it was.
        if (!out.flush()) {
            std::error_code ec;
            std::filesystem::remove(temp, ec);
            return false;
        }
    }
    std::error_code ec;
    // The rename puts the finished file in place of any earlier one in one step.
    std::filesystem::rename(temp, target, ec);
    if (ec) std::filesystem::remove(temp, ec);
    return !ec;
}

// A user's name for a variable: as announced, or without its folder.
bool NameMatches(const std::string& full, const std::string& name) {
    // Compares against the whole name and against what follows the first backslash. "main\x"
    // therefore matches both "main\x" and "x", while a name with no backslash matches only itself.
    const auto slash = full.find('\\');
    return full == name || (slash != std::string::npos && full.substr(slash + 1) == name);
}

} // namespace

// Case does not matter; an optional "TI" and then an optional '-' are dropped first. "ti-92+"
// becomes "92+" and gives TI92Plus, "TI83" gives TI83, and anything unlisted gives nullopt.
std::optional<Model> ParseModel(const std::string& text) {
    std::string t;
    for (char c : text) t += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (t.rfind("TI", 0) == 0) t = t.substr(2);
    if (!t.empty() && t[0] == '-') t = t.substr(1);
    if (t == "82") return Model::TI82;
    if (t == "83") return Model::TI83;
    if (t == "85") return Model::TI85;
    if (t == "86") return Model::TI86;
    if (t == "89") return Model::TI89;
    if (t == "92P" || t == "92+") return Model::TI92Plus;
    if (t == "92") return Model::TI92;
    return std::nullopt;
}

// ReadPacket expects this family number as the PC's machine ID, and it also picks the formats
// used. Values of 8 and up are the TI-89/92 family, 3 or less the TI-82/83, and 5 or 6 the
// TI-85/86.
uint8_t ModelCalcType(Model model) {
    switch (model) {
    case Model::TI82: return 2;
    case Model::TI83: return 3;
    case Model::TI85: return 5;
    case Model::TI86: return 6;
    case Model::TI89:
    case Model::TI92Plus: return 8;
    case Model::TI92: return 9;
    }
    // Reached only for a value outside the enum, which then gets the TI-83's number.
    return 3;
}

// One transcript line: direction, command name, machine ID in hex, Length in decimal, and at most
// 16 data bytes in hex, with "..." when more follow.
std::string Packet::Describe() const {
    std::ostringstream out;
    out << (FromCalculator ? "calc -> PC " : "PC -> calc ") << CommandName(Command);
    char id[8];
    std::snprintf(id, sizeof id, "%02X", MachineId);
    out << " id=" << id << " len=" << Length;
    if (!Data.empty()) {
        out << " data=";
        const std::size_t shown = std::min<std::size_t>(Data.size(), 16);
        for (std::size_t i = 0; i < shown; ++i) {
            char b[4];
            std::snprintf(b, sizeof b, "%02X", Data[i]);
            out << b;
        }
        if (Data.size() > shown) out << "...";
    }
    return out.str();
}

// The directory is loaded first so that the names in Opts.Archived can mark loaded variables, each
// matched with or without its folder. SendOnStart "all" queues a send with no names, which
// SendTransmission takes as every non-FLASH variable. Any other value is a comma list with empty
// items dropped, so "A,,B" gives {"A","B"}. A backup requested at start is queued behind that
// send.
SimCalculator::SimCalculator(platform::ByteLink& link, CalcOptions options)
    : Link(link), Opts(std::move(options)) {
    LoadDirectory();
    for (auto& v : Vars)
        for (const auto& name : Opts.Archived)
            if (NameMatches(VariableName(Opts.Kind, v), name)) v.Archived = true;
    if (!Opts.SendOnStart.empty()) {
        std::vector<std::string> names;
        if (Opts.SendOnStart != "all") {
            std::istringstream in(Opts.SendOnStart);
            for (std::string name; std::getline(in, name, ',');)
                if (!name.empty()) names.push_back(name);
        }
        Queue.push_back({false, std::move(names)});
    }
    if (Opts.BackupOnStart) Queue.push_back({true, {}});
}

// Stops and joins the thread, so Run never outlives the object it works on.
SimCalculator::~SimCalculator() { Stop(); }

void SimCalculator::Start() {
    // exchange makes a second Start a no-op while the thread runs.
    if (Running.exchange(true)) return;
    Thread = std::thread([this] { Run(); });
}

// Running is cleared under Mutex so that WaitIdle's predicate sees the change, and the notify
// wakes any waiter. Run checks Running only between packets, so join waits for the read or
// exchange in progress to end.
void SimCalculator::Stop() {
    {
        std::lock_guard lock(Mutex);
        Running = false;
    }
    IdleChanged.notify_all();
    if (Thread.joinable()) Thread.join();
}

// Returns a copy taken under the lock, so the caller can read it while the thread keeps adding
// packets.
std::vector<Packet> SimCalculator::Transcript() const {
    std::lock_guard lock(Mutex);
    return Log;
}

void SimCalculator::ClearTranscript() {
    std::lock_guard lock(Mutex);
    Log.clear();
}

std::vector<StoredVariable> SimCalculator::Memory() const {
    std::lock_guard lock(Mutex);
    return Vars;
}

int SimCalculator::EotCount() const {
    std::lock_guard lock(Mutex);
    return Eots;
}

// Prints to stderr only when Opts.Log is set, but always keeps the line in a ring of the last
// MaxNotes lines, dropping the oldest. It takes only NotesMutex, so callers that hold Mutex, as
// RefusalFor does, can still call it.
void SimCalculator::Say(const std::string& line) const {
    if (Opts.Log) std::fprintf(stderr, "vcalc: %s\n", line.c_str());
    std::lock_guard lock(NotesMutex);
    NotesLog.push_back(line);
    if (NotesLog.size() > MaxNotes) NotesLog.pop_front();
}

std::vector<std::string> SimCalculator::Notes() const {
    std::lock_guard lock(NotesMutex);
    return {NotesLog.begin(), NotesLog.end()};
}

// Waits firstByteTimeout for the machine ID and ExchangeTimeout for every later byte, and returns
// false when one does not come. It returns true even for a packet with the wrong machine ID or
// checksum: both are recorded as faults, and callers must check ChecksumWrong themselves.
bool SimCalculator::ReadPacket(Packet& packet, std::chrono::milliseconds firstByteTimeout) {
    const auto first = Link.GetByte(firstByteTimeout);
    if (!first) return false;
    // Busy from the first byte, so WaitIdle cannot report idle in the middle of a packet.
    MarkBusy();
    uint8_t head[3];
    for (std::size_t i = 0; i < 3; ++i) {
        const auto next = Link.GetByte(Opts.ExchangeTimeout);
        if (!next) {
            Say("a packet broke off after " + std::to_string(i + 1) + " byte(s)");
            return false;
        }
        head[i] = *next;
    }
    packet = {};
    packet.MachineId = *first;
    packet.Command = head[0];
    // Little-endian: the bytes 0x0B 0x00 give a Length of 11.
    packet.Length = static_cast<uint16_t>(head[1] | (head[2] << 8));
    if (CarriesData(packet.Command)) {
        packet.Data.reserve(packet.Length);
        // Length data bytes, then two checksum bytes with the low byte first. For Length 11, i
        // runs 0..10 over the data, i = 11 fills the low byte and i = 12 the high byte.
        for (unsigned i = 0; i < packet.Length + 2u; ++i) {
            const auto next = Link.GetByte(Opts.ExchangeTimeout);
            if (!next) {
                Say("a packet of command " + std::to_string(packet.Command) + " broke off after " +
                    std::to_string(4 + i) + " byte(s)");
                return false;
            }
            if (i < packet.Length)
                packet.Data.push_back(*next);
            else
                packet.Checksum = static_cast<uint16_t>(packet.Checksum | (*next << (8 * (i - packet.Length))));
        }
    }
    if (CarriesData(packet.Command)) {
        // The checksum is the data sum cut to 16 bits: data {0xFF, 0x02} must carry 0x0101.
        uint32_t sum = 0;
        for (uint8_t b : packet.Data) sum += b;
        packet.ChecksumWrong = static_cast<uint16_t>(sum) != packet.Checksum;
    }
    {
        std::lock_guard lock(Mutex);
        Log.push_back(packet);
    }
    Say(packet.Describe());
    const uint8_t family = ModelCalcType(Opts.Kind);
    // The TI-83 Plus answers the PC's ID of its own as well. A screen request
    // comes before the PC knows the model: its reply tells it.
    if (packet.MachineId != family && !(family == 3 && packet.MachineId == 0x23) &&
        packet.Command != CmdScr) {
        char id[8];
        std::snprintf(id, sizeof id, "%02X", packet.MachineId);
        Fault(std::string("machine ID ") + id + " in " + CommandName(packet.Command) +
              ", not this model's");
    }
    // The packet stays logged and is returned, but Run answers nothing more for it.
    if (packet.ChecksumWrong) {
        {
            std::lock_guard lock(Mutex);
            ++ChecksumErrs;
        }
        Fault(std::string("checksum of ") + CommandName(packet.Command) + " wrong");
        // As a calculator does: asks for the packet again and keeps nothing of it.
        if (!Opts.Silent) SendShort(CheckErrorCommand);
    }
    return true;
}

// Writes the four-byte head, and with withData also the data and its checksum. Opts.WrongChecksums
// adds one to the sum, so data {1, 2} goes out with checksum 4. With firstByteTimeout, the first
// byte may wait that long; if it is not taken, nothing is logged and false is returned. Every
// other byte waits ExchangeTimeout.
bool SimCalculator::SendPacket(uint8_t command, const std::vector<uint8_t>& data, bool withData,
                               std::optional<std::chrono::milliseconds> firstByteTimeout) {
    Packet packet;
    packet.FromCalculator = true;
    packet.MachineId = MachineId();
    packet.Command = command;
    // Length keeps only the low 16 bits of data.size(); a 3840-byte screen fits.
    packet.Length = static_cast<uint16_t>(data.size());
    packet.Data = data;
    std::vector<uint8_t> bytes = {packet.MachineId, command,
                                  static_cast<uint8_t>(packet.Length & 0xFF),
                                  static_cast<uint8_t>(packet.Length >> 8)};
    if (withData) {
        uint32_t sum = 0;
        for (uint8_t b : data) sum += b;
        if (Opts.WrongChecksums) ++sum;
        packet.Checksum = static_cast<uint16_t>(sum);
        bytes.insert(bytes.end(), data.begin(), data.end());
        bytes.push_back(static_cast<uint8_t>(sum & 0xFF));
        bytes.push_back(static_cast<uint8_t>((sum >> 8) & 0xFF));
    }
    std::size_t i = 0;
    if (firstByteTimeout) {
        // Starting a transmission of its own: the packet counts only once the PC took a bit.
        if (!Link.PutByte(bytes[0], *firstByteTimeout)) return false;
        i = 1;
    }
    {
        // Logged before the remaining bytes go out, so the transcript holds the packet even when
        // the PC stops taking bytes partway.
        std::lock_guard lock(Mutex);
        Log.push_back(packet);
    }
    Say(packet.Describe());
    for (; i < bytes.size(); ++i)
        if (!Link.PutByte(bytes[i], Opts.ExchangeTimeout)) {
            Say("the PC did not take byte " + std::to_string(i) + " of that packet");
            return false;
        }
    return true;
}

// Idle is set before each wait. The 100 ms first-byte timeout is the quiet spell after which the
// calculator may start a transmission of its own.
void SimCalculator::Run() {
    while (Running) {
        Packet packet;
        {
            std::lock_guard lock(Mutex);
            Idle = true;
        }
        IdleChanged.notify_all();
        if (!ReadPacket(packet, std::chrono::milliseconds(100))) {
            // A reset reported by the link ends any backup still waiting for a further part.
            if (Link.TakeReset()) OpenBackup = false;
            if (Opts.Silent || !Running) continue;
            std::optional<Transmission> next;
            {
                std::lock_guard lock(Mutex);
                // Only the front item is copied. It is erased only when SendTransmission returns
                // true, so a transmission the PC never began stays queued for the next quiet
                // spell.
                if (!Queue.empty()) next = Queue.front();
            }
            // The PC sent nothing for a while: the calculator's turn to talk.
            if (next) MarkBusy();
            if (next && SendTransmission(*next)) {
                std::lock_guard lock(Mutex);
                Queue.erase(Queue.begin());
            }
            continue;
        }
        // In Silent mode packets are read and logged but never answered. A packet with a bad
        // checksum was already answered inside ReadPacket.
        if (Opts.Silent || packet.ChecksumWrong) continue;
        switch (packet.Command) {
        case CmdVar:
            if (!Opts.NotReceiving) HandleVar(packet);
            break;
        case 0xA2:
            AnswerRequest(packet);
            break;
        case 0xC9:
            AnswerRts(packet);
            break;
        case CmdData:
            // A further part of a backup just received (the TI-86's fourth).
            if (OpenBackup) {
                std::string fileName;
                bool complete = false;
                {
                    std::lock_guard lock(Mutex);
                    for (auto& v : Vars)
                        if (IsBackup(Opts.Kind, v)) {
                            v.Parts.push_back(packet.Data);
                            fileName = v.FileName;
                            complete = v.Parts.size() >= 4;
                        }
                }
                // Kept before it is acknowledged: the PC may be done once it has the ACK.
                if (!fileName.empty()) Store(fileName);
                SendShort(CmdAck);
                if (complete) OpenBackup.reset();
            } else {
                SendShort(CmdAck);
            }
            break;
        case CmdEot:
            // An EOT ends any open backup and is counted before it is acknowledged.
            OpenBackup = false;
            {
                std::lock_guard lock(Mutex);
                ++Eots;
            }
            SendShort(CmdAck);
            break;
        case CmdScr:
            SendScreen();
            break;
        default:
            break; // a stray ACK or CTS needs no answer
        }
    }
}

// True for family numbers 8 and 9, the TI-89/92 models.
bool SimCalculator::Family89() const { return ModelCalcType(Opts.Kind) >= 8; }

// FLASH means a TI-89/92 header with the AMS or application type at byte 4. A skip code is chosen
// in this order: the Refuse callback, given the count of earlier announcements starting at 0, or
// else SkipCode; then refusal of FLASH at announcement when RefuseFlashBlock is 0; then
// RefusalFor's own archived and memory checks. A non-zero requested code beats both later choices.
void SimCalculator::HandleVar(const Packet& var) {
    OpenBackup = false;
    const bool flash = Family89() && var.Data.size() >= 5 &&
                       (var.Data[4] == FlashAmsType || var.Data[4] == FlashAppType);
    const int requested = Opts.Refuse ? Opts.Refuse(VarsAnnounced) : Opts.SkipCode;
    ++VarsAnnounced;
    std::optional<int> skip;
    if (requested) skip = requested == SkipAsArchived ? ArchivedSkipCode : requested;
    else if (flash && Opts.RefuseFlashBlock == 0) skip = Opts.FlashBlockSkipCode;
    else if (const int own = RefusalFor(var, flash); own >= 0) skip = own;
    if (skip) {
        // A refusal is ACK followed by SKIP, whose single data byte is the code.
        SendShort(CmdAck);
        SendPacket(CmdSkip, {static_cast<uint8_t>(*skip)}, true);
        // A FLASH sender goes on after any code but 2: its blocks are taken
        // and acknowledged, and the application is not installed.
        if (!flash || *skip == 2) return;
        Packet ack;
        if (!ReadPacket(ack, Opts.ExchangeTimeout) || ack.Command != CmdAck) return;
        ReceiveFlash(var, true);
        return;
    }
    // Acceptance is ACK and CTS, then the PC's ACK before any data comes.
    if (!SendShort(CmdAck) || !SendShort(CmdCts)) return;
    Packet reply;
    if (!ReadPacket(reply, Opts.ExchangeTimeout) || reply.Command != CmdAck) return;
    if (flash) {
        ReceiveFlash(var);
        return;
    }

    const uint8_t calcType = ModelCalcType(Opts.Kind);
    StoredVariable variable;
    variable.Header = var.Data;
    // On TI-82..86 the type byte at index 2 marks a backup, which arrives as three DATA parts.
    // Only the first two are acknowledged inside the loop; the last ACK is sent after Keep.
    const bool backup =
        !Family89() && var.Data.size() >= 3 && files::IsTi8xBackup(calcType, var.Data[2]);
    const int parts = backup ? 3 : 1;
    for (int i = 0; i < parts; ++i) {
        Packet data;
        // Any missing, wrong or corrupt part drops the whole variable: nothing is kept and nothing
        // more is acknowledged.
        if (!ReadPacket(data, Opts.ExchangeTimeout) || data.Command != CmdData ||
            data.ChecksumWrong)
            return;
        variable.Parts.push_back(data.Data);
        if (i + 1 < parts && !SendShort(CmdAck)) return;
    }
    // Only records faults: the variable is kept whatever the lengths say.
    CheckLengths(var, variable.Parts);
    // The 83 Plus header's flag byte says archived.
    if (calcType == 3 && variable.Header.size() >= 13 && (variable.Header[12] & 0x80))
        variable.Archived = true;
    // Kept before the last part is acknowledged: a backup has no EOT, so the
    // PC may be done the moment it has that ACK.
    Keep(std::move(variable));
    OpenBackup = backup;
    SendShort(CmdAck);
}

// Returns -1 to accept; FLASH and backups are never refused here. A stored variable with the same
// key that is archived gives ArchivedSkipCode. That variable is left out of the sum, so replacing
// it counts only the new size. With a limit of 27000 and others using 26000, an 11-byte header
// announcing 1200 costs 1211 and is refused.
int SimCalculator::RefusalFor(const Packet& var, bool flash) {
    if (flash) return -1;
    StoredVariable candidate;
    candidate.Header = var.Data;
    if (IsBackup(Opts.Kind, candidate)) return -1;
    const VariableKey key = KeyOf(Opts.Kind, candidate);
    uint64_t used = 0;
    std::lock_guard lock(Mutex);
    for (const auto& v : Vars) {
        if (KeyOf(Opts.Kind, v) == key) {
            if (v.Archived) {
                Say("refused: " + VariableName(Opts.Kind, v) + " is archived");
                return ArchivedSkipCode;
            }
            continue;
        }
        used += MemoryUse(Opts.Kind, v);
    }
    const uint32_t limit = Opts.MemoryLimit ? *Opts.MemoryLimit : DefaultMemoryLimit(Opts.Kind);
    if (used + MemoryUse(Opts.Kind, candidate) > limit) {
        Say("refused: memory full (" + std::to_string(used) + " of " + std::to_string(limit) +
            " bytes used)");
        return OutOfMemorySkipCode;
    }
    return -1;
}

// Only records faults. A TI-89/92 header needs the name length at byte 5 plus 6 or 7 bytes, so a
// 6-byte name gives 12 or 13, and its DATA must be the 32-bit announced size plus 4. A TI-8x DATA
// must match the little-endian size at bytes 0–1.
void SimCalculator::CheckLengths(const Packet& var, const std::vector<std::vector<uint8_t>>& parts) {
    const uint8_t calcType = ModelCalcType(Opts.Kind);
    const auto& h = var.Data;
    auto le16 = [&](std::size_t at) { return static_cast<std::size_t>(h[at] | (h[at + 1] << 8)); };
    const std::string name = CommandName(var.Command);
    if (Family89()) {
        if (h.size() < 6 || (h.size() != h[5] + 7u && h.size() != h[5] + 6u)) {
            Fault("VAR of " + std::to_string(h.size()) + " bytes for a name of " +
                  std::to_string(h.size() >= 6 ? h[5] : 0));
            return;
        }
        const uint32_t size = static_cast<uint32_t>(h[0] | (h[1] << 8) | (h[2] << 16)) |
                              (static_cast<uint32_t>(h[3]) << 24);
        if (!parts.empty() && parts[0].size() != size + 4u)
            Fault("DATA of " + std::to_string(parts[0].size()) + " bytes for a VAR announcing " +
                  std::to_string(size));
        return;
    }
    if (h.size() < 3) {
        Fault("VAR of " + std::to_string(h.size()) + " bytes");
        return;
    }
    // A backup header holds three little-endian sizes at bytes 0, 3 and 5 around the type at byte
    // 2, one for each part, which is the layout BackupOfMemory writes.
    if (files::IsTi8xBackup(calcType, h[2])) {
        if (h.size() < 7) {
            Fault("backup VAR of " + std::to_string(h.size()) + " bytes");
            return;
        }
        const std::size_t sizes[] = {le16(0), le16(3), le16(5)};
        for (std::size_t i = 0; i < parts.size() && i < 3; ++i)
            if (parts[i].size() != sizes[i])
                Fault("backup part " + std::to_string(i + 1) + " of " + std::to_string(parts[i].size()) +
                      " bytes, announced " + std::to_string(sizes[i]));
        return;
    }
    bool headerFits;
    // TI-82/83 headers are 11 bytes, and the TI-83 also takes 13. TI-85/86 headers are 4 bytes
    // plus the name length at byte 3, or 12 bytes with a padded name of at most 8.
    if (calcType <= 3) headerFits = h.size() == 11 || (calcType == 3 && h.size() == 13);
    else headerFits = h.size() >= 4 && (h.size() == 4u + h[3] || (h.size() == 12 && h[3] <= 8));
    if (!headerFits) Fault("VAR header of " + std::to_string(h.size()) + " bytes");
    if (!parts.empty() && parts[0].size() != le16(0))
        Fault("DATA of " + std::to_string(parts[0].size()) + " bytes for a VAR announcing " +
              std::to_string(le16(0)));
}

// Blocks of a FLASH application or AMS: each DATA is answered with ACK; a
// CONT asks for the next block (ACK, CTS), the EOT ends the transfer.
void SimCalculator::ReceiveFlash(const Packet& var, bool refused) {
    // With refused set, the blocks are still read and acknowledged but never kept.
    StoredVariable flash;
    flash.Header = var.Data;
    flash.IsFlash = true;
    for (;;) {
        Packet data;
        if (!ReadPacket(data, Opts.ExchangeTimeout) || data.Command != CmdData || data.ChecksumWrong)
            return;
        flash.Parts.push_back(data.Data);
        if (!SendShort(CmdAck)) return;
        Packet next;
        if (!ReadPacket(next, Opts.ExchangeTimeout)) return;
        if (next.Command == CmdEot) break;
        if (next.Command != CmdCont) return;
        // RefuseFlashBlock n > 0 answers the CONT after the nth block with ACK and SKIP instead of
        // ACK and CTS. With n = 2, blocks 1 and 2 are taken and the note names block 3 as refused.
        // It acts at most once.
        const bool refuse = !refused && Opts.RefuseFlashBlock > 0 &&
                            static_cast<std::size_t>(Opts.RefuseFlashBlock) == flash.Parts.size();
        if (refuse) {
            refused = true;
            if (!SendShort(CmdAck) ||
                !SendPacket(CmdSkip, {static_cast<uint8_t>(Opts.FlashBlockSkipCode)}, true))
                return;
            Packet ack;
            if (!ReadPacket(ack, Opts.ExchangeTimeout) || ack.Command != CmdAck) return;
            Say("FLASH block " + std::to_string(flash.Parts.size() + 1) + " refused");
            // A PC that takes code 2 as the end sends nothing more.
            if (Opts.FlashBlockSkipCode == 2) return;
            continue;
        }
        if (!SendShort(CmdAck) || !SendShort(CmdCts)) return;
        Packet ack;
        if (!ReadPacket(ack, Opts.ExchangeTimeout) || ack.Command != CmdAck) return;
    }
    {
        std::lock_guard lock(Mutex);
        ++Eots;
    }
    if (refused) {
        Say("FLASH application not kept: it was refused");
        return;
    }
    const auto& h = flash.Header;
    // The blocks' total length is checked against the 32-bit size at the start of the header.
    if (h.size() >= 6) {
        std::size_t total = 0;
        for (const auto& part : flash.Parts) total += part.size();
        const uint32_t announced = static_cast<uint32_t>(h[0] | (h[1] << 8) | (h[2] << 16)) |
                                   (static_cast<uint32_t>(h[3]) << 24);
        if (total != announced)
            Fault("FLASH blocks of " + std::to_string(total) + " bytes, announced " +
                  std::to_string(announced));
    }
    Keep(std::move(flash));
}

namespace {

std::string HexByte(uint8_t b) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

// The name without folder of a TI-89/92 VarHeader, and its folder ("main" without one).
std::pair<std::string, std::string> Ti89FolderAndName(const std::vector<uint8_t>& h) {
    if (h.size() < 6) return {"main", {}};
    const std::size_t n = std::min<std::size_t>(h[5], h.size() - 6);
    const std::string full(h.begin() + 6, h.begin() + 6 + static_cast<std::ptrdiff_t>(n));
    const auto slash = full.find('\\');
    if (slash == std::string::npos) return {"main", full};
    return {full.substr(0, slash), full.substr(slash + 1)};
}

} // namespace

// Only TI-82..86 headers of three bytes or more, and never a FLASH variable.
bool IsBackup(Model model, const StoredVariable& variable) {
    const uint8_t calcType = ModelCalcType(model);
    return calcType < 8 && !variable.IsFlash && variable.Header.size() >= 3 &&
           files::IsTi8xBackup(calcType, variable.Header[2]);
}

// The identity under which a variable replaces another. AMS always gets an empty name, so one AMS
// replaces any other, and an application is keyed by its name. Every backup shares one key.
// TI-89/92 use folder and name without the type. TI-82/83 use the name up to its first zero plus a
// type class, so a complex A replaces a real A. TI-85/86 use the name alone with trailing spaces
// and zeros removed.
VariableKey KeyOf(Model model, const StoredVariable& variable) {
    const uint8_t calcType = ModelCalcType(model);
    const auto& h = variable.Header;
    VariableKey key;
    if (variable.IsFlash) {
        key.What = VariableKey::Kind::Flash;
        if (h.size() >= 5 && h[4] == FlashAmsType) return key; // one operating system
        const std::size_t n = h.size() >= 6 ? std::min<std::size_t>(h[5], h.size() - 6) : 0;
        key.Name.assign(h.begin() + std::min<std::size_t>(6, h.size()),
                        h.begin() + std::min<std::size_t>(6, h.size()) + static_cast<std::ptrdiff_t>(n));
        return key;
    }
    if (IsBackup(model, variable)) {
        key.What = VariableKey::Kind::Backup;
        return key;
    }
    if (calcType >= 8) {
        auto [folder, name] = Ti89FolderAndName(h);
        key.Folder = std::move(folder);
        key.Name.assign(name.begin(), name.end());
        return key;
    }
    if (calcType <= 3) {
        // Eight name bytes; what follows the first zero is padding.
        for (std::size_t i = 3; i < std::min<std::size_t>(h.size(), 11); ++i) {
            // The first name byte is kept even when it is zero; only later zeros end the name.
            if (h[i] == 0 && i > 3) break;
            key.Name.push_back(h[i]);
        }
        if (h.size() >= 3) {
            int type = h[2];
            if (type == 0x0C) type = 0x00;      // complex: the real's place
            else if (type == 0x0D) type = 0x01; // complex list: the list's
            else if (type == 0x06) type = 0x05; // protected program: the program's
            key.TypeClass = type;
        }
        return key;
    }
    // TI-85/86: one name, one variable, whatever its type; a padded name
    // is the same name.
    const std::string name = files::Ti8xVariableName(calcType, h);
    std::string trimmed = name;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\0')) trimmed.pop_back();
    key.Name.assign(trimmed.begin(), trimmed.end());
    return key;
}

// The data length plus the header length. It uses the received parts when there are any, otherwise
// the size the header announces. An 11-byte TI-83 header announcing 9 costs 20. FLASH and backups
// cost nothing.
uint32_t MemoryUse(Model model, const StoredVariable& variable) {
    if (variable.IsFlash || IsBackup(model, variable)) return 0;
    const auto& h = variable.Header;
    std::size_t data = 0;
    if (!variable.Parts.empty()) {
        for (const auto& part : variable.Parts) data += part.size();
    } else if (ModelCalcType(model) >= 8 && h.size() >= 4) {
        data = static_cast<uint32_t>(h[0] | (h[1] << 8) | (h[2] << 16)) | (static_cast<uint32_t>(h[3]) << 24);
    } else if (h.size() >= 2) {
        data = static_cast<std::size_t>(h[0] | (h[1] << 8));
    }
    // Its entry in the symbol table costs about what its header holds.
    return static_cast<uint32_t>(std::min<std::size_t>(data + h.size(), UINT32_MAX));
}

// Used by RefusalFor when Opts.MemoryLimit is not set.
uint32_t DefaultMemoryLimit(Model model) {
    // The user memory of a fresh calculator, rounded.
    switch (model) {
    case Model::TI82: return 28000;
    case Model::TI83: return 27000;
    case Model::TI85: return 28000;
    case Model::TI86: return 96000;
    case Model::TI89:
    case Model::TI92Plus: return 188000;
    case Model::TI92: return 68000;
    }
    return 27000;
}

// The name a received file would get, unless another variable's file has it
// (every TI-83 real number is "UNKNOWN.83_"): then the name and the type
// make it, and a number after them if even that is taken.
std::string SimCalculator::FileNameFor(const StoredVariable& variable) const {
    const uint8_t calcType = ModelCalcType(Opts.Kind);
    const auto& h = variable.Header;
    std::string name;
    // AMS always gets "AMS.tib", and an application gets its cleaned name plus ".flash".
    if (variable.IsFlash) {
        if (h.size() >= 5 && h[4] == FlashAmsType) return "AMS.tib";
        const std::size_t n = h.size() >= 6 ? std::min<std::size_t>(h[5], h.size() - 6) : 0;
        name = files::SafeFileName(std::string(h.begin() + 6, h.begin() + 6 + n)) + ".flash";
    } else if (Family89()) {
        // VarHeader: size (4), type ID, name length, the name.
        if (h.size() >= 6) {
            const std::size_t n = std::min<std::size_t>(h[5], h.size() - 6);
            name = files::Ti89ReceivedName(calcType, std::string(h.begin() + 6, h.begin() + 6 + n),
                                           h[4]);
        }
    } else {
        name = files::Ti8xReceivedName(calcType, h);
    }
    if (name.empty()) name = "UNKNOWN.var";
    // A name counts as taken when a variable in memory uses it or a file of that name exists in
    // the directory.
    auto taken = [&](const std::string& candidate) {
        for (const auto& v : Vars)
            if (v.FileName == candidate) return true;
        // A file it did not load is someone else's: never written over.
        std::error_code ec;
        return Opts.Directory && std::filesystem::exists(*Opts.Directory / candidate, ec);
    };
    // A name beginning "UNKNOWN." always goes through the fallback, even when it is free.
    if (!taken(name) && name.rfind("UNKNOWN.", 0) != 0) return name;
    const auto dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    // The fallback stem is the name plus "~" and the type byte in hex for TI-8x, or folder "~"
    // name for TI-89/92. A real A from "UNKNOWN.83_" becomes "A~00.83_", and "A~00~2.83_" if that
    // is taken.
    std::string stem = files::SafeFileName(Family89() ? Ti89FolderAndName(h).second
                                                      : VariableName(Opts.Kind, variable));
    if (!Family89() && h.size() >= 3) {
        stem += "~" + HexByte(h[2]);
    } else if (Family89() && h.size() >= 5) {
        stem = files::SafeFileName(Ti89FolderAndName(h).first) + "~" + stem;
    }
    name = stem + extension;
    for (int n = 2; taken(name); ++n) name = stem + "~" + std::to_string(n) + extension;
    return name;
}

// A variable with the same key is replaced, keeping its file and adding its archived and locked
// marks; a new one gets a fresh file name. FileNameFor reads Vars without locking, so it is called
// here with Mutex held. The file is then written outside the lock.
void SimCalculator::Keep(StoredVariable variable) {
    const VariableKey key = KeyOf(Opts.Kind, variable);
    std::string fileName;
    {
        std::lock_guard lock(Mutex);
        const auto found = std::find_if(Vars.begin(), Vars.end(), [&](const StoredVariable& v) {
            return KeyOf(Opts.Kind, v) == key;
        });
        if (found != Vars.end()) {
            variable.FileName = found->FileName;
            variable.Archived = variable.Archived || found->Archived;
            variable.Locked = variable.Locked || found->Locked;
            *found = std::move(variable);
            fileName = found->FileName;
        } else {
            variable.FileName = FileNameFor(variable);
            fileName = variable.FileName;
            Vars.push_back(std::move(variable));
        }
    }
    Store(fileName);
}

// Like Keep but writes no file and merges no marks, so loading a directory rewrites nothing.
void SimCalculator::Put(StoredVariable variable) {
    const VariableKey key = KeyOf(Opts.Kind, variable);
    std::lock_guard lock(Mutex);
    const auto found = std::find_if(Vars.begin(), Vars.end(),
                                    [&](const StoredVariable& v) { return KeyOf(Opts.Kind, v) == key; });
    if (found != Vars.end()) *found = std::move(variable);
    else Vars.push_back(std::move(variable));
}

// Returns a copy of the first variable with that key.
std::optional<StoredVariable> SimCalculator::Find(const VariableKey& key) const {
    std::lock_guard lock(Mutex);
    for (const auto& v : Vars)
        if (KeyOf(Opts.Kind, v) == key) return v;
    return std::nullopt;
}

// Returns a copy of the first variable whose name matches, with or without its folder.
std::optional<StoredVariable> SimCalculator::FindByName(const std::string& name) const {
    std::lock_guard lock(Mutex);
    for (const auto& v : Vars)
        if (NameMatches(VariableName(Opts.Kind, v), name)) return v;
    return std::nullopt;
}

std::vector<std::string> SimCalculator::Faults() const {
    std::lock_guard lock(Mutex);
    return FaultLog;
}

int SimCalculator::ChecksumErrors() const {
    std::lock_guard lock(Mutex);
    return ChecksumErrs;
}

// Faults are kept for Faults() and also shown as notes.
void SimCalculator::Fault(const std::string& what) {
    {
        std::lock_guard lock(Mutex);
        FaultLog.push_back(what);
    }
    Say("fault: " + what);
}

// Writes the file again with every variable it holds.
void SimCalculator::Store(const std::string& fileName) {
    // The variables are collected under the lock and the image is built outside it. With no
    // directory or no variable left in that file, only a note is made.
    std::vector<StoredVariable> held;
    {
        std::lock_guard lock(Mutex);
        for (const auto& v : Vars)
            if (v.FileName == fileName) held.push_back(v);
    }
    if (!Opts.Directory || held.empty()) {
        Say("stored " + fileName);
        return;
    }
    std::vector<uint8_t> image;
    try {
        image = FileImageOf(held);
    } catch (const std::exception& e) {
        Say(std::string("cannot store a variable: ") + e.what());
        return;
    }
    const auto path = *Opts.Directory / fileName;
    if (WriteFileAtomically(path, image))
        Say("stored " + fileName + " (" + std::to_string(image.size()) + " bytes)");
    else
        Say("cannot write " + path.string());
}

// Expects at least one variable, which Store ensures. A FLASH file is the first variable's blocks
// joined together. TI-89/92 build a single file or a group file. TI-8x files are marked
// Transferred for one variable and Saved for several.
std::vector<uint8_t> SimCalculator::FileImageOf(const std::vector<StoredVariable>& variables) const {
    const uint8_t calcType = ModelCalcType(Opts.Kind);
    if (variables.front().IsFlash) {
        std::vector<uint8_t> raw;
        for (const auto& part : variables.front().Parts) raw.insert(raw.end(), part.begin(), part.end());
        return raw;
    }
    if (Family89()) {
        std::vector<files::Ti89Variable> vars;
        for (const auto& variable : variables) {
            const auto& h = variable.Header;
            files::Ti89Variable v;
            if (h.size() >= 6) {
                const std::size_t n = std::min<std::size_t>(h[5], h.size() - 6);
                v.FullName.assign(h.begin() + 6, h.begin() + 6 + n);
                v.TypeId = h[4];
            } else {
                v.TypeId = 0;
            }
            if (!variable.Parts.empty()) v.PacketData = variable.Parts.front();
            vars.push_back(std::move(v));
        }
        if (vars.size() == 1) return files::BuildTi89SingleFile(calcType, Opts.Kind == Model::TI92Plus, vars[0]);
        return files::BuildTi89GroupFile(calcType, Opts.Kind == Model::TI92Plus, vars);
    }
    std::vector<files::Ti8xVariable> vars;
    for (const auto& variable : variables) vars.push_back({variable.Header, variable.Parts});
    return files::BuildTi8xFile(calcType,
                                vars.size() == 1 ? files::Ti8xComment::Transferred
                                                 : files::Ti8xComment::Saved,
                                vars);
}

// Files are read in sorted order and names starting with a dot are skipped. Put lets a later
// file's variable replace an earlier one of the same key, together with its file name. Files of
// another model family are ignored.
void SimCalculator::LoadDirectory() {
    if (!Opts.Directory) return;
    std::error_code ec;
    std::vector<std::filesystem::path> paths;
    for (const auto& item : std::filesystem::directory_iterator(*Opts.Directory, ec))
        if (item.is_regular_file(ec) && item.path().filename().string()[0] != '.')
            paths.push_back(item.path());
    std::sort(paths.begin(), paths.end());
    const uint8_t calcType = ModelCalcType(Opts.Kind);
    for (const auto& path : paths) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        const std::string fileName = path.filename().string();
        if (!Family89()) {
            // A TI-86 backup of either length.
            auto file = files::ReadTi8xFile(image, calcType == 6 && Opts.FourPartBackup);
            if (!file && calcType == 6) file = files::ReadTi8xFile(image, !Opts.FourPartBackup);
            if (!file || file->CalcType != calcType) continue;
            for (const auto& v : file->Variables) {
                StoredVariable kept{v.Header, v.Parts, fileName};
                kept.Archived = calcType == 3 && v.Header.size() >= 13 && (v.Header[12] & 0x80);
                Put(std::move(kept));
            }
            continue;
        }
        const auto family = files::Ti89CalcTypeFromSignature(image);
        const auto table = files::ReadTi89Table(image);
        if (!family || *family != calcType || !table) continue;
        std::string folder = table->Folder.empty() ? "main" : table->Folder;
        for (const auto& entry : table->Entries) {
            // A folder entry sets the folder for the entries after it.
            if (entry.TypeId == files::Ti89FolderTypeId) {
                folder = entry.Name;
                continue;
            }
            const auto contents = files::Ti89VariableContents(image, entry.Offset);
            if (!contents) continue;
            // Kept as the calculator would announce it: folder\name, and its data packet.
            StoredVariable kept = Ti89Stored(folder + "\\" + entry.Name, entry.TypeId,
                                             {contents->begin(), contents->end()});
            kept.FileName = fileName;
            Put(std::move(kept));
        }
    }
}

// Builds what a TI-89/92 would announce and send. For 10 bytes of contents the size is 12, the
// header is the size in four little-endian bytes, the type, the name length, the name and a zero.
// The data is four zeros, the contents length high byte first, and the contents. The file name is
// left empty.
StoredVariable Ti89Stored(const std::string& fullName, uint8_t typeId,
                          const std::vector<uint8_t>& contents) {
    const auto size = static_cast<uint32_t>(contents.size()) + 2;
    std::vector<uint8_t> header = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                                   static_cast<uint8_t>(size >> 16),
                                   static_cast<uint8_t>(size >> 24), typeId,
                                   static_cast<uint8_t>(fullName.size())};
    header.insert(header.end(), fullName.begin(), fullName.end());
    header.push_back(0);
    std::vector<uint8_t> data = {0, 0, 0, 0, static_cast<uint8_t>(contents.size() >> 8),
                                 static_cast<uint8_t>(contents.size())};
    data.insert(data.end(), contents.begin(), contents.end());
    return {header, {data}, {}};
}

// For TI-89/92 it is the full announced name, folder included when present.
std::string VariableName(Model model, const StoredVariable& variable) {
    const uint8_t calcType = ModelCalcType(model);
    const auto& h = variable.Header;
    if (calcType < 8) return files::Ti8xVariableName(calcType, h);
    if (h.size() < 6) return {};
    const std::size_t n = std::min<std::size_t>(h[5], h.size() - 6);
    return std::string(h.begin() + 6, h.begin() + 6 + static_cast<std::ptrdiff_t>(n));
}

// The displays are 96×64, 128×64 or 240×128 pixels at one bit each, giving 768, 1024 or 3840
// bytes.
std::vector<uint8_t> ScreenBytes(const CalcOptions& options) {
    const uint8_t calcType = ModelCalcType(options.Kind);
    const int width = calcType <= 3 ? 96 : calcType <= 7 ? 128 : 240;
    const int height = calcType >= 8 ? 128 : 64;
    const std::size_t row = static_cast<std::size_t>(width / 8);
    std::vector<uint8_t> bytes(row * static_cast<std::size_t>(height));
    if (options.ScreenFile) {
        std::ifstream in(*options.ScreenFile, std::ios::binary);
        const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        if (const auto image = files::DecodeMonoBmp(file)) {
            // The picture's top-left corner; what it does not cover stays light.
            const std::size_t imageRow = static_cast<std::size_t>(image->Width + 7) / 8;
            for (int y = 0; y < std::min(height, image->Height); ++y)
                for (std::size_t x = 0; x < std::min(row, imageRow); ++x)
                    bytes[row * y + x] = static_cast<uint8_t>(~image->Bits[imageRow * y + x]);
            if (image->Width % 8 && imageRow <= row)
                for (int y = 0; y < std::min(height, image->Height); ++y)
                    bytes[row * y + imageRow - 1] &= static_cast<uint8_t>(0xFF << (8 - image->Width % 8));
            return bytes;
        }
    }
    // A dark first byte, then diagonal stripes, so every byte position tells.
    for (std::size_t j = 0; j < bytes.size(); ++j)
        bytes[j] = static_cast<uint8_t>((j * 7 + j / row) * 29);
    bytes[0] = 0xFF;
    return bytes;
}

void SimCalculator::QueueSend(std::vector<std::string> names) {
    std::lock_guard lock(Mutex);
    Queue.push_back({false, std::move(names)});
}

void SimCalculator::QueueBackup() {
    std::lock_guard lock(Mutex);
    Queue.push_back({true, {}});
}

// Appends without looking for a variable of the same key, and writes no file.
void SimCalculator::AddVariable(StoredVariable variable) {
    std::lock_guard lock(Mutex);
    Vars.push_back(std::move(variable));
}

// Called by ReadPacket and Run as soon as work begins.
void SimCalculator::MarkBusy() {
    std::lock_guard lock(Mutex);
    Idle = false;
}

// True once the thread is idle or stopped, false when the timeout passes first.
bool SimCalculator::WaitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(Mutex);
    return IdleChanged.wait_for(lock, timeout, [&] { return Idle || !Running; });
}

int SimCalculator::PendingSends() const {
    std::lock_guard lock(Mutex);
    return static_cast<int>(Queue.size());
}

int SimCalculator::SentCount() const {
    std::lock_guard lock(Mutex);
    return Sent;
}

// Reads one packet and tells whether it had the given command.
bool SimCalculator::Expect(uint8_t command, std::chrono::milliseconds timeout) {
    Packet reply;
    return ReadPacket(reply, timeout) && reply.Command == command;
}

// The VarHeader as it goes out, with the faults asked for.
std::vector<uint8_t> SimCalculator::Announced(const StoredVariable& variable) const {
    // NameOverride replaces the name in each family's layout. TI-89/92 take up to 255 bytes
    // followed by a zero, TI-82/83 take eight bytes padded with zeros, and TI-85/86 take a
    // length-prefixed name of at most 8. AnnounceSize maps the real size to the announced one,
    // written back little-endian. The parts are sent unchanged.
    std::vector<uint8_t> h = variable.Header;
    const bool family89 = Family89();
    if (Opts.NameOverride) {
        const std::string& name = *Opts.NameOverride;
        if (family89 && h.size() >= 6) {
            h.resize(6);
            h[5] = static_cast<uint8_t>(std::min<std::size_t>(name.size(), 255));
            h.insert(h.end(), name.begin(), name.begin() + h[5]);
            h.push_back(0);
        } else if (!family89 && ModelCalcType(Opts.Kind) <= 3 && h.size() >= 11) {
            for (std::size_t i = 0; i < 8; ++i) h[3 + i] = i < name.size() ? name[i] : 0;
        } else if (!family89 && h.size() >= 4) {
            const std::size_t n = std::min<std::size_t>(name.size(), 8);
            h.erase(h.begin() + 4, h.begin() + 4 + std::min<std::size_t>(h[3], h.size() - 4));
            h[3] = static_cast<uint8_t>(n);
            h.insert(h.begin() + 4, name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n));
        }
    }
    if (Opts.AnnounceSize) {
        if (family89 && h.size() >= 4) {
            const uint32_t real = static_cast<uint32_t>(h[0] | (h[1] << 8) | (h[2] << 16)) |
                                  (static_cast<uint32_t>(h[3]) << 24);
            const uint32_t size = Opts.AnnounceSize(real);
            for (int i = 0; i < 4; ++i) h[i] = static_cast<uint8_t>(size >> (8 * i));
        } else if (!family89 && h.size() >= 2) {
            const uint32_t size = Opts.AnnounceSize(static_cast<uint32_t>(h[0] | (h[1] << 8)));
            h[0] = static_cast<uint8_t>(size);
            h[1] = static_cast<uint8_t>(size >> 8);
        }
    }
    return h;
}

// A backup held in memory is sent as it is. Otherwise three parts are made: patterns of 1024 and
// 256 bytes, then all the variables' data joined together. That data is cut to 0xFFFF bytes to fit
// its 16-bit size, or replaced by a 64-byte pattern when empty. A TI-86 with FourPartBackup adds a
// fourth part of 32 bytes, which the header does not size.
StoredVariable SimCalculator::BackupOfMemory() const {
    const uint8_t calcType = ModelCalcType(Opts.Kind);
    std::vector<uint8_t> all;
    {
        std::lock_guard lock(Mutex);
        // A backup it was given is its memory image: that is what it sends.
        for (const auto& v : Vars)
            if (IsBackup(Opts.Kind, v)) return v;
        for (const auto& v : Vars)
            for (const auto& part : v.Parts) all.insert(all.end(), part.begin(), part.end());
    }
    auto pattern = [](std::size_t size, uint8_t seed) {
        std::vector<uint8_t> bytes(size);
        // Byte i is seed + 13*i, mod 256.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
        return bytes;
    };
    // System area, symbol table, then the user memory: its variables' data.
    std::vector<std::vector<uint8_t>> parts = {pattern(1024, 1), pattern(256, 2), all};
    if (parts[2].size() > 0xFFFF) parts[2].resize(0xFFFF);
    if (parts[2].empty()) parts[2] = pattern(64, 3);
    if (calcType == 6 && Opts.FourPartBackup) parts.push_back(pattern(32, 4));
    const uint8_t type = files::BackupTypeId(calcType);
    std::vector<uint8_t> header = {static_cast<uint8_t>(parts[0].size()),
                                   static_cast<uint8_t>(parts[0].size() >> 8),
                                   type,
                                   static_cast<uint8_t>(parts[1].size()),
                                   static_cast<uint8_t>(parts[1].size() >> 8),
                                   static_cast<uint8_t>(parts[2].size()),
                                   static_cast<uint8_t>(parts[2].size() >> 8),
                                   0x00,
                                   0x00};
    return {header, parts, "backup"};
}

// VAR, the PC's ACK and CTS, the calculator's ACK, then each part with the
// PC's ACK. started tells whether the PC took anything of it.
bool SimCalculator::SendVariable(const StoredVariable& variable, bool first, bool& started) {
    using namespace std::chrono_literals;
    const auto announce = first ? std::optional(20ms) : std::nullopt;
    if (first && Family89()) {
        for (int i = 0; i < Opts.ReadyPackets; ++i) {
            if (!SendPacket(CmdRdy, {}, false, i == 0 && !started ? announce : std::nullopt))
                return false;
            started = true;
        }
    }
    const bool announced = SendPacket(CmdVar, Announced(variable), true,
                                      started ? std::nullopt : announce);
    if (!announced) return false;
    started = true;
    if (!Expect(CmdAck, Opts.ExchangeTimeout)) return false;
    Packet answer;
    if (!ReadPacket(answer, Opts.AnswerTimeout)) {
        Say("no CTS: the variable is left out");
        return true;
    }
    if (answer.Command != CmdCts) return false;
    if (!SendShort(CmdAck)) return false;
    for (const auto& part : variable.Parts) {
        if (!SendPacket(CmdData, part, true)) return false;
        if (!Expect(CmdAck, Opts.ExchangeTimeout)) return false;
    }
    return true;
}

namespace {

std::string SplitName(const std::string& full) {
    const auto slash = full.find('\\');
    return slash == std::string::npos ? full : full.substr(slash + 1);
}

} // namespace

// Returning true removes the transmission from the queue: either it completed, or it began and was
// given up. Names not found are noted and left out. A TI-89/92 backup request is only noted and
// dropped.
bool SimCalculator::SendTransmission(const Transmission& transmission) {
    bool started = false;
    auto finish = [&](bool complete) {
        // Given up once begun: a calculator shows its link error and forgets it.
        if (complete) {
            std::lock_guard lock(Mutex);
            ++Sent;
        } else if (started) {
            Say("transmission given up");
        }
        return complete || started;
    };
    if (transmission.Backup) {
        if (Family89()) {
            Say("this model sends no backup");
            return true;
        }
        return finish(SendVariable(BackupOfMemory(), true, started));
    }

    std::vector<StoredVariable> chosen;
    {
        std::lock_guard lock(Mutex);
        if (transmission.Names.empty()) {
            for (const auto& v : Vars)
                if (!v.IsFlash) chosen.push_back(v);
        } else {
            for (const auto& name : transmission.Names) {
                const auto found = std::find_if(Vars.begin(), Vars.end(), [&](const StoredVariable& v) {
                    const std::string full = VariableName(Opts.Kind, v);
                    return !v.IsFlash && (full == name || SplitName(full) == name);
                });
                if (found != Vars.end()) chosen.push_back(*found);
                else Say("no variable " + name);
            }
        }
    }
    using namespace std::chrono_literals;
    // With SendEach, each variable goes out as its own transmission with its own EOT and ACK.
    if (Opts.SendEach && chosen.size() > 1) {
        // A transmission each: its VAR, its data and its EOT, the next at once.
        for (const auto& variable : chosen) {
            if (!SendVariable(variable, true, started)) return finish(false);
            if (!SendShort(CmdEot) || !Expect(CmdAck, Opts.ExchangeTimeout)) return finish(false);
        }
        return finish(true);
    }
    for (std::size_t i = 0; i < chosen.size(); ++i)
        if (!SendVariable(chosen[i], i == 0, started)) return finish(false);
    // An EOT with nothing sent before it waits 20 ms for its first byte, so an empty selection
    // sends only the EOT.
    if (!SendPacket(CmdEot, {}, false, started ? std::nullopt : std::optional(20ms))) return finish(false);
    started = true;
    return finish(Expect(CmdAck, Opts.ExchangeTimeout));
}

// ACK, then the display as one data packet. The PC reads no checksum: its
// line reset ends the packet.
void SimCalculator::SendScreen() {
    // Only the ACK is checked; whether the data packet goes out is not.
    if (!SendShort(CmdAck)) return;
    SendPacket(CmdData, ScreenBytes(Opts), true);
}

} // namespace lodestrum::vcalc
