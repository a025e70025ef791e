// lodestrum-cli --cable against lodestrum-vcalc at the far end of a gray link
// on a pseudo-terminal and of TiEmu's cable: the exit code, what the
// calculator stored, what detection says, and a cable that is not there.
#include "../cli/CliProcess.h"
#include "CableSupport.h"

#include "platform/TiEmuLink.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace lodestrum;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

fs::path Example(const std::string& name) { return fs::path(LODESTRUM_EXAMPLES) / name; }

bool WaitForTiEmu(const std::string& folder) {
    for (int i = 0; i < 500; ++i) {
        if (platform::ProbeTiEmu(folder) == platform::TiEmuState::Running) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// lodestrum-vcalc at the far end of a gray link on a new pty or of TiEmu's
// cable in `tiemu`, and the --cable value that reaches it ("" when it did
// not come up).
struct FarEnd {
    std::unique_ptr<testkit::FarEndProcess> Process;
    std::string Cable;
};

FarEnd StartFarEnd(bool gray, const std::string& model, const fs::path& memory,
                   const fs::path& tiemu) {
    std::vector<std::string> args = {"--model", model, "--dir", memory.string()};
    if (gray)
        args.insert(args.end(), {"--serial", "pty"});
    else
        args.push_back("--tiemu");
    FarEnd end;
    end.Process = std::make_unique<testkit::FarEndProcess>(
        args, std::vector<std::string>{"LODESTRUM_TIEMU_DIR=" + tiemu.string()});
    if (gray) {
        const std::string pty = end.Process->FirstLine();
        if (!pty.empty()) end.Cable = "gray:" + pty;
    } else if (WaitForTiEmu(tiemu.string())) {
        end.Cable = "tiemu";
    }
    return end;
}

} // namespace

TEST(CliCables, SendsOverAGrayLinkAndOverTiEmu) {
    struct Case {
        const char* Name;
        bool Gray;
        const char* Model;
        std::vector<std::string> Files; // several: one series
        std::vector<std::string> Stored;
    } cases[] = {{"gray link, a series", true, "83", {"ABC.83P", "L1.82L"}, {"ABC.83P"}},
                 {"TiEmu, a series", false, "89", {"abc.89P", "GROUP.89G"}, {"abc.89P", "c.89P"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        testkit::TempDir memory, config, tiemu;
        const FarEnd far = StartFarEnd(c.Gray, c.Model, memory.Path(), tiemu.Path());
        ASSERT_FALSE(far.Cable.empty());
        const std::string& cable = far.Cable;
        clitest::CliRun run;
        run.Args = {"--cable", cable, "--calc", c.Model, "--yes", "send"};
        for (const auto& f : c.Files) run.Args.push_back(Example(f).string());
        run.Env = {{"XDG_CONFIG_HOME", config.Path().string()},
                   {"LODESTRUM_TIEMU_DIR", tiemu.Path().string()}};
        const auto result = clitest::RunCli(run);
        EXPECT_EQ(result.ExitCode, 0) << result.Err;
        for (const auto& name : c.Stored) {
            bool stored = false;
            for (int i = 0; i < 200 && !stored; ++i) {
                stored = fs::exists(memory.Path() / name);
                if (!stored) std::this_thread::sleep_for(10ms);
            }
            EXPECT_TRUE(stored) << name;
        }
        if (!c.Gray) {
            run.Args = {"--driver", "sim", "detect"};
            const auto detect = clitest::RunCli(run);
            EXPECT_EQ(detect.ExitCode, 0) << detect.Err;
            EXPECT_NE(detect.Err.find("TiEmu is running."), std::string::npos) << detect.Err;
        }
    }
}

TEST(CliCables, ACableThatIsNotThereFailsWithItsReason) {
    testkit::TempDir config, tiemu;
    clitest::CliRun run;
    run.Args = {"--cable", "tiemu", "--calc", "89", "send", Example("abc.89P").string()};
    run.Env = {{"XDG_CONFIG_HOME", config.Path().string()},
               {"LODESTRUM_TIEMU_DIR", tiemu.Path().string()}};
    auto result = clitest::RunCli(run);
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_NE(result.Err.find("TiEmu is not running"), std::string::npos) << result.Err;
    run.Args = {"--cable", "gray:/dev/ttyUSB-not-there", "send", Example("ABC.83P").string()};
    result = clitest::RunCli(run);
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_NE(result.Err.find("/dev/ttyUSB-not-there"), std::string::npos) << result.Err;
}

// The calculator's listing and a variable fetched by name travel over the
// byte cables as over the two-wire one.
TEST(CliCables, ListsAndFetchesOverAGrayLinkAndOverTiEmu) {
    struct Case {
        const char* Name;
        bool Gray;
        const char* Model;
        const char* Loaded;  // a file of its memory
        const char* Listed;  // the variable's name in the listing
        const char* Fetched; // the name asked for with get
        const char* Written; // the file get writes
    } cases[] = {{"gray link", true, "83", "ABC.83P", "ABC", "ABC", "ABC.83P"},
                 {"TiEmu", false, "89", "abc.89P", "abc", "main/abc", "abc.89P"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        testkit::TempDir memory, config, tiemu, out;
        fs::copy(Example(c.Loaded), memory.Path() / c.Loaded);
        const FarEnd far = StartFarEnd(c.Gray, c.Model, memory.Path(), tiemu.Path());
        ASSERT_FALSE(far.Cable.empty());
        const std::string& cable = far.Cable;
        clitest::CliRun run;
        run.Env = {{"XDG_CONFIG_HOME", config.Path().string()},
                   {"LODESTRUM_TIEMU_DIR", tiemu.Path().string()}};
        run.Args = {"--cable", cable, "--calc", c.Model, "ls"};
        const auto listed = clitest::RunCli(run);
        EXPECT_EQ(listed.ExitCode, 0) << listed.Err;
        EXPECT_NE(listed.Out.find(c.Listed), std::string::npos) << listed.Out;

        run.Args = {"--cable", cable, "--calc", c.Model, "get", c.Fetched, "--dir",
                    out.Path().string()};
        const auto fetched = clitest::RunCli(run);
        EXPECT_EQ(fetched.ExitCode, 0) << fetched.Err;
        ASSERT_TRUE(fs::exists(out.Path() / c.Written)) << fetched.Err;
    }
}
