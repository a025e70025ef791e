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

} // namespace lodestrum::engine
