#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lodestrum::platform {

// What taking a port for a job came to. Text says why, for the user, when
// the job cannot have the port.
struct PortClaim {
    enum class Result { Ready, Busy, Unavailable };
    Result Outcome = Result::Ready;
    std::string Text;
    bool Ready() const { return Outcome == Result::Ready; }
};

// The two entry points through which the engine reaches a cable: write a byte
// to an I/O address, read a byte from one. Every driver is an instance; none
// keeps state in globals.
class PortDriver {
public:
    virtual ~PortDriver() = default;
    virtual void WritePort(uint32_t port, uint8_t value) = 0;
    virtual uint8_t ReadPort(uint32_t port) = 0;

    // A job holds the port of a table entry from BeginJob to EndJob, so other
    // programs (a printer, a second Lodestrum) can have it in between.
    // BeginJob gives up when stop is set; drivers with nothing to share are
    // always ready.
    virtual PortClaim BeginJob(int index, const std::atomic<bool>& stop) {
        (void)index, (void)stop;
        return {};
    }
    virtual void EndJob() {}

    // A driver that learns of the far end's moves can let a long wait for
    // one sleep: returns once a read of `port` may no longer give `value` under `mask`,
    // the timeout passes, stop is set or Interrupt is called. False, at once,
    // from a driver that cannot tell; its caller polls instead.
    virtual bool AwaitInput(uint32_t port, uint8_t mask, uint8_t value, std::chrono::milliseconds timeout,
                            const std::atomic<bool>& stop) {
        (void)port, (void)mask, (void)value, (void)timeout, (void)stop;
        return false;
    }
    // Ends every AwaitInput in progress (the job was stopped).
    virtual void Interrupt() {}
};

// Drivers register a factory under a name; front ends pick one by name
// (LODESTRUM_PORT_DRIVER) without a central list that knows them all.
class DriverRegistry {
public:
    // Returns the driver, or nullptr with a reason in `error` when the name is
    // unknown or the driver cannot start.
    using Factory = std::function<std::unique_ptr<PortDriver>(std::string& error)>;

    static DriverRegistry& Instance();

    void Register(const std::string& name, Factory factory);
    std::unique_ptr<PortDriver> Create(const std::string& name, std::string& error) const;
    std::vector<std::string> Names() const;

private:
    std::vector<std::pair<std::string, Factory>> Factories;
};

// The driver name the environment asks for: LODESTRUM_PORT_DRIVER, else "dev".
std::string DriverNameFromEnvironment();

} // namespace lodestrum::platform
