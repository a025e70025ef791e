#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace lodestrum::platform {

// The PC's end of a cable whose own hardware (or emulator) does the line
// work, so that whole bytes go in and out. Waits block in the kernel or in
// the USB library for at most the slice given, so the caller can test its
// stop flag between slices without a busy poll.
class ByteChannel {
public:
    enum class Io { Done, Idle, Failed };

    virtual ~ByteChannel() = default;
    // "Gray link /dev/ttyUSB0", "SilverLink USB", "TiEmu": for boxes and lists.
    virtual std::string Name() const = 0;
    // Takes the cable for one job; false with a reason and the fix.
    virtual bool Open(std::string& error) = 0;
    // Gives the cable back; safe to call twice and after a failed Open.
    virtual void Close() = 0;
    virtual Io Write(uint8_t value, std::chrono::milliseconds slice) = 0;
    virtual Io Read(uint8_t& value, std::chrono::milliseconds slice) = 0;
    // Pushes out what Write kept back (a cable that sends blocks).
    virtual Io Flush(std::chrono::milliseconds slice) {
        (void)slice;
        return Io::Done;
    }
    // The cable's own reset at the end of a job, where it has one.
    virtual void Reset() {}
    // Why the last Failed came, in words for the user.
    virtual std::string Error() const = 0;
};

} // namespace lodestrum::platform
