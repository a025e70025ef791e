#pragma once

#include "platform/ByteChannel.h"
#include "platform/DescriptorIo.h"
#include "platform/TiEmuNames.h"

#include <string>
#include <vector>

namespace lodestrum::platform {

// The PC's end of TiEmu's virtual cable: attached for a job (the count
// raised to 2, the FIFOs opened) and detached after it, once TiEmu has taken
// every byte, so that the emulator keeps working with other programs. `io`
// carries the job's bytes through the open FIFOs and makes the waits.
class TiEmuLink final : public ByteChannel {
public:
    explicit TiEmuLink(std::string folder = TiEmuFolder(),
                       DescriptorIo io = SystemDescriptorIo());
    ~TiEmuLink() override;

    std::string Name() const override { return "TiEmu"; }
    bool Open(std::string& error) override;
    void Close() override;
    Io Write(uint8_t value, std::chrono::milliseconds slice) override;
    Io Read(uint8_t& value, std::chrono::milliseconds slice) override;
    std::string Error() const override { return LastError; }

private:
    // False (with the reason in LastError) once the emulator has gone.
    bool EmulatorAlive();
    Io Fail(const std::string& reason);

    std::string Folder;
    DescriptorIo Calls;
    int ShmId = -1;
    volatile int* Count = nullptr;
    int In = -1;    // .vlc_0_1
    int Dummy = -1; // a reader of .vlc_1_0 that is never read
    int Out = -1;   // .vlc_1_0
    std::vector<uint8_t> Pending;
    std::size_t PendingAt = 0;
    std::string LastError;
};

// What sits in a folder: nothing, a running emulator, or what a crashed one
// left (the FIFOs and a segment nobody has attached).
enum class TiEmuState { Absent, Running, Busy, Stale };
TiEmuState ProbeTiEmu(const std::string& folder = TiEmuFolder());

} // namespace lodestrum::platform
