#pragma once

#include "platform/SimCable.h"
#include "vcalc/SilentAnswers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lodestrum::vcalc {

// Models and the machine ID each sends in its packets.
enum class Model : uint8_t {
    TI82 = 0x82,
    TI83 = 0x83,
    TI85 = 0x85,
    TI86 = 0x86,
    TI89 = 0x98,
    TI92Plus = 0x88,
    TI92 = 0x89,
};

// "82", "83", "85", "86", "89", "92P", "92" (case-insensitive); nullopt otherwise.
std::optional<Model> ParseModel(const std::string& text);
// The CalcType of the model's file family: 2, 3, 5, 6, 8 or 9.
uint8_t ModelCalcType(Model model);

struct CalcOptions {
    Model Kind = Model::TI83;
    // Files there are the memory at start; received variables are written there.
    std::optional<std::filesystem::path> Directory;
    // Refuse every variable with this SKIP code (1 to 255), or as archived
    // (SkipAsArchived).
    int SkipCode = 0;
    // For tests: the SKIP code for the n-th variable announced (0-based), 0 to accept.
    // Takes the place of SkipCode when set.
    std::function<int(int)> Refuse;
    bool Silent = false;    // read, never answer
    // Not in its receive screen: a VAR goes unanswered, while the requests a
    // PC makes without the user (listing, request, request-to-send) are answered.
    bool NotReceiving = false;
    // Free memory a listing reports, before what the variables take.
    uint32_t FreeMemory = 24000;
    bool Log = false;       // a line per packet and stored variable on stderr
    // How long the calculator waits for the PC inside an exchange before it
    // gives up and returns to waiting for a new one.
    std::chrono::milliseconds ExchangeTimeout{3000};

    // Sending, as if the user pressed send on the calculator once the link is
    // up: "all" or NAME,... of its memory, and a backup of it.
    std::string SendOnStart;
    bool BackupOnStart = false;
    // TI-86: the backup goes in four parts instead of three.
    bool FourPartBackup = false;
    // TI-89/92: RDY packets sent before the first VAR of a transmission.
    int ReadyPackets = 0;
    // How long it waits for the PC's CTS after a VAR: the PC may be asking
    // its user first. Without one it goes on with the next variable.
    std::chrono::milliseconds AnswerTimeout{60000};
    // A 1-bit BMP shown on its screen; a test pattern otherwise.
    std::optional<std::filesystem::path> ScreenFile;

    // Faults of what it sends, on request.
    std::optional<std::string> NameOverride; // every variable announced under this name
    std::function<uint32_t(uint32_t)> AnnounceSize; // the size a VAR announces, from the real one
    bool WrongChecksums = false;             // every VAR and DATA checksum off by one

    // What its memory holds at most, in bytes of variable data; a variable
    // that would go beyond it is refused with SKIP code 3. Unset: the model's
    // own (DefaultMemoryLimit).
    std::optional<uint32_t> MemoryLimit;
    // Refuses the FLASH block of this index (0 is the first) with
    // FlashBlockSkipCode, after the blocks before it were taken; -1 never.
    int RefuseFlashBlock = -1;
    int FlashBlockSkipCode = 2;
    // Several variables each in a transmission of its own (VAR ... EOT per
    // variable, the next at once), as a 68k calculator's own send does;
    // otherwise all of them in one transmission ended by one EOT.
    bool SendEach = false;
    // Names (as VariableName gives them) of variables held archived: one sent
    // over them is refused with ArchivedSkipCode.
    std::vector<std::string> Archived;
    // For tests that provoke them: what it records of a faulty PC
    // (Faults()) does not fail the test rigs.
    bool FaultsExpected = false;
};

// Bytes of variable data a model's memory holds.
uint32_t DefaultMemoryLimit(Model model);
// The SKIP codes it refuses with: out of memory, and a variable archived
// over which nothing can be written.
inline constexpr uint8_t OutOfMemorySkipCode = 3;
inline constexpr uint8_t ArchivedSkipCode = 0;
// CalcOptions::SkipCode for refusing every variable as archived.
inline constexpr int SkipAsArchived = 0x100;
// The answer to a packet whose checksum is wrong: send it again.
inline constexpr uint8_t CheckErrorCommand = 0x5A;

// One packet as it crossed the link.
struct Packet {
    bool FromCalculator = false;
    uint8_t MachineId = 0;
    uint8_t Command = 0;
    uint16_t Length = 0;
    std::vector<uint8_t> Data;
    uint16_t Checksum = 0; // as carried (0 for packets without data)
    bool ChecksumWrong = false; // carried one that is not the sum of its data
    std::string Describe() const;
};

// A variable in the calculator's memory: the header the PC announced it
// with (the TI-8x VarHeader, exactly) and its data parts.
struct StoredVariable {
    std::vector<uint8_t> Header;
    std::vector<std::vector<uint8_t>> Parts;
    std::string FileName; // the file in Directory that holds it
    bool IsFlash = false;  // a FLASH application or AMS: Parts are its blocks
    bool Archived = false;
    bool Locked = false;
};

// What a calculator tells variables apart by: one with the same key replaces
// it. TI-82/83: the name bytes and the type, where a real and a complex (a
// list and a complex list, a program and a protected one) share their
// place; TI-85/86: the name alone; TI-89/92: folder ("main" when the name
// has none) and name. A backup is the memory image (one at most), a FLASH
// application its name.
struct VariableKey {
    enum class Kind : uint8_t { Variable, Backup, Flash };
    Kind What = Kind::Variable;
    std::string Folder;
    std::vector<uint8_t> Name;
    int TypeClass = -1; // -1 where the type does not count
    bool operator==(const VariableKey&) const = default;
};
VariableKey KeyOf(Model model, const StoredVariable& variable);
// True for a TI-82/83/85/86 backup.
bool IsBackup(Model model, const StoredVariable& variable);
// Bytes the variable takes of the memory limit (0 for backups and FLASH).
uint32_t MemoryUse(Model model, const StoredVariable& variable);

// What a TI-89/92 keeps of a variable, as it would announce it: the VarHeader
// (size, type ID, name length, name, zero) and one data packet (four zero
// bytes, the size big-endian, the contents).
StoredVariable Ti89Stored(const std::string& fullName, uint8_t typeId,
                          const std::vector<uint8_t>& contents);
// The name a user picks a variable by: the TI-8x name, or the TI-89/92 name as
// announced (folder\name or name).
std::string VariableName(Model model, const StoredVariable& variable);
// The display bytes the calculator sends for a screen request: from the image
// file when one is set (cut or padded to the model's display), a test pattern
// otherwise; a set bit is a dark pixel.
std::vector<uint8_t> ScreenBytes(const CalcOptions& options);

// The calculator's end of a link: it answers what the PC sends, keeps what
// it receives, and records every packet both ways. It runs on a thread of
// its own over a ByteLink (the simulated cable, or a virtual-link ring).
class SimCalculator {
public:
    SimCalculator(platform::ByteLink& link, CalcOptions options);
    ~SimCalculator();
    SimCalculator(const SimCalculator&) = delete;
    SimCalculator& operator=(const SimCalculator&) = delete;

    void Start();
    void Stop();

    std::vector<Packet> Transcript() const;
    void ClearTranscript();
    // Its last lines of log (what --log prints), kept to explain a failure.
    std::vector<std::string> Notes() const;
    // Its memory in order: variables, its backup and FLASH applications.
    std::vector<StoredVariable> Memory() const;
    std::optional<StoredVariable> Find(const VariableKey& key) const;
    // By the name a user picks it by (VariableName, or the name without folder).
    std::optional<StoredVariable> FindByName(const std::string& name) const;
    // What it found wrong in what the PC sent: checksums (each answered with
    // CheckErrorCommand), machine IDs of another family, lengths that
    // disagree with the data. A line each.
    std::vector<std::string> Faults() const;
    int ChecksumErrors() const;
    // Transmissions closed by an EOT from the PC.
    int EotCount() const;
    const CalcOptions& Options() const { return Opts; }

    // Sending on request: the named variables (all of them when names is
    // empty) and an EOT, or a backup of the memory. It starts once the lines
    // are quiet and the PC takes the first bit, and gives up a transmission
    // the PC stops answering.
    void QueueSend(std::vector<std::string> names = {});
    void QueueBackup();
    // Adds a variable to the memory without a transfer (for tests). As
    // given: it replaces nothing, so a test can hold what no calculator would.
    void AddVariable(StoredVariable variable);
    // Keeps a variable as a calculator would: in the place of the one of the
    // same key, else after the others.
    void Put(StoredVariable variable);
    // Transmissions queued and not yet sent or given up.
    int PendingSends() const;
    // Transmissions that went to their end.
    int SentCount() const;
    // Waits until it is done with what it was handling and listens again. A
    // PC's last packet can end its job before the calculator has kept what
    // came: a FLASH sender's EOT has no answer.
    bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    void Run();
    bool ReadPacket(Packet& packet, std::chrono::milliseconds firstByteTimeout);
    bool SendPacket(uint8_t command, const std::vector<uint8_t>& data, bool withData,
                    std::optional<std::chrono::milliseconds> firstByteTimeout = std::nullopt);
    bool SendShort(uint8_t command) { return SendPacket(command, {}, false); }
    bool Expect(uint8_t command, std::chrono::milliseconds timeout);
    struct Transmission {
        bool Backup = false;
        std::vector<std::string> Names;
    };
    // false when the PC never took the first byte: the transmission stays queued.
    bool SendTransmission(const Transmission& transmission);
    bool SendVariable(const StoredVariable& variable, bool first, bool& started);
    StoredVariable BackupOfMemory() const;
    // The SKIP code for a VAR, 0 to take it.
    int RefusalFor(const Packet& var, bool flash);
    void Fault(const std::string& what);
    void CheckLengths(const Packet& var, const std::vector<std::vector<uint8_t>>& parts);
    // Put, under a file name of its own, and writes the file holding it.
    void Keep(StoredVariable variable);
    std::vector<uint8_t> Announced(const StoredVariable& variable) const;
    void SendScreen();
    void HandleVar(const Packet& var);
    void ReceiveFlash(const Packet& var, bool refused = false);
    // The PC's requests: listing, a variable by name, and a request-to-send
    // (SilentAnswers.cpp).
    void AnswerRequest(const Packet& request);
    void AnswerRts(const Packet& rts);
    void AnswerListing(const Packet& request);
    void AnswerVariable(const Packet& request);
    std::vector<LinkItem> LinkItems() const;
    bool Family89() const;
    std::string FileNameFor(const StoredVariable& variable) const; // Mutex held
    std::vector<uint8_t> FileImageOf(const std::vector<StoredVariable>& variables) const;
    void LoadDirectory();
    void Store(const std::string& fileName);
    void Say(const std::string& line) const;
    void MarkBusy();
    uint8_t MachineId() const { return static_cast<uint8_t>(Opts.Kind); }

    platform::ByteLink& Link;
    CalcOptions Opts;
    std::atomic<bool> Running{false};
    std::thread Thread;
    mutable std::mutex Mutex;
    mutable std::condition_variable IdleChanged;
    bool Idle = false; // guarded by Mutex
    static constexpr std::size_t MaxNotes = 200;
    mutable std::mutex NotesMutex;
    mutable std::deque<std::string> NotesLog;
    std::vector<Packet> Log;
    std::vector<StoredVariable> Vars;
    int Eots = 0;
    std::vector<std::string> FaultLog;
    int ChecksumErrs = 0;
    int VarsAnnounced = 0;
    std::vector<Transmission> Queue;
    int Sent = 0;
    // A backup whose fourth part may still come.
    std::optional<std::size_t> OpenBackup;
};

} // namespace lodestrum::vcalc
