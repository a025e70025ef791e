#pragma once

#include "engine/VirtualCable.h"
#include "platform/ByteChannel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lodestrum::engine {

// Which cable a job talks through, chosen once when it is created.
enum class CableKind : uint8_t {
    Port,       // the two-wire cable on one of the eight port addresses
    Virtual,    // the rings of the virtual link
    Gray,       // a gray serial link on a tty
    SilverLink, // the USB cable
    TiEmu,      // the emulator's FIFOs
};

struct CableChoice {
    CableKind Kind = CableKind::Port;
    std::string Device; // the tty of a gray link
};

// The settings store's value for a byte cable chosen in the port selector; a
// store without it keeps the port of "Link Port".
inline constexpr const char* CableSettingName = "Link Cable";

// "gray:/dev/ttyUSB0", "silverlink", "tiemu", "virtual", "port": the form
// the settings store and the command line use.
std::string CableChoiceText(const CableChoice& choice);
// False for a text that names no cable.
bool ParseCableChoice(const std::string& text, CableChoice& choice);

// A byte link: the job's cable when it is not the two-wire one. Each call
// waits one short slice at most; the job tests its stop flag in between.
class ByteCable {
public:
    enum class Io { Done, Idle, Failed };

    virtual ~ByteCable() = default;
    virtual std::string Name() const = 0;
    // Only the virtual link inverts its bytes with the lines' setting; the
    // other cables' own hardware does the line work.
    virtual bool FollowsInversion() const { return false; }
    virtual bool Attach(std::string& error) = 0;
    virtual Io Put(uint8_t value) = 0;
    virtual Io Get(uint8_t& value) = 0;
    // The end of a job: discard what still comes until the cable is silent,
    // then the cable's own reset. stopped() ends it early.
    virtual void Drain(const std::function<bool()>& stopped) = 0;
    virtual void Detach() = 0;
    virtual std::string Error() const = 0;
};

// The clocks a cable borrows from its job, so tests can replace them.
struct CableClock {
    std::function<void(int)> Pause;
    std::function<uint32_t()> Now;
};

// The virtual link's rings with their 50 ms pauses.
std::unique_ptr<ByteCable> MakeVirtualCable(VirtualCable* virtualCable, CableClock clock);
// A cable of whole bytes over a channel; waits of 10 ms at most.
std::unique_ptr<ByteCable> MakeChannelCable(std::unique_ptr<platform::ByteChannel> channel,
                                            CableClock clock);
// A byte cable the system offers now, found without sending anything.
struct FoundCable {
    CableChoice Choice;
    std::string Label;   // "Gray link /dev/ttyUSB0", "SilverLink USB", "TiEmu"
    bool Usable = true;  // false: there, but it cannot work (a SilverLink without firmware)
    std::string Note;    // what detection says about it
};
// Serial devices (as possible gray links), a SilverLink, a running TiEmu.
std::vector<FoundCable> FindSystemCables();

// The channel of a real gray link, SilverLink or TiEmu; nullptr for the others.
std::unique_ptr<platform::ByteChannel> OpenSystemChannel(const CableChoice& choice);

} // namespace lodestrum::engine
