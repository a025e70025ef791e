/*
 * Turns a cable choice into a platform byte channel and lists the byte cables the system offers.
 * OpenSystemChannel builds a Gray link on the chosen serial device, a SilverLink or a TiEmu link,
 * and returns nullptr for any other kind, such as the two-wire port. FindSystemCables returns one
 * Gray entry per serial device, then at most one SilverLink entry and at most one TiEmu entry,
 * depending on what their probes report.
 */
#include "engine/Cable.h"
#include "platform/GrayLink.h"
#include "platform/SilverLink.h"
#include "platform/TiEmuLink.h"

namespace lodestrum::engine {

std::unique_ptr<platform::ByteChannel> OpenSystemChannel(const CableChoice& choice) {
    switch (choice.Kind) {
    case CableKind::Gray: return std::make_unique<platform::GrayLink>(choice.Device);
    case CableKind::SilverLink: return std::make_unique<platform::SilverLink>();
    case CableKind::TiEmu: return std::make_unique<platform::TiEmuLink>();
    default: return nullptr;
    }
}

std::vector<FoundCable> FindSystemCables() {
    std::vector<FoundCable> found;
    for (const auto& device : platform::ListSerialDevices()) {
        // Serial entries get no Note, so DetectCable, which shows only entries that have a note,
        // never reports them.
        FoundCable c;
        c.Choice = {CableKind::Gray, device};
        c.Label = "Gray link " + device;
        found.push_back(std::move(c));
    }
    const auto bus = platform::SystemUsbBus();
    switch (platform::ProbeSilverLink(*bus)) {
    case platform::SilverLinkState::Present:
        found.push_back({{CableKind::SilverLink, {}}, "SilverLink USB", true,
                         "A SilverLink is plugged in (USB)."});
        break;
    case platform::SilverLinkState::FirmwareLost:
        found.push_back({{CableKind::SilverLink, {}}, "SilverLink USB", false,
                         "A SilverLink is plugged in but has lost its firmware (it shows as "
                         "TUSB3410 Boot Device, USB 0451:3410)."});
        break;
    default: break;
    }
    switch (platform::ProbeTiEmu()) {
    case platform::TiEmuState::Running:
        found.push_back({{CableKind::TiEmu, {}}, "TiEmu", true, "TiEmu is running."});
        break;
    case platform::TiEmuState::Busy:
        found.push_back({{CableKind::TiEmu, {}}, "TiEmu", true,
                         "TiEmu is running; another program is attached to it."});
        break;
    default: break;
    }
    return found;
}

} // namespace lodestrum::engine
