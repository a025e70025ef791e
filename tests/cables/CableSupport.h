#pragma once

#include "engine/Cable.h"
#include "support/JobRig.h"
#include "support/TempDir.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lodestrum::testkit {

// lodestrum-vcalc in a process of its own, with pipes on its standard input
// and output. SIGKILL at the end, should it still run.
class FarEndProcess {
public:
    FarEndProcess(std::vector<std::string> args, std::vector<std::string> environment = {});
    ~FarEndProcess();
    FarEndProcess(const FarEndProcess&) = delete;
    FarEndProcess& operator=(const FarEndProcess&) = delete;

    // The first line it prints on standard output ("" on time-out).
    std::string FirstLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool Command(const std::string& line);
    void Signal(int number);
    // Its exit status, or -1 when it did not end in time.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    pid_t Pid() const { return Child; }

private:
    pid_t Child = -1;
    int Input = -1;
    int Output = -1;
};

// Passes a channel's calls on and keeps every byte that crossed.
class RecordingChannel : public platform::ByteChannel {
public:
    struct Log {
        std::mutex Mutex;
        std::vector<uint8_t> Put, Got;
    };
    RecordingChannel(std::unique_ptr<platform::ByteChannel> inner, std::shared_ptr<Log> log)
        : Inner(std::move(inner)), Bytes(std::move(log)) {}
    std::string Name() const override { return Inner->Name(); }
    bool Open(std::string& error) override { return Inner->Open(error); }
    void Close() override { Inner->Close(); }
    Io Write(uint8_t value, std::chrono::milliseconds slice) override;
    Io Read(uint8_t& value, std::chrono::milliseconds slice) override;
    Io Flush(std::chrono::milliseconds slice) override { return Inner->Flush(slice); }
    void Reset() override { Inner->Reset(); }
    std::string Error() const override { return Inner->Error(); }

private:
    std::unique_ptr<platform::ByteChannel> Inner;
    std::shared_ptr<Log> Bytes;
};

enum class FarKind { Gray, TiEmu };
const char* FarKindName(FarKind kind);

// A job rig whose cable is a gray link on a pseudo-terminal or TiEmu's cable
// in a folder of its own, with lodestrum-vcalc at the far end. Jobs run in
// Work, made the current folder.
class ByteCableRig {
public:
    ByteCableRig(FarKind kind, const std::string& model,
                 const std::vector<std::filesystem::path>& memoryFiles = {},
                 std::vector<std::string> moreArgs = {});
    ~ByteCableRig();

    // Starts (again) the far end; false when it did not come up.
    bool StartFarEnd();
    bool Ready() const { return Up; }
    engine::TTransThread* Start(uint8_t op, const std::string& fileName = "");
    bool WaitEnded(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::vector<uint8_t> Put();
    std::vector<uint8_t> Got();
    void ClearBytes();

    FarKind Kind;
    std::string Model;
    std::vector<std::string> MoreArgs;
    TempDir Memory;
    TempDir Work;
    TempDir TiEmuDir;
    std::string Device; // the pty of a gray link
    std::unique_ptr<FarEndProcess> Far;
    std::shared_ptr<RecordingChannel::Log> Bytes = std::make_shared<RecordingChannel::Log>();
    JobRig Rig;

private:
    std::filesystem::path Previous;
    int Jobs = 0;
    bool Up = false;
};

std::string VcalcPath();

} // namespace lodestrum::testkit
