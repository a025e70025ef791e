/*
 * Provides two byte cables behind the ByteCable interface: one over the virtual link's rings and
 * one over a platform ByteChannel. Each Put or Get waits one short pause or slice at most and
 * reports Idle rather than blocking. That lets the calling job test its stop flag between calls.
 * Drain, called at the end of a job, throws away incoming bytes until the line has been silent for
 * 50 ms. The text helpers convert a CableChoice to and from its stored form.
 */
#include "engine/Cable.h"

#include <utility>

namespace lodestrum::engine {

namespace {

using namespace std::chrono_literals;

// Bytes that come after this much silence belong to nobody's job.
constexpr uint32_t SilenceMs = 50;

class VirtualByteCable final : public ByteCable {
public:
    VirtualByteCable(VirtualCable* cable, CableClock clock)
        : Rings(cable), Clock(std::move(clock)) {}

    std::string Name() const override { return "Virtual Link"; }
    bool FollowsInversion() const override { return true; }
    bool Attach(std::string&) override { return true; }
    void Detach() override {}
    std::string Error() const override { return {}; }

    // When there are no rings or the ring is full, it pauses 50 ms and reports Idle, so the caller
    // retries.
    Io Put(uint8_t value) override {
        if (!Rings || !Rings->RingHasRoom()) {
            Clock.Pause(50);
            return Io::Idle;
        }
        Rings->RingPutByte(value);
        return Io::Done;
    }

    Io Get(uint8_t& value) override {
        if (!Rings || !Rings->RingHasData()) {
            Clock.Pause(50);
            return Io::Idle;
        }
        value = Rings->RingGetByte();
        return Io::Done;
    }

    // Judges the silence only when the ring is empty, so a byte that came
    // during the last pause is discarded too instead of greeting the next job;
    // the stop flag counts after every step, or a peer that never falls
    // silent would hold a stopped job.
    void Drain(const std::function<bool()>& stopped) override {
        // The unsigned subtraction gives the elapsed time correctly even if Now wraps around.
        uint32_t last = Clock.Now();
        for (;;) {
            if (Rings && Rings->RingHasData()) {
                Rings->RingGetByte();
                last = Clock.Now();
            } else if (static_cast<uint32_t>(Clock.Now() - last) > SilenceMs) {
                break;
            } else {
                Clock.Pause(50);
            }
            if (stopped()) break;
        }
    }

private:
    VirtualCable* Rings;
    CableClock Clock;
};

class ChannelCable final : public ByteCable {
public:
    ChannelCable(std::unique_ptr<platform::ByteChannel> channel, CableClock clock)
        : Channel(std::move(channel)), Clock(std::move(clock)) {}
    ~ChannelCable() override { Detach(); }

    std::string Name() const override { return Channel->Name(); }

    // Attached records whether Open succeeded, so Detach and the destructor close the channel at
    // most once.
    bool Attach(std::string& error) override {
        Attached = Channel->Open(error);
        return Attached;
    }

    void Detach() override {
        if (!Attached) return;
        Attached = false;
        Channel->Close();
    }

    Io Put(uint8_t value) override { return Map(Channel->Write(value, Slice)); }
    Io Get(uint8_t& value) override { return Map(Channel->Read(value, Slice)); }
    std::string Error() const override { return Channel->Error(); }

    void Drain(const std::function<bool()>& stopped) override {
        if (!Attached) return;
        // Pushes out pending output first. It loops while Flush stays Idle, ending on Done, Failed
        // or a stop.
        for (;;) {
            const auto io = Channel->Flush(Slice);
            if (io != platform::ByteChannel::Io::Idle || stopped()) break;
        }
        uint32_t last = Clock.Now();
        for (;;) {
            uint8_t discarded = 0;
            const auto io = Channel->Read(discarded, Slice);
            // A failed read ends the discarding at once, but Reset still runs.
            if (io == platform::ByteChannel::Io::Failed) break;
            if (io == platform::ByteChannel::Io::Done)
                last = Clock.Now();
            else if (static_cast<uint32_t>(Clock.Now() - last) > SilenceMs)
                break;
            if (stopped()) break;
        }
        // Runs after every attached drain, including one cut short by a stop.
        Channel->Reset();
    }

private:
    // The stop flag is tested at least this often.
    static constexpr std::chrono::milliseconds Slice = 10ms;

    static Io Map(platform::ByteChannel::Io io) {
        switch (io) {
        case platform::ByteChannel::Io::Done: return Io::Done;
        case platform::ByteChannel::Io::Idle: return Io::Idle;
        // Every other channel result counts as Failed.
        default: return Io::Failed;
        }
    }

    std::unique_ptr<platform::ByteChannel> Channel;
    CableClock Clock;
    bool Attached = false;
};

} // namespace

std::string CableChoiceText(const CableChoice& choice) {
    switch (choice.Kind) {
    case CableKind::Virtual: return "virtual";
    case CableKind::Gray: return "gray:" + choice.Device;
    case CableKind::SilverLink: return "silverlink";
    case CableKind::TiEmu: return "tiemu";
    default: return "port";
    }
}

bool ParseCableChoice(const std::string& text, CableChoice& choice) {
    CableChoice c;
    if (text == "port") {
        c.Kind = CableKind::Port;
    } else if (text == "virtual") {
        c.Kind = CableKind::Virtual;
    } else if (text == "silverlink") {
        c.Kind = CableKind::SilverLink;
    } else if (text == "tiemu") {
        c.Kind = CableKind::TiEmu;
    } else if (text.rfind("gray:", 0) == 0 && text.size() > 5 && text[5] == '/') {
        c.Kind = CableKind::Gray;
        c.Device = text.substr(5);
    } else {
        return false;
    }
    // The choice is left untouched when the text names no cable.
    choice = std::move(c);
    return true;
}

std::unique_ptr<ByteCable> MakeVirtualCable(VirtualCable* virtualCable, CableClock clock) {
    return std::make_unique<VirtualByteCable>(virtualCable, std::move(clock));
}

std::unique_ptr<ByteCable> MakeChannelCable(std::unique_ptr<platform::ByteChannel> channel,
                                            CableClock clock) {
    // A missing channel yields no cable at all.
    if (!channel) return nullptr;
    return std::make_unique<ChannelCable>(std::move(channel), std::move(clock));
}

} // namespace lodestrum::engine
