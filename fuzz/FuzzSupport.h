#pragma once

#include "engine/TTransT.h"
#include "platform/ByteChannel.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace lodestrum::fuzz {

// The calculator's side of a job's link, played by the fuzzer: what the PC
// sends is thrown away, what it reads comes from `incoming` until that runs
// out, and then the job is stopped, as a user would stop a silent calculator.
class ScriptedLink : public engine::VirtualCable {
  public:
    explicit ScriptedLink(std::span<const uint8_t> incoming) : Incoming(incoming) {}
    void Attach(engine::TTransThread* job) { Job.store(job); }

    bool RingHasData() override;
    uint8_t RingGetByte() override { return Incoming[Position++]; }
    bool RingHasRoom() override { return true; }
    bool RingPutByte(uint8_t value) override {
        ++Sent;
        (void)value;
        return true;
    }
    std::size_t BytesSent() const { return Sent; }
    // The rest of the script is never said.
    void HangUp() { Position = Incoming.size(); }

  private:
    std::span<const uint8_t> Incoming;
    std::size_t Position = 0;
    std::size_t Sent = 0;
    std::atomic<engine::TTransThread*> Job{nullptr};
};

// A front end that answers everything at once, on the caller's thread, which
// is also the job's.
class FuzzHost : public engine::JobHost {
  public:
    void Synchronize(const std::function<void()>& fn) override { fn(); }
    void Post(std::function<void()> fn) override;
    void ShowStatus(const std::string&) override {}
    void ShowCalcType(uint8_t, const std::string&) override {}
    void ShowProgress(int) override {}
    void RefreshFileList() override {}
    void ShowError(const std::string&, const std::string&) override {}
    bool AskYesNo(const std::string&, const std::string&, engine::MessageIcon) override {
        return Answer;
    }
    std::optional<std::string> AskSaveFileName(const engine::SaveDialogRequest& request) override;
    void ShowScreenImage(const engine::MonoImage& image) override;

    // Runs the job's completion (the job deletes itself); it is queued by then.
    void RunCompletion();

    bool Answer = true;
    std::string SaveName; // empty: the dialog is cancelled

  private:
    std::vector<std::function<void()>> Queue;
};

// Runs one job of `op` over the scripted link to its end on the calling
// thread, with the pauses skipped. `settings` as the window would fill them.
void RunJob(uint8_t op, const std::string& fileName, const engine::JobSettings& settings,
            uint8_t calcType, std::span<const uint8_t> incoming, FuzzHost& host);

// What one read or one write of a byte cable meets at the far end.
enum class FarEvent : uint8_t {
    Bytes,       // bytes arrive (a read) or the byte goes out (a write)
    Nothing,     // nothing yet: the slice passes, the pipe is full
    Interrupted, // a signal, a spurious wake-up, a transfer cut by its time-out
    HangUp,      // the far end closed its side
    Error,       // an I/O error
    Stall,       // a stalled pipe, a read that would block after all
    Gone,        // the device or the emulator went away for good
    Empty,       // a read of nothing without an error
    Partial,     // a write of which only Count bytes crossed
};

struct FarStep {
    FarStep(FarEvent what = FarEvent::Nothing, std::span<const uint8_t> data = {})
        : What(what), Data(data) {}
    FarEvent What;
    std::span<const uint8_t> Data; // Bytes: what arrives now
    uint8_t Count = 0;             // Partial
};

// The far end of a byte cable, played by the fuzzer. Its input is a list of
// records, taken in turn by the cable's reads and writes:
//   00-DF      N+1 bytes arrive          E0 lo hi   that many bytes arrive
//   E1-E7      a read meets Nothing, Interrupted, HangUp, Error, Stall, Gone, Empty
//   E8 n       a write gets n bytes through   E9-EF  a write meets (as E1-E7)
//   F0-FF      a read finds nothing yet
// Arriving bytes are handed out in pieces as large as the reads ask for. A
// read that meets a write's record passes it over; a write that meets
// anything else goes through. When the list runs out the job is stopped, as
// a user stops a silent calculator, and writes go through.
class CableScript {
  public:
    explicit CableScript(std::span<const uint8_t> records) : Records(records) {}
    void Attach(engine::TTransThread* job) { Job = job; }

    FarStep NextRead(std::size_t room);
    FarStep NextWrite();

  private:
    std::span<const uint8_t> Records;
    std::size_t At = 0;
    std::span<const uint8_t> Chunk; // what is left of a record of bytes
    engine::TTransThread* Job = nullptr;
};

// The job a cable harness runs, chosen by its input's first two bytes:
//   a: bits 0-2 the operation (receive, receive group, screen, send one,
//      send in a series, end a series, silent listing, silent get),
//      bits 3-5 the model, 0x40 the answer to questions, 0x80 a save name
//      (and, for a send, the second half of the example files);
//   b: bits 0-2 the example file sent, 0x08-0x80 the options (TI-86 four
//      parts, clipped screen, save as 92 Plus / get all, no folder name /
//      group file, send to folder).
// `open` makes the job's channel. The job runs on the fuzzer's thread with
// the pauses skipped; the script stops it when it runs out. Then it checks
// what every job must leave: its end posted, no piece of a file.
void RunCableJob(uint8_t a, uint8_t b, engine::CableKind kind,
                 const std::function<std::unique_ptr<platform::ByteChannel>()>& open,
                 CableScript& script);

// Keeps this process's shared-memory blocks under a name space of its own, so
// that a ring name an input makes up never reaches a ring of a program or
// emulator running beside the fuzzer. Called before the first ring is made.
void IsolateSharedMemory();

// A fresh private folder the harness works in (files a job writes land there).
const std::string& WorkFolder();
void EmptyWorkFolder();

} // namespace lodestrum::fuzz
