/*
 * Puts a simulated cable between the driver and a simulated calculator, which the constructor
 * starts on its own thread. Each port entry either passes reads and writes to that cable or, once
 * given a fixed behaviour, keeps its own latch. For such an entry, BehaviourRead turns the last
 * written value into what the input register shows. Behaviours and latches are atomics, so they
 * can be set and read from different threads.
 */
#include "drivers/SimDriver.h"

#include "platform/LinkPorts.h"

namespace lodestrum::drivers {

SimDriver::SimDriver(int pluggedEntry, vcalc::CalcOptions options)
    : Cable(pluggedEntry), End(Cable),
      Calc(std::make_unique<vcalc::SimCalculator>(End, std::move(options))) {
    // Before the first write to an entry, each latch holds 3, and BehaviourRead treats that as the
    // written value.
    for (auto& w : Written) w.store(3);
    Calc->Start();
}

namespace {

// What the settings ask the calculator to send and show.
vcalc::CalcOptions CalcOptionsOf(const SimSettings& settings) {
    vcalc::CalcOptions options = settings.Calc;
    options.SendOnStart = settings.Send;
    options.BackupOnStart = settings.Backup;
    if (!settings.Screen.empty()) options.ScreenFile = settings.Screen;
    return options;
}

} // namespace

// Delegates to the main constructor, then applies only the entries the settings name. Every other
// entry keeps 0, the cable's default.
SimDriver::SimDriver(const SimSettings& settings)
    : SimDriver(settings.Entry, CalcOptionsOf(settings)) {
    for (int entry = 0; entry < platform::LinkPortCount; ++entry)
        if (settings.Ports[entry]) SetPortBehaviour(entry, *settings.Ports[entry]);
}

SimDriver::~SimDriver() {
    End.Cancel();
    Calc->Stop();
}

std::unique_ptr<SimDriver> SimDriver::FromEnvironment(std::string& error) {
    const auto settings = SimSettingsFromEnvironment(error);
    if (!settings) return nullptr;
    return std::make_unique<SimDriver>(*settings);
}

void SimDriver::SetPortBehaviour(int entry, PortBehaviour behaviour) {
    if (!platform::IsValidLinkPortIndex(entry)) return;
    // Stores Calculator as 0 and any other behaviour as its enum value plus 1. For example, Follow
    // (1) is stored as 2, and ReadPort subtracts the 1 again.
    Behaviours[entry].store(behaviour == PortBehaviour::Calculator
                                ? 0
                                : static_cast<uint8_t>(static_cast<int>(behaviour) + 1));
}

// A write to an entry with a fixed behaviour lands only in its latch and never reaches the cable.
void SimDriver::WritePort(uint32_t port, uint8_t value) {
    for (int entry = 0; entry < platform::LinkPortCount; ++entry)
        if (port == platform::OutPortOf(entry) && Behaviours[entry].load()) {
            Written[entry].store(value);
            return;
        }
    Cable.WritePort(port, value);
}

uint8_t SimDriver::ReadPort(uint32_t port) {
    for (int entry = 0; entry < platform::LinkPortCount; ++entry)
        if (port == platform::InPortOf(entry))
            if (const uint8_t b = Behaviours[entry].load())
                return BehaviourRead(static_cast<PortBehaviour>(b - 1), Written[entry].load());
    return Cable.ReadPort(port);
}

// Returns false at once instead of waiting out the timeout.
bool SimDriver::AwaitInput(uint32_t port, uint8_t mask, uint8_t value, std::chrono::milliseconds timeout,
                           const std::atomic<bool>& stop) {
    // An entry given a fixed behaviour has no far end to wake anyone.
    for (int entry = 0; entry < platform::LinkPortCount; ++entry)
        if (port == platform::InPortOf(entry) && Behaviours[entry].load()) return false;
    return Cable.AwaitInput(port, mask, value, timeout, stop);
}

} // namespace lodestrum::drivers
