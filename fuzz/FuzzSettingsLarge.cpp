// Settings files at the size the store stops reading, grown from a short
// input: a head, a unit repeated, a tail. The input begins with two bytes
// that move the size around the limit, and one each for the lengths of the
// head and the unit; a byte 01 in the unit becomes the repeat's number, so
// that a file can hold as many different names as fit. What the store reads,
// saves; what it saves, reads back.
#include "FuzzSupport.h"
#include "platform/SettingsStore.h"

#include <cstdlib>
#include <fstream>

using namespace lodestrum;

namespace {

constexpr std::size_t Limit = 4 * 1024 * 1024;

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// No disk flushes: the rate would be the disk's.
class NoFlush : public platform::SettingsFileOps {
  public:
    int Fsync(int) override { return 0; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const std::size_t target = Limit - 32768 + (data[0] | (data[1] << 8));
    std::string_view rest(reinterpret_cast<const char*>(data + 4), size - 4);
    const std::string_view head = rest.substr(0, data[2]);
    rest.remove_prefix(head.size());
    std::string_view unit = rest.substr(0, data[3]);
    rest.remove_prefix(unit.size());
    const std::string_view tail = rest;
    if (unit.empty()) unit = "\n";

    static std::string text; // reused: a 4 MB allocation per input is most of the time
    static std::string numbered;
    text.assign(head);
    const std::size_t body = target > head.size() + tail.size() ? target - tail.size() : 0;
    const bool counting = unit.find('\x01') != std::string_view::npos;
    for (std::size_t n = 0; text.size() < body; ++n) {
        std::string_view piece = unit;
        if (counting) {
            numbered.clear();
            for (char c : unit) {
                if (c == '\x01')
                    numbered += std::to_string(n);
                else
                    numbered += c;
            }
            piece = numbered;
        }
        text.append(piece.substr(0, body - text.size()));
    }
    text.append(tail);

    const std::string path = fuzz::WorkFolder() + "/large.reg";
    WriteFile(path, text);
    const auto ops = std::make_shared<NoFlush>();
    platform::SettingsStore store(path, ops);
    std::string error;
    if (!store.Open(error)) {
        if (text.size() > Limit && error.empty()) std::abort();
        return 0;
    }
    if (text.size() > Limit) std::abort(); // read past the limit
    store.WriteInteger("Link Port", 1);
    const std::string once = store.Serialize();
    const bool saved = store.Save(error);
    // A save that the next start could not read would lose every setting.
    if (once.size() > Limit) {
        if (saved) std::abort();
        return 0;
    }
    if (!saved) return 0;
    platform::SettingsStore again(path, ops);
    if (!again.Open(error) || again.Serialize() != once) std::abort();
    return 0;
}
