// The simulated calculator's answers to what a PC asks without the user:
// the listing of its memory, a variable by name, a request-to-send.

#include "vcalc/SimCalculator.h"

#include "files/Ti89File.h"
#include "files/Ti8xFile.h"

#include <algorithm>
#include <map>

namespace lodestrum::vcalc {

namespace {

constexpr uint8_t CmdVar = 0x06, CmdCts = 0x09, CmdData = 0x15, CmdSkip = 0x36, CmdAck = 0x56,
                  CmdCont = 0x78, CmdEot = 0x92;
constexpr uint8_t FolderType = 0x1F;

// Reads n bytes starting at offset at as a little-endian number, and counts bytes past the end as
// zero: {0x34, 0x12} read from 0 with n = 4 gives 0x1234.
uint32_t Le(const std::vector<uint8_t>& d, std::size_t at, std::size_t n) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < n && at + i < d.size(); ++i)
        v |= static_cast<uint32_t>(d[at + i]) << (8 * i);
    return v;
}

// Keeps what comes before the first NUL, or the whole string when there is none, so an 8-byte
// NUL-padded name compares equal to its bare form.
std::string UpToNul(std::string s) {
    const auto nul = s.find('\0');
    return nul == std::string::npos ? s : s.substr(0, nul);
}

// Drops trailing spaces and NULs so that a space-padded name such as "ABC     " matches "ABC";
// inner spaces stay.
std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

} // namespace

// The one place that reads the memory for these answers.
std::vector<LinkItem> SimCalculator::LinkItems() const {
    const uint8_t calcType = ModelCalcType(Opts.Kind);
    std::vector<LinkItem> items;
    // The lock is held for the whole walk, so every Index refers to Vars as it stood during this
    // one pass.
    std::lock_guard lock(Mutex);
    for (std::size_t i = 0; i < Vars.size(); ++i) {
        const StoredVariable& v = Vars[i];
        const auto& h = v.Header;
        // Flash entries and headers too short to hold a type byte never appear in a listing or get
        // found by name.
        if (v.IsFlash || h.size() < 3) continue;
        LinkItem item;
        item.Index = i;
        if (Family89()) {
            // TI-89/92 header layout as read here: size (4 bytes, little-endian) at 0, type at 4,
            // name length at 5, then "folder\name" from 6. The length is clamped to the bytes
            // actually present.
            if (h.size() < 6) continue;
            const std::size_t n = std::min<std::size_t>(h[5], h.size() - 6);
            const std::string full(h.begin() + 6, h.begin() + 6 + static_cast<std::ptrdiff_t>(n));
            const auto [folder, name] = files::SplitTi89Name(full);
            item.Folder = folder;
            item.Name = name;
            item.TypeId = h[4];
            item.Size = Le(h, 0, 4);
        } else {
            // Backups are left out of listings and of lookups by name.
            if (files::IsTi8xBackup(calcType, h[2])) continue;
            item.TypeId = h[2];
            item.Size = Le(h, 0, 2);
            // Models up to calcType 3 keep an 8-byte NUL-padded name at bytes 3 to 10; a 13-byte
            // header also carries the archive bit in the high bit of byte 12.
            if (calcType <= 3) {
                item.Name = UpToNul(
                    std::string(h.begin() + 3, h.begin() + std::min<std::size_t>(11, h.size())));
                item.Archived = h.size() >= 13 && (h[12] & 0x80) != 0;
            } else if (h.size() >= 4) {
                const std::size_t n = std::min<std::size_t>(h[3], h.size() - 4);
                item.Name = Trimmed(
                    std::string(h.begin() + 4, h.begin() + 4 + static_cast<std::ptrdiff_t>(n)));
            }
        }
        // Flags from the stored variable are added to any flag taken from the header; they never
        // clear one.
        item.Archived = item.Archived || v.Archived;
        item.Locked = item.Locked || v.Locked;
        items.push_back(std::move(item));
    }
    return items;
}

// Tells a listing request from a request for a variable by model-specific bytes of the REQ data.
// Anything not recognised as a listing is answered as a variable request.
void SimCalculator::AnswerRequest(const Packet& request) {
    const uint8_t calcType = ModelCalcType(Opts.Kind);
    const auto& d = request.Data;
    bool listing = false;
    if (calcType <= 3)
        listing = d.size() >= 3 && d[2] == 0x19;
    else if (calcType <= 7)
        listing = d.size() >= 4 && d[2] == 0x15 && d[3] == 0;
    else
        listing = d.size() >= 6 && (d[4] == 0x1A || (calcType == 9 && d[4] == 0x19 && d[5] == 0));
    if (listing) {
        // The TI-82 and TI-85 have no listing: they do not answer.
        if (calcType == 2 || calcType == 5) {
            Say("no listing on this model");
            return;
        }
        AnswerListing(request);
        return;
    }
    AnswerVariable(request);
}

void SimCalculator::AnswerListing(const Packet& request) {
    const uint8_t calcType = ModelCalcType(Opts.Kind);
    const std::vector<LinkItem> items = LinkItems();
    if (!Family89()) {
        // Free memory is the configured total minus the sizes of all listed variables, floored at
        // zero: FreeMemory 1000 with 1200 used gives 0 rather than wrapping around.
        uint32_t used = 0;
        for (const auto& item : items)
            used += item.Size;
        const uint32_t free = Opts.FreeMemory > used ? Opts.FreeMemory - used : 0;
        if (!SendShort(CmdAck)) return;
        // calcType 6 sends three bytes in the order high, low, middle, so 0x012345 goes out as
        // {0x01, 0x45, 0x23}; the other models send two bytes, low byte first.
        const std::vector<uint8_t> memory =
            calcType == 6
                ? std::vector<uint8_t>{static_cast<uint8_t>(free >> 16), static_cast<uint8_t>(free),
                                       static_cast<uint8_t>(free >> 8)}
                : std::vector<uint8_t>{static_cast<uint8_t>(free), static_cast<uint8_t>(free >> 8)};
        // Every packet waits for an ACK. A failed send or a missing ACK abandons the answer with
        // no EOT.
        if (!SendPacket(CmdData, memory, true) || !Expect(CmdAck, Opts.ExchangeTimeout)) return;
        for (const auto& item : items) {
            // Each line starts with the size (2 bytes, low first, so larger sizes lose their high
            // bits) and the type, followed by the name.
            std::vector<uint8_t> line = {static_cast<uint8_t>(item.Size),
                                         static_cast<uint8_t>(item.Size >> 8), item.TypeId};
            if (calcType <= 3) {
                line.insert(line.end(), item.Name.begin(), item.Name.end());
                // Pads the name with NULs to 8 bytes, and cuts a longer one, so the line is
                // exactly 11 bytes.
                line.resize(11, 0);
                // A TI-83 Plus line carries the version and the archive flag.
                std::lock_guard lock(Mutex);
                // The stored header is read again under the lock because LinkItem does not record
                // how long the header was.
                if (Vars[item.Index].Header.size() >= 13) {
                    line.push_back(0);
                    line.push_back(item.Archived ? 0x80 : 0x00);
                }
            } else {
                line.push_back(static_cast<uint8_t>(item.Name.size()));
                line.insert(line.end(), item.Name.begin(), item.Name.end());
                // Length byte plus name, padded with spaces or cut to 12 bytes in all.
                line.resize(12, ' ');
            }
            if (!SendPacket(CmdVar, line, true) || !Expect(CmdAck, Opts.ExchangeTimeout)) return;
        }
        // The EOT's ACK is awaited but its result is not used.
        if (SendShort(CmdEot)) Expect(CmdAck, Opts.ExchangeTimeout);
        return;
    }

    // TI-89/92 entries: name (8, NUL-padded), type, attribute, size (4).
    auto entry = [](const std::string& name, uint8_t type, uint8_t attribute, uint32_t size) {
        // Builds a 14-byte entry: the name cut or NUL-padded to 8 bytes, then type, attribute, and
        // size in 4 bytes, low byte first.
        std::vector<uint8_t> e(
            name.begin(),
            name.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(name.size(), 8)));
        e.resize(8, 0);
        e.push_back(type);
        e.push_back(attribute);
        for (int i = 0; i < 4; ++i)
            e.push_back(static_cast<uint8_t>(size >> (8 * i)));
        return e;
    };
    // std::map keeps the folders sorted by name, so they go out in that order. The pointers refer
    // into items, which outlives the map.
    std::map<std::string, std::vector<const LinkItem*>> folders;
    for (const auto& item : items)
        folders[item.Folder].push_back(&item);
    // An empty memory still lists one folder, "main".
    if (folders.empty()) folders["main"];
    auto attribute = [](const LinkItem& item) -> uint8_t {
        // Archived (0x03) takes precedence over locked (0x01).
        return item.Archived ? 0x03 : item.Locked ? 0x01 : 0x00;
    };
    std::vector<std::vector<uint8_t>> rounds; // the DATA of each round, entries after 4 zeros
    const auto& d = request.Data;
    // calcType 9 sends one entry per round: each folder with its variable count as its size,
    // followed by that folder's variables.
    if (calcType == 9) {
        for (const auto& [folder, inside] : folders) {
            rounds.push_back(entry(folder, FolderType, 0, static_cast<uint32_t>(inside.size())));
            for (const LinkItem* item : inside)
                rounds.push_back(entry(item->Name, item->TypeId, attribute(*item), item->Size));
        }
    } else if (d.size() >= 6 && d[3] == 0x1F) {
        std::vector<uint8_t> all;
        for (const auto& [folder, inside] : folders) {
            const auto e = entry(folder, FolderType, 0, 0);
            all.insert(all.end(), e.begin(), e.end());
        }
        rounds.push_back(all);
    } else {
        // Otherwise the folder named in the request (length at byte 5, bytes from 6) is listed as
        // its folder entry followed by its variables. An unknown folder yields only the folder
        // entry.
        const std::size_t n = d.size() >= 6 ? std::min<std::size_t>(d[5], d.size() - 6) : 0;
        const std::string folder(d.begin() + 6, d.begin() + 6 + static_cast<std::ptrdiff_t>(n));
        const auto found = folders.find(folder);
        std::vector<uint8_t> all = entry(folder, FolderType, 0, 0);
        if (found != folders.end())
            for (const LinkItem* item : found->second) {
                const auto e = entry(item->Name, item->TypeId, attribute(*item), item->Size);
                all.insert(all.end(), e.begin(), e.end());
            }
        rounds.push_back(all);
    }
    if (!SendShort(CmdAck)) return;
    std::vector<uint8_t> info = {
        0, 0, 0, 0, static_cast<uint8_t>(calcType == 9 ? 0x53 : 0x1A), 4, 'm', 'a', 'i', 'n', 3};
    // The first four bytes of the VAR header are overwritten with the length of the first round,
    // low byte first.
    const uint32_t infoSize = static_cast<uint32_t>(rounds.empty() ? 0 : rounds.front().size());
    for (int i = 0; i < 4; ++i)
        info[static_cast<std::size_t>(i)] = static_cast<uint8_t>(infoSize >> (8 * i));
    if (!SendPacket(CmdVar, info, true) || !Expect(CmdAck, Opts.ExchangeTimeout)) return;
    // The condition runs the loop at least once, so an empty answer still sends one DATA packet of
    // four zeros.
    for (std::size_t r = 0; r < rounds.size() || r == 0; ++r) {
        // Each round waits for the PC's CTS and ACKs it before sending the data, which is prefixed
        // with four zero bytes.
        if (!Expect(CmdCts, Opts.ExchangeTimeout) || !SendShort(CmdAck)) return;
        std::vector<uint8_t> data = r < rounds.size() ? rounds[r] : std::vector<uint8_t>{};
        data.insert(data.begin(), 4, 0);
        if (!SendPacket(CmdData, data, true) || !Expect(CmdAck, Opts.ExchangeTimeout)) return;
        // CONT is sent only between rounds; the last round is followed by EOT.
        if (r + 1 < rounds.size()) {
            if (!SendShort(CmdCont) || !Expect(CmdAck, Opts.ExchangeTimeout)) return;
        }
    }
    if (SendShort(CmdEot)) Expect(CmdAck, Opts.ExchangeTimeout);
}

void SimCalculator::AnswerVariable(const Packet& request) {
    const uint8_t calcType = ModelCalcType(Opts.Kind);
    const auto& d = request.Data;
    const std::vector<LinkItem> items = LinkItems();
    const LinkItem* found = nullptr;
    if (Family89()) {
        // The requested "folder\name" is read the same way as in a stored header. Both the folder
        // and the name must match; if several match, the last one is used.
        const std::size_t n = d.size() >= 6 ? std::min<std::size_t>(d[5], d.size() - 6) : 0;
        const std::string full(d.begin() + std::min<std::size_t>(6, d.size()),
                               d.begin() + std::min<std::size_t>(6, d.size()) +
                                   static_cast<std::ptrdiff_t>(n));
        const auto [folder, name] = files::SplitTi89Name(full);
        for (const auto& item : items)
            if (item.Name == name && item.Folder == folder) found = &item;
    } else if (d.size() >= 3) {
        std::string name;
        if (calcType <= 3)
            name = UpToNul(
                std::string(d.begin() + 3, d.begin() + std::min<std::size_t>(11, d.size())));
        else if (d.size() >= 4)
            name = Trimmed(std::string(
                d.begin() + 4,
                d.begin() + 4 +
                    static_cast<std::ptrdiff_t>(std::min<std::size_t>(d[3], d.size() - 4))));
        // The name and the type must match, except that from calcType 5 up, a request type of 0x1E
        // matches any type. If several match, the last one is used.
        for (const auto& item : items)
            if (item.Name == name && (item.TypeId == d[2] || (calcType >= 5 && d[2] == 0x1E)))
                found = &item;
    }
    // The request is ACKed before the answer reveals whether the variable exists.
    if (!SendShort(CmdAck)) return;
    if (!found) {
        Say("no such variable");
        // The TI-89/92 say nothing more; the others say EXIT.
        if (!Family89() && SendPacket(CmdSkip, {0x01}, true)) Expect(CmdAck, Opts.ExchangeTimeout);
        return;
    }
    // The variable is copied under the lock so that SendVariable runs without holding Mutex.
    StoredVariable variable;
    {
        std::lock_guard lock(Mutex);
        variable = Vars[found->Index];
    }
    bool started = true;
    if (!SendVariable(variable, false, started)) return;
    // Only the TI-89/92 family closes the exchange with EOT here.
    if (Family89() && SendShort(CmdEot)) Expect(CmdAck, Opts.ExchangeTimeout);
}

void SimCalculator::AnswerRts(const Packet& rts) {
    const uint8_t calcType = ModelCalcType(Opts.Kind);
    // These two models ignore a request-to-send; nothing is sent back.
    if (calcType == 2 || calcType == 5) {
        Say("this model takes no request-to-send");
        return;
    }
    // On the other models the request-to-send is handled as an ordinary incoming variable.
    HandleVar(rts);
}

} // namespace lodestrum::vcalc
