// --cable: what it chooses, how it meets --virtual, and the window's saved
// choice it stands in for.
#include "cli/Defaults.h"
#include "cli/Options.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using namespace lodestrum;
using namespace lodestrum::cli;

// Each case prepends the "detect" command, parses, and applies the options over the built-in
// settings with the virtual box set to the opposite of what the case expects. The check therefore
// proves that --cable itself sets UseVirtualLink; "virtual" gives the Port kind with the virtual
// link on.
TEST(CliCable, EachCableReachesTheJob) {
    struct Case {
        std::vector<std::string> Args;
        engine::CableKind Kind;
        std::string Device;
        bool Virtual;
    } cases[] = {
        {{"--cable", "gray:/dev/ttyUSB0"}, engine::CableKind::Gray, "/dev/ttyUSB0", false},
        {{"--cable=silverlink"}, engine::CableKind::SilverLink, "", false},
        {{"--cable", "tiemu"}, engine::CableKind::TiEmu, "", false},
        {{"--cable", "port", "--port", "0x3F8"}, engine::CableKind::Port, "", false},
        {{"--cable", "virtual"}, engine::CableKind::Port, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Args[0] + (c.Args.size() > 1 ? " " + c.Args[1] : ""));
        auto args = c.Args;
        args.insert(args.begin(), "detect");
        const auto parsed = ParseCommandLine(args);
        ASSERT_TRUE(parsed.Ok()) << parsed.Error;
        RunSettings s = BuiltinSettings();
        s.Job.UseVirtualLink = !c.Virtual; // the saved box, overridden
        ApplyOptions(s, parsed.Options);
        EXPECT_EQ(s.Job.Cable.Kind, c.Kind);
        EXPECT_EQ(s.Job.Cable.Device, c.Device);
        EXPECT_EQ(s.Job.UseVirtualLink, c.Virtual);
    }
}

// Each set must fail to parse with an error that mentions "cable": an unknown kind, gray with no
// device, gray with a device path not starting with /dev, and tiemu or virtual contradicted by a
// virtual flag.
TEST(CliCable, WrongCableOptions) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"detect", "--cable", "usb"},
          {"detect", "--cable", "gray:"},
          {"detect", "--cable", "gray:ttyUSB0"},
          {"detect", "--cable", "tiemu", "--virtual"},
          {"detect", "--cable", "virtual", "--no-virtual"}}) {
        const auto parsed = ParseCommandLine(args);
        // args[2] is the cable value, printed when a set parses without an error.
        EXPECT_FALSE(parsed.Ok()) << args[2];
        EXPECT_NE(parsed.Error.find("cable"), std::string::npos) << parsed.Error;
    }
}

// Writes a registry export with Link Port 4 and, if the case has one, a Link Cable value, then
// loads it. A missing value falls back to Port with no warning; text that names no known cable
// also falls back to Port but adds one warning.
TEST(CliCable, TheWindowsSavedChoiceIsTheDefault) {
    struct Case {
        const char* Stored; // nullptr: no value
        engine::CableKind Kind;
        std::size_t Warnings;
    } cases[] = {
        {nullptr, engine::CableKind::Port, 0},
        {"tiemu", engine::CableKind::TiEmu, 0},
        {"gray:/dev/ttyS0", engine::CableKind::Gray, 0},
        {"port", engine::CableKind::Port, 0},
        {"a cable of 1990", engine::CableKind::Port, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Stored ? c.Stored : "none");
        testkit::TempDir dir;
        std::string text = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Quarrendale\\Lodestrum 3.0]\n"
                           "\"Link Port\"=dword:00000004\n";
        if (c.Stored) text += std::string("\"Link Cable\"=\"") + c.Stored + "\"\n";
        const auto path = dir.Write("s.reg", std::vector<uint8_t>(text.begin(), text.end()));
        std::vector<std::string> warnings;
        const auto s = LoadStoredSettings(path.string(), warnings);
        EXPECT_EQ(s.Job.Cable.Kind, c.Kind);
        // The port index is read whatever happens to the cable value.
        EXPECT_EQ(s.Job.LinkPortIndex, 4);
        EXPECT_EQ(warnings.size(), c.Warnings);
    }
}
