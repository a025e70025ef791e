/*
 * Turns text settings, from the environment or from options, into a SimSettings. Each key is
 * validated on its own and either stored or rejected with a message. SimSettingsFromEnvironment
 * walks a fixed key list and stops at the first value it cannot apply. BehaviourRead computes the
 * input register for a port entry that has a fixed behaviour instead of the cable.
 */
#include "drivers/SimSettings.h"

#include "platform/LinkPorts.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace lodestrum::drivers {

namespace {

// Accepts only plain decimal digits, with no sign or spaces. The 12-digit cap keeps the largest
// value at 999999999999, so n * 10 cannot overflow. Empty text gives nullopt.
std::optional<uint64_t> Number(const std::string& text) {
    if (text.empty() || text.size() > 12) return std::nullopt;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}

// Accepts exactly one digit from 0 to 7.
std::optional<int> Entry(const std::string& text) {
    if (text.size() != 1 || text[0] < '0' || text[0] > '7') return std::nullopt;
    return text[0] - '0';
}

} // namespace

std::optional<PortBehaviour> ParsePortBehaviour(const std::string& text) {
    if (text == "follow") return PortBehaviour::Follow;
    if (text == "weak") return PortBehaviour::Weak;
    if (text == "short") return PortBehaviour::Short;
    if (text == "idle") return PortBehaviour::Idle;
    if (text == "none") return PortBehaviour::None;
    if (text == "calc") return PortBehaviour::Calculator;
    return std::nullopt;
}

uint8_t BehaviourRead(PortBehaviour behaviour, uint8_t written) {
    using platform::InLineA;
    using platform::InLineB;
    using platform::OutLineA;
    using platform::OutLineB;
    // Every bit except the two input line bits reads 1, whatever the behaviour.
    const uint8_t rest = 0xFF & ~(InLineA | InLineB);
    const bool a = written & OutLineA, b = written & OutLineB;
    switch (behaviour) {
    case PortBehaviour::Follow:
        return rest | (a ? InLineA : 0) | (b ? InLineB : 0);
    case PortBehaviour::Weak:
        // Reading the bits as (a, b): neither written gives LineB only, a only gives LineA only, b
        // only gives LineB, and both give both lines.
        return rest | (a ? InLineA : 0) | (b || !a ? InLineB : 0);
    case PortBehaviour::Short:
        // Only with both output lines written do all bits read 1. Otherwise both input line bits
        // read 0.
        return a && b ? 0xFF : rest;
    case PortBehaviour::Idle:
        return rest | InLineA | InLineB;
    case PortBehaviour::Calculator:
    case PortBehaviour::None:
        break;
    }
    // Calculator and None fall through to all ones.
    return 0xFF;
}

bool ApplySimSetting(SimSettings& s, const std::string& key, const std::string& value,
                     std::string& error) {
    if (key == "model") {
        const auto parsed = vcalc::ParseModel(value);
        if (!parsed) {
            error = "unknown model '" + value + "' (82, 83, 85, 86, 89, 92P or 92)";
            return false;
        }
        s.Calc.Kind = *parsed;
    } else if (key == "dir") {
        std::error_code ec;
        // The error_code overload keeps a missing or unreadable path from throwing; it is simply
        // reported as not a folder.
        if (!std::filesystem::is_directory(value, ec)) {
            error = "'" + value + "' is not a folder";
            return false;
        }
        s.Calc.Directory = value;
    } else if (key == "skip") {
        if (value == "archived") {
            s.Calc.SkipCode = vcalc::SkipAsArchived;
        } else {
            // Any code a calculator might answer, so refusals beyond 1 and 2 can be tried.
            int code = 0;
            // from_chars must consume the whole value, so "12x" and "+5" are refused. A value like
            // "-3" parses and is then refused by the range check.
            const auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), code);
            if (ec != std::errc{} || end != value.data() + value.size() || code < 1 ||
                code > 255) {
                error = "'" + value + "' is not a SKIP code from 1 to 255 or archived";
                return false;
            }
            s.Calc.SkipCode = code;
        }
    } else if (key == "memory") {
        const auto bytes = Number(value);
        // Number allows up to 12 digits. Anything above 0xFFFFFFFF is refused, so the cast below
        // is exact.
        if (!bytes || *bytes > 0xFFFFFFFFull) {
            error = "'" + value + "' is not a number of bytes";
            return false;
        }
        s.Calc.MemoryLimit = static_cast<uint32_t>(*bytes);
    } else if (key == "skipblock") {
        // N or N:CODE, N counting the FLASH blocks from 1 (the first is refused as the whole).
        const auto colon = value.find(':');
        // Traces: "3:5" gives block 3 with code 5, stored as RefuseFlashBlock 2 and
        // FlashBlockSkipCode 5. "3" alone uses code 2. Code 0 passes the check.
        const auto block = Number(value.substr(0, colon));
        const auto code = colon == std::string::npos ? std::optional<uint64_t>(2)
                                                     : Number(value.substr(colon + 1));
        if (!block || *block < 1 || *block > 100000 || !code || *code > 255) {
            error = "'" + value + "' is not BLOCK or BLOCK:CODE (BLOCK from 1)";
            return false;
        }
        s.Calc.RefuseFlashBlock = static_cast<int>(*block - 1);
        s.Calc.FlashBlockSkipCode = static_cast<int>(*code);
    } else if (key == "sendform") {
        if (value != "one" && value != "each") {
            error = "'" + value + "' is neither one nor each";
            return false;
        }
        s.Calc.SendEach = value == "each";
    } else if (key == "ready") {
        const auto count = Number(value);
        if (!count || *count > 16) {
            error = "'" + value + "' is not a number of RDY packets from 0 to 16";
            return false;
        }
        s.Calc.ReadyPackets = static_cast<int>(*count);
    } else if (key == "archived") {
        std::vector<std::string> names;
        std::istringstream in(value);
        // Empty names are dropped, so "A,,B" yields A and B.
        for (std::string name; std::getline(in, name, ',');)
            if (!name.empty()) names.push_back(name);
        s.Calc.Archived = std::move(names);
    } else if (key == "log") {
        // Only the exact text "1" turns logging on; "true" turns it off.
        s.Calc.Log = value == "1";
    } else if (key == "port") {
        const auto entry = Entry(value);
        if (!entry) {
            error = "'" + value + "' is not a port entry from 0 to 7";
            return false;
        }
        s.Entry = *entry;
    } else if (key == "ports") {
        // ENTRY:BEHAVIOUR,...  e.g. 0:follow,3:short
        std::array<std::optional<PortBehaviour>, 8> ports;
        // A later item for the same entry overrides an earlier one. The array replaces s.Ports
        // only when every item is valid, so an empty value clears every entry.
        std::istringstream in(value);
        std::string item;
        while (std::getline(in, item, ',')) {
            const auto colon = item.find(':');
            const auto entry = colon == std::string::npos ? std::nullopt : Entry(item.substr(0, colon));
            // A parsed entry implies a colon was found, so colon + 1 is within the item.
            const auto behaviour = entry ? ParsePortBehaviour(item.substr(colon + 1)) : std::nullopt;
            if (!behaviour) {
                error = "'" + item +
                        "' is not ENTRY:BEHAVIOUR (0 to 7; follow, weak, short, idle, none, calc)";
                return false;
            }
            ports[*entry] = behaviour;
        }
        s.Ports = ports;
    } else if (key == "send") {
        s.Send = value;
    } else if (key == "backup") {
        s.Backup = value == "1";
    } else if (key == "screen") {
        std::error_code ec;
        // An empty value is accepted and clears the screen file.
        if (!value.empty() && !std::filesystem::is_regular_file(value, ec)) {
            error = "'" + value + "' is not a file";
            return false;
        }
        s.Screen = value;
    } else {
        error = "unknown setting";
        return false;
    }
    return true;
}

std::optional<SimSettings> SimSettingsFromEnvironment(std::string& error) {
    // Settings are applied in this order, and only these keys can come from the environment.
    static constexpr const char* Keys[] = {"model",  "dir",      "skip",     "log",   "port",
                                           "ports",  "send",     "backup",   "screen", "memory",
                                           "skipblock", "sendform", "ready", "archived"};
    SimSettings settings;
    for (const char* key : Keys) {
        std::string name = "LODESTRUM_SIM_";
        // Uppercases by arithmetic, which holds for these all-lowercase keys; for example
        // "skipblock" becomes LODESTRUM_SIM_SKIPBLOCK.
        for (const char* c = key; *c; ++c) name += static_cast<char>(*c - 'a' + 'A');
        const char* value = std::getenv(name.c_str());
        // An unset or empty variable is skipped, so it cannot clear a value.
        if (!value || !*value) continue;
        if (!ApplySimSetting(settings, key, value, error)) {
            // Prefixes the variable, for example "LODESTRUM_SIM_PORT: '9' is not a port entry from
            // 0 to 7".
            error = name + ": " + error;
            return std::nullopt;
        }
    }
    return settings;
}

} // namespace lodestrum::drivers
