// Each case is an input a fuzz harness found a fault with, cut down to
// what still showed it.
#include "platform/MessageEndpoint.h"
#include "platform/SettingsStore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace lodestrum {
namespace {

namespace fs = std::filesystem;

class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "lodestrum-fuzzfound-XXXXXX").string();
        if (::mkdtemp(pattern.data())) Path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(Path, ignored);
    }
    fs::path Path;
};

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// What the store writes back must read back as the same file, or every
// save of the window changes it a little more.
TEST(FuzzFoundSettings, SavedFileReadsBackTheSame) {
    const std::string key = "[HKEY_CURRENT_USER\\Software\\Quarrendale\\Lodestrum 3.0]";
    const struct {
        const char* Name;
        std::string Text;
    } cases[] = {
        {"foreign line ending in CR CR LF", "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Other]\r\n"
                                            "\"A\"=\"b\"\r\r\n"},
        {"own comment ending in CR CR LF", "REGEDIT4\r\n" + key + "\r\n; note\r\r\n"},
        {"preamble comment ending in CRs", "REGEDIT4\r\n; made by hand\r\r\r\n" + key + "\n"},
        {"raw value ending in CR CR LF", "REGEDIT4\n" + key + "\n\"H\"=hex:01,02\r\r\n"},
        {"last raw value ending in a backslash", "REGEDIT4\n" + key + "\n\"H\"=hex:01,02,\\"},
    };
    TempFolder folder;
    ASSERT_FALSE(folder.Path.empty());
    const fs::path file = folder.Path / "settings.reg";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFile(file, c.Text);
        platform::SettingsStore first(file.string());
        std::string error;
        ASSERT_TRUE(first.Open(error)) << error;
        const std::string once = first.Serialize();
        WriteFile(file, once);
        platform::SettingsStore second(file.string());
        ASSERT_TRUE(second.Open(error)) << error;
        EXPECT_EQ(second.Serialize(), once);
    }
}

// A settings file just under the size limit that holds a quarter of a million
// different names (found by fuzz_settings_large: "\"V\x01\"=dword:1\n"
// repeated). Each value used to be looked for among all before it, a
// quadratic read that held the start for many minutes; a regression shows
// as a hung test.
TEST(FuzzFoundSettings, AFileOfManyDifferentNamesReadsInOnePass) {
    TempFolder folder;
    ASSERT_FALSE(folder.Path.empty());
    const fs::path file = folder.Path / "settings.reg";
    std::string text = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Quarrendale\\Lodestrum 3.0]\n";
    int count = 0;
    for (; text.size() < 4 * 1024 * 1024 - 32; ++count)
        text += "\"V" + std::to_string(count) + "\"=dword:" + std::to_string(count % 10) + "\n";
    text += "\"v0\"=dword:7\n"; // the same name in another case: replaces the first
    WriteFile(file, text);
    platform::SettingsStore store(file.string());
    std::string error;
    ASSERT_TRUE(store.Open(error)) << error;
    EXPECT_EQ(store.ReadInteger("V0", error), 7);
    EXPECT_EQ(store.ReadInteger("V" + std::to_string(count - 1), error), (count - 1) % 10);
    const std::string saved = store.Serialize();
    EXPECT_EQ(saved.find("\"V0\"=dword:00000007\n"), saved.find("\"V0\""))
        << "the later value replaces the first in its place";
}

// A file just under the size limit that a save makes larger (found by
// fuzz_settings_large): the store used to write it, and the next start then
// refused it as too large, so every setting was lost and never saved again.
// The save is refused instead and the file stays as it was.
TEST(FuzzFoundSettings, ASaveThatWouldPassTheSizeLimitLeavesTheFile) {
    const std::string key = "[HKEY_CURRENT_USER\\Software\\Quarrendale\\Lodestrum 3.0]\n";
    constexpr size_t Limit = 4 * 1024 * 1024;
    const auto grow = [&](std::string text, const std::string& unit) {
        while (text.size() + unit.size() <= Limit - 8) text += unit;
        return text;
    };
    const struct {
        const char* Name;
        std::string Text;
    } cases[] = {
        // One raw value continued over the whole file, and a new value added.
        {"value added", grow("REGEDIT4\n\n" + key + "\"H\"=hex:01,02,\\\n", "03,04,\\\n") + "05\n"},
        // Other keys without blank lines between them: a save puts one after each.
        {"blank lines added", grow("REGEDIT4\n\n" + key, "[HKEY_CURRENT_USER\\Other]\n")},
    };
    TempFolder folder;
    ASSERT_FALSE(folder.Path.empty());
    const fs::path file = folder.Path / "settings.reg";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_LE(c.Text.size(), Limit);
        WriteFile(file, c.Text);
        platform::SettingsStore store(file.string());
        std::string error;
        ASSERT_TRUE(store.Open(error)) << error;
        store.WriteInteger("Link Port", 1);
        ASSERT_GT(store.Serialize().size(), Limit);
        EXPECT_FALSE(store.Save(error));
        EXPECT_NE(error.find("The settings file was not changed"), std::string::npos) << error;
        std::ifstream in(file, std::ios::binary);
        const std::string after((std::istreambuf_iterator<char>(in)), {});
        EXPECT_TRUE(after == c.Text) << "the file was changed";
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path), {}), 1)
            << "a temporary file was left";
    }
}

// A Hello whose sender is forged as the window's own name makes the window
// answer itself, nested once more each time; at the nesting limit nobody
// serves its socket, and the answer used to wait out the whole time-out (16
// such records froze the emulator's thread for 52 s). With a time-out this
// long a regression shows as a hung test.
TEST(FuzzFoundMessages, MessageToItselfAtTheNestingLimitFailsAtOnce) {
    TempFolder folder;
    ASSERT_FALSE(folder.Path.empty());
    std::string error;
    auto endpoint = platform::MessageEndpoint::Listen("TEmuWnd", error, folder.Path);
    ASSERT_TRUE(endpoint) << error;
    constexpr std::chrono::minutes Forever{10};
    std::vector<bool> answered; // innermost first
    endpoint->SetHandler([&](const platform::Message& m) {
        if (m.Number != platform::LinkMessage::Hello) return;
        platform::Message hello;
        hello.Number = platform::LinkMessage::Hello;
        answered.push_back(endpoint->Send(m.Sender, hello, Forever));
    });
    platform::Message hello;
    hello.Number = platform::LinkMessage::Hello;
    EXPECT_TRUE(endpoint->Send("TEmuWnd", hello, Forever));
    EXPECT_EQ(answered, (std::vector<bool>{false, true, true, true}));
}

} // namespace
} // namespace lodestrum
