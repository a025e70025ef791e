#pragma once

#include "platform/SimCable.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace lodestrum::vcalc {

// The calculator's end of a cable that carries whole bytes over file
// descriptors: a serial device or pseudo-terminal, or an emulator's FIFOs.
// Reads are buffered; every wait is bounded and gives up on Cancel.
class FdLink : public platform::ByteLink {
public:
    std::optional<uint8_t> GetByte(std::chrono::milliseconds timeout) override;
    bool PutByte(uint8_t value, std::chrono::milliseconds timeout) override;
    bool TakeReset() override { return false; }
    void Cancel() { Cancelled.store(true); }

protected:
    // The descriptors of this moment; -1 when there is none yet.
    virtual int ReadFd() = 0;
    virtual int WriteFd() = 0;
    // False while the cable carries nothing (nobody attached at the PC's end).
    virtual bool Open() { return true; }
    // The writer found nobody reading any more.
    virtual void WriterLost() {}

    std::atomic<bool> Cancelled{false};

private:
    std::vector<uint8_t> Pending;
    std::size_t PendingAt = 0;
};

// The far end of a gray link: a new pseudo-terminal, or a serial device.
class SerialFarEnd final : public FdLink {
public:
    ~SerialFarEnd() override;
    // path "pty" makes a pseudo-terminal; Path() then names its PC side.
    bool Start(const std::string& path, std::string& error);
    const std::string& Path() const { return DevicePath; }

protected:
    int ReadFd() override { return Fd; }
    int WriteFd() override { return Fd; }

private:
    int Fd = -1;
    // The PC side held open here too, so the terminal keeps its settings and
    // bytes written between jobs wait instead of failing.
    int Keep = -1;
    std::string DevicePath;
};

// The emulator's end of TiEmu's virtual cable: the two FIFOs in a folder and
// the reference count in a SysV segment keyed on that folder, as TiEmu makes
// them. Bytes move only while a PC end has raised the count to 2.
class TiEmuFarEnd final : public FdLink {
public:
    explicit TiEmuFarEnd(std::string folder) : Folder(std::move(folder)) {}
    ~TiEmuFarEnd() override;
    bool Start(std::string& error);
    // Removes the segment and the FIFOs, as an emulator that ends cleanly does.
    void Remove();

protected:
    int ReadFd() override;
    int WriteFd() override;
    bool Open() override;
    void WriterLost() override;

private:
    std::string Folder;
    int ShmId = -1;
    volatile int* Count = nullptr;
    int In = -1;  // .vlc_1_0, read here
    int Out = -1; // .vlc_0_1, written here once the PC reads it
};

} // namespace lodestrum::vcalc
