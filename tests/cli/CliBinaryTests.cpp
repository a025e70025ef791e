// The real lodestrum-cli against the simulated calculator on the simulated cable.
#include "CliProcess.h"
#include "files/Ti89File.h"
#include "files/Ti8xFile.h"
#include "platform/SharedRing.h"
#include "support/TempDir.h"
#include "transfers/Transfers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace lodestrum;
using clitest::CliRun;
using clitest::RunCli;
using testkit::ReadBytes;
using testkit::TempDir;

namespace fs = std::filesystem;

namespace {

// Folder of sample calculator files, fixed at build time by the LODESTRUM_EXAMPLES macro; every
// send case reads from it and most receive tests copy from it into the simulated memory.
const fs::path Examples = LODESTRUM_EXAMPLES;

// Two upper-case digits per byte, high nibble first: {0x0A, 0xF3} gives "0AF3" and an empty span
// gives "". Whole headers and parts thus compare as plain strings.
std::string Hex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// The variables a file holds, each as one comparable line.
std::vector<std::string> VariablesOf(const std::vector<uint8_t>& image, bool fourParts) {
    std::vector<std::string> out;
    // The TI-8x reader is tried first, and only an image it rejects goes on to the TI-89 table
    // reader, so a file both would accept is always described in the TI-8x form.
    if (const auto file = files::ReadTi8xFile(image, fourParts)) {
        for (const auto& v : file->Variables) {
            std::string line = Hex(v.Header);
            // A line is the header's hex plus one "|hex" per part, so two variables match only if
            // the header and every part agree byte for byte and in the same order.
            for (const auto& part : v.Parts) line += "|" + Hex(part);
            out.push_back(line);
        }
        return out;
    }
    const auto table = files::ReadTi89Table(image);
    // An image neither reader accepts still gives exactly one line, "unreadable", so it counts as
    // one entry in a folder's list.
    if (!table) return {"unreadable"};
    // Entries before any folder entry are named under the table's own folder; a folder entry only
    // switches the prefix for the entries after it and adds no line itself.
    std::string folder = table->Folder;
    for (const auto& entry : table->Entries) {
        if (entry.TypeId == files::Ti89FolderTypeId) {
            folder = entry.Name;
            continue;
        }
        // Contents that cannot be read still give a line, ending in "damaged", so the variable is
        // counted and the mismatch shows in the comparison.
        const auto contents = files::Ti89VariableContents(image, entry.Offset);
        out.push_back(folder + "\\" + entry.Name + ":" + std::to_string(entry.TypeId) + ":" +
                      (contents ? Hex(*contents) : "damaged"));
    }
    return out;
}

// Only files directly in the folder are read (no recursion), and subfolders are skipped.
std::vector<std::string> VariablesIn(const fs::path& folder, bool fourParts = false) {
    std::vector<std::string> out;
    for (const auto& item : fs::directory_iterator(folder)) {
        if (!item.is_regular_file()) continue;
        const auto vars = VariablesOf(ReadBytes(item.path()), fourParts);
        out.insert(out.end(), vars.begin(), vars.end());
    }
    // Sorting removes the directory's own order, so only the variables held count, not which file
    // or name holds them.
    std::sort(out.begin(), out.end());
    return out;
}

// A run against the simulated calculator, with settings of its own.
class Sim {
public:
    // Each Sim owns three fresh temporary folders, so runs made through one Sim share settings,
    // calculator memory and cable endpoints, while two Sims never share any of them.
    explicit Sim(const std::string& model) : Model(model) {}

    // Builds the run without starting it; tests may still change Env, Timeout or the interrupt and
    // kill triggers before handing it to RunCli.
    CliRun Run(std::vector<std::string> args) const {
        CliRun run;
        run.Args = std::move(args);
        // An empty value removes the variable from the child's environment (see Environment in
        // CliProcess.cpp), so SIM_SKIP, SIM_SEND and SIM_BACKUP start switched off and a test
        // switches one on by overwriting it.
        run.Env = {{"XDG_CONFIG_HOME", Config.Path().string()},
                   {"XDG_RUNTIME_DIR", Runtime.Path().string()},
                   {"LODESTRUM_PORT_DRIVER", "sim"},
                   {"LODESTRUM_SIM_MODEL", Model},
                   {"LODESTRUM_SIM_DIR", Memory.Path().string()},
                   {"LODESTRUM_SIM_SKIP", ""},
                   {"LODESTRUM_SIM_LOG", "1"},
                   {"LODESTRUM_SIM_SEND", ""},
                   {"LODESTRUM_SIM_BACKUP", ""}};
        return run;
    }

    // Passed to the simulator as LODESTRUM_SIM_MODEL, e.g. "83" or "89".
    std::string Model;
    // Serves as XDG_CONFIG_HOME, so a settings store a test writes under it is where the program
    // looks.
    TempDir Config;
    // The simulated calculator's memory as a folder of files: tests seed it before a receive and
    // read it back after a send.
    TempDir Memory;
    TempDir Runtime; // the virtual cable's endpoints, of this run alone
};

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each search starts one character after the last match, so overlapping matches count: "aaa" holds
// "aa" twice.
int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A TI-83 program large enough to be still on its way when a signal comes.
std::vector<uint8_t> LongProgram() {
    // The first two bytes hold the length of the rest, little-endian: 40000 - 2 = 39998 = 0x9C3E,
    // stored as 0x3E then 0x9C.
    std::vector<uint8_t> data(40000, 0x3F);
    data[0] = static_cast<uint8_t>((data.size() - 2) & 0xFF);
    data[1] = static_cast<uint8_t>((data.size() - 2) >> 8);
    // The header starts with the full data size, 40000 = 0x9C40, stored as 0x40, 0x9C; then comes
    // 0x05 and the name LONG padded with zeros to eight bytes.
    std::vector<uint8_t> header = {static_cast<uint8_t>(data.size() & 0xFF),
                                   static_cast<uint8_t>(data.size() >> 8),
                                   0x05,
                                   'L',
                                   'O',
                                   'N',
                                   'G',
                                   0,
                                   0,
                                   0,
                                   0};
    // One variable whose only part is the whole data block.
    return files::BuildTi8xFile(3, files::Ti8xComment::Transferred, {{header, {data}}});
}

} // namespace

// One send case: the example file, the simulated model, and flags placed ahead of the send
// command.
struct SendCase {
    const char* File;
    const char* Model;
    std::vector<std::string> Extra;
};
// gtest names a failing case by its file name alone.
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.File; }

class SendExample : public testing::TestWithParam<SendCase> {};

TEST_P(SendExample, TheCalculatorStoresWhatTheFileHolds) {
    const auto& c = GetParam();
    Sim sim(c.Model);
    // The case's own flags come first, then "send" and the example's full path.
    auto args = c.Extra;
    args.insert(args.end(), {"send", (Examples / c.File).string()});
    const auto result = RunCli(sim.Run(args));
    ASSERT_EQ(result.ExitCode, 0) << result.Err;
    EXPECT_TRUE(Has(result.Err, std::string("Sending: ") + c.File)) << result.Err;
    // The program and the test read the four-parts setting from the same flag, so the example and
    // the stored memory are parsed alike.
    const bool fourParts = std::find(c.Extra.begin(), c.Extra.end(), "--ti86-four-parts") != c.Extra.end();
    std::vector<std::string> expected = VariablesOf(ReadBytes(Examples / c.File), fourParts);
    std::sort(expected.begin(), expected.end());
    // Sorted variable lines are compared rather than file bytes, so file names and each file's
    // framing stay out of it.
    EXPECT_EQ(VariablesIn(sim.Memory.Path(), fourParts), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, SendExample,
    testing::Values(SendCase{"ABC.83P", "83", {}}, SendCase{"ABC.85P", "85", {}},
                    SendCase{"L1.82L", "82", {}}, SendCase{"THREE.86G", "86", {}},
                    SendCase{"Backup.83B", "83", {}},
                    SendCase{"Backup.86B", "86", {"--ti86-four-parts"}},
                    SendCase{"abc.89P", "89", {}}, SendCase{"GROUP.89G", "89", {"--varlink-only"}}),
    [](const auto& info) {
        // gtest allows only letters, digits and underscores in parameter names, so "ABC.83P"
        // becomes "ABC_83P".
        std::string name = info.param.File;
        std::replace(name.begin(), name.end(), '.', '_');
        return name;
    });

TEST(CliSend, SeveralFilesAreOneSeriesClosedByOneEot) {
    Sim sim("83");
    const auto result = RunCli(sim.Run({"send", (Examples / "ABC.83P").string(),
                                        (Examples / "Backup.83B").string()}));
    ASSERT_EQ(result.ExitCode, 0) << result.Err;
    // Two files give two VAR packets, but the whole series is closed once: an EOT after each file
    // would count 2 here.
    EXPECT_EQ(Count(result.Err, "PC -> calc VAR"), 2) << result.Err;
    EXPECT_EQ(Count(result.Err, "PC -> calc EOT"), 1) << result.Err;
    // Each variable sent lands as a file of its own in memory.
    EXPECT_EQ(VariablesIn(sim.Memory.Path()).size(), 2u);
}

TEST(CliSend, ATi89SeriesOutsideVarLinkNeedsNoClosingEot) {
    Sim sim("89");
    // Each variable ends its own transmission; the series adds no EOT of its own.
    const auto result = RunCli(sim.Run({"send", (Examples / "abc.89P").string(),
                                        (Examples / "GROUP.89G").string()}));
    ASSERT_EQ(result.ExitCode, 0) << result.Err;
    // Four variables across the two files, and as many EOTs as VARs, one closing each variable.
    EXPECT_EQ(Count(result.Err, "PC -> calc VAR"), 4) << result.Err;
    EXPECT_EQ(Count(result.Err, "PC -> calc EOT"), 4) << result.Err;
}

TEST(CliSend, ARefusalExitsOneWithItsMessage) {
    // 3 is what a calculator answers for an archived variable: never a success.
    for (const char* code : {"1", "2", "3"}) {
        SCOPED_TRACE(code);
        // A fresh Sim for each code, so no memory left by one refusal can hide the next.
        Sim sim("83");
        auto run = sim.Run({"send", (Examples / "ABC.83P").string()});
        // LODESTRUM_SIM_SKIP is the answer code the simulated calculator gives in place of
        // accepting.
        run.Env["LODESTRUM_SIM_SKIP"] = code;
        const auto result = RunCli(run);
        EXPECT_EQ(result.ExitCode, 1);
        EXPECT_TRUE(Has(result.Err, std::string("The calculator refused ABC (code ") + code + ")"))
            << result.Err;
        // A refusal must stop before any DATA packet, and standard output must stay empty: a
        // refused job prints no summary line.
        EXPECT_EQ(Count(result.Err, "PC -> calc DATA"), 0) << result.Err;
        EXPECT_TRUE(result.Out.empty()) << result.Out;
        EXPECT_TRUE(VariablesIn(sim.Memory.Path()).empty());
    }
}

// The real dev driver on devices that are not there or are no serial line:
// the job ends at once with the reason and the fix, and exits 1.
TEST(CliPort, ADeviceThatCannotServeEndsTheJobWithItsReasonAndExitsOne) {
    Sim sim("83");
    // Both paths lie in the run's own runtime folder: one never exists, the other is made a plain
    // file.
    const std::string missing = (sim.Runtime.Path() / "ttyUSB7").string();
    const std::string plain = (sim.Runtime.Path() / "not-a-tty").string();
    { std::ofstream(plain) << "x"; }
    const struct {
        std::string Device;
        std::string Says;
    } cases[] = {
        {missing, "Cannot open the port " + missing + " (0x3F8-COM): No such file or directory."},
        {plain, "Cannot set up the serial line " + plain + " (0x3F8-COM): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        // "--driver dev" picks the real device driver in place of the simulated one;
        // LODESTRUM_PORTS then maps 0x3F8 to the test's device path.
        auto run = sim.Run({"--driver", "dev", "--port", "4", "receive", "--dir",
                            sim.Memory.Path().string()});
        run.Env["LODESTRUM_PORTS"] = "0x3F8=" + c.Device;
        // Kept short, so a device open that blocks fails the test quickly.
        run.Timeout = std::chrono::seconds(30);
        const auto result = RunCli(run);
        EXPECT_EQ(result.ExitCode, 1) << result.Err;
        EXPECT_TRUE(Has(result.Err, c.Says)) << result.Err;
        // Both cases must point the user at LODESTRUM_PORTS with an example mapping.
        EXPECT_TRUE(Has(result.Err, "LODESTRUM_PORTS, e.g. 0x3F8=/dev/ttyUSB0")) << result.Err;
    }
}

TEST(CliSend, AMissingFileIsReportedWithItsPathAndReason) {
    Sim sim("83");
    TempDir files;
    // One path under a folder that does not exist and one that is itself a folder; the system's
    // reason differs, and that reason is part of the expected message.
    for (const auto& path : {fs::path("/nonexistent/ABC.83P"), files.Path()}) {
        const auto result = RunCli(sim.Run({"send", path.string()}));
        EXPECT_EQ(result.ExitCode, 1);
        const std::string why = path == files.Path() ? "Is a directory" : "No such file or directory";
        EXPECT_TRUE(Has(result.Err, "Lodestrum Error: Unable to open file " + path.string() + ": " + why))
            << result.Err;
    }
}

TEST(CliSummary, EachJobEndsWithOneLineOnStandardOutput) {
    Sim sim("83");
    // Seeds memory with ABC.83P, so the later receive has a variable to send back.
    fs::copy(Examples / "ABC.83P", sim.Memory.Path());
    TempDir out;
    const auto size = fs::file_size(Examples / "ABC.83P");
    const auto sent = RunCli(sim.Run({"send", (Examples / "ABC.83P").string()}));
    ASSERT_EQ(sent.ExitCode, 0) << sent.Err;
    // The summary names the file, the variable count and the file's size in bytes; anything after
    // "bytes, " is not checked.
    EXPECT_TRUE(sent.Out.starts_with("sent ABC.83P (1 variable, " + std::to_string(size) + " bytes, "))
        << sent.Out;
    // Exactly one newline: the summary is a single line.
    EXPECT_EQ(Count(sent.Out, "\n"), 1) << sent.Out;

    auto receive = sim.Run({"receive", "--dir", out.Path().string()});
    // With LODESTRUM_SIM_SEND set to "all" the simulated calculator sends its memory, and the
    // summary counts one file.
    receive.Env["LODESTRUM_SIM_SEND"] = "all";
    const auto received = RunCli(receive);
    ASSERT_EQ(received.ExitCode, 0) << received.Err;
    EXPECT_EQ(received.Out, "received 1 file into " + out.Path().string() + "\n");

    const auto shot = (out.Path() / "s.png").string();
    const auto captured = RunCli(sim.Run({"capture", shot}));
    ASSERT_EQ(captured.ExitCode, 0) << captured.Err;
    // 96x64 is the TI-83 size, the same as in the capture test below.
    EXPECT_EQ(captured.Out, "captured 96x64 screen to " + shot + "\n");

    // --quiet drops the summary even when the job succeeds.
    const auto quiet = RunCli(sim.Run({"--quiet", "send", (Examples / "ABC.83P").string()}));
    ASSERT_EQ(quiet.ExitCode, 0) << quiet.Err;
    EXPECT_TRUE(quiet.Out.empty()) << quiet.Out;
}

TEST(CliSend, CtrlCDuringALongSendExits130) {
    Sim sim("83");
    TempDir files;
    const auto path = files.Write("LONG.83P", LongProgram());
    auto run = sim.Run({"send", path.string()});
    // Room for it beyond a TI-83's own memory: the send must be under way, not refused.
    run.Env["LODESTRUM_SIM_MEMORY"] = "1000000";
    // The status of the data packet: the calculator logs the packet only once it is whole.
    run.InterruptWhen = "Sending: LONG.83P : LONG...";
    // Gives the 40000-byte transfer time to reach the interrupt.
    run.Timeout = std::chrono::seconds(60);
    const auto result = RunCli(run);
    // 130 is 128 plus SIGINT's number 2, the usual status of a job stopped by Ctrl-C.
    EXPECT_EQ(result.ExitCode, 130) << result.Err;
    EXPECT_TRUE(Has(result.Err, "Stopping...")) << result.Err;
    // No EOT: a stopped series is not closed as if it had finished, and memory holds nothing
    // partial.
    EXPECT_EQ(Count(result.Err, "PC -> calc EOT"), 0) << result.Err;
    EXPECT_TRUE(VariablesIn(sim.Memory.Path()).empty());
}

TEST(CliSend, WithoutATerminalAFlashQuestionRefusesAndSendsNothing) {
    Sim sim("89");
    TempDir files;
    // The bytes "**TIFL**" followed by zeros up to 200 bytes.
    std::vector<uint8_t> flash = {'*', '*', 'T', 'I', 'F', 'L', '*', '*'};
    flash.resize(200, 0);
    const auto path = files.Write("app.89k", flash);
    const auto result = RunCli(sim.Run({"send", path.string()}));
    // RunCli gives the program /dev/null as input and a new session, so there is no terminal to
    // ask: exit 2, with a hint about --yes.
    EXPECT_EQ(result.ExitCode, 2) << result.Err;
    EXPECT_TRUE(Has(result.Err, "there is no terminal")) << result.Err;
    EXPECT_TRUE(Has(result.Err, "--yes")) << result.Err;
    // Refused before any packet at all.
    EXPECT_FALSE(Has(result.Err, "PC -> calc")) << result.Err;
}

TEST(CliSend, NoAnswersANonCalculatorFileAndSendsNothing) {
    Sim sim("83");
    TempDir files;
    // 80 bytes of 'x', a file no calculator format accepts.
    const auto path = files.Write("notes.txt", std::vector<uint8_t>(80, 'x'));
    // --no answers the question in advance, so the job ends with exit 1 in place of asking.
    const auto result = RunCli(sim.Run({"--no", "send", path.string()}));
    EXPECT_EQ(result.ExitCode, 1) << result.Err;
    EXPECT_TRUE(Has(result.Err, "This file is not a TI-8x file!")) << result.Err;
    EXPECT_FALSE(Has(result.Err, "PC -> calc VAR")) << result.Err;
}

TEST(CliSend, QuietKeepsErrorsAndDropsStatusLines) {
    Sim sim("83");
    // One good file, then one that does not exist.
    auto run = sim.Run({"--quiet", "send", (Examples / "ABC.83P").string(), "/nonexistent/X.83P"});
    // Simulator log off, so any "Sending: " on standard error could only come from the program
    // itself.
    run.Env["LODESTRUM_SIM_LOG"] = "";
    const auto result = RunCli(run);
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_FALSE(Has(result.Err, "Sending: ")) << result.Err;
    EXPECT_TRUE(Has(result.Err, "Unable to open file")) << result.Err;
    // The missing second file does not undo the first: one variable arrives even though the exit
    // is 1.
    EXPECT_EQ(VariablesIn(sim.Memory.Path()).size(), 1u);
}

TEST(CliSend, ADamagedSettingsStoreWarnsAndDefaultsApply) {
    Sim sim("83");
    fs::create_directories(sim.Config.Path() / "Quarrendale");
    // The settings store lives at XDG_CONFIG_HOME/Quarrendale/"Lodestrum 3.0.reg".
    const auto store = sim.Config.Path() / "Quarrendale" / "Lodestrum 3.0.reg";
    sim.Config.Write("Quarrendale/Lodestrum 3.0.reg", {'g', 'a', 'r', 'b', 'a', 'g', 'e', '\n'});
    // Kept so the test can check the warning leaves the damaged store unwritten.
    const auto before = ReadBytes(store);
    const auto result = RunCli(sim.Run({"send", (Examples / "ABC.83P").string()}));
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
    EXPECT_TRUE(Has(result.Err, "warning: saved settings not used")) << result.Err;
    EXPECT_EQ(ReadBytes(store), before);
}

TEST(CliSend, TheStoredPortIsUsedAndAFlagOverridesIt) {
    Sim sim("83");
    fs::create_directories(sim.Config.Path() / "Quarrendale");
    // A store in REGEDIT4 text form that sets "Link Port" to 1.
    const std::string text = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Quarrendale\\Lodestrum 3.0]\n"
                             "\"Link Port\"=dword:00000001\n";
    sim.Config.Write("Quarrendale/Lodestrum 3.0.reg", std::vector<uint8_t>(text.begin(), text.end()));
    // The simulated cable is on entry 0: with the stored entry 1 nothing answers.
    auto run = sim.Run({"send", (Examples / "ABC.83P").string()});
    // Nothing answers on entry 1, so the run would wait; it is interrupted once sending begins,
    // and 130 shows it waited rather than failing at once.
    run.InterruptWhen = "Sending: ABC.83P...";
    EXPECT_EQ(RunCli(run).ExitCode, 130);
    // The flag names the simulated cable's port directly and overrides the stored entry.
    const auto result = RunCli(sim.Run({"--port", "0x378-LPT", "send", (Examples / "ABC.83P").string()}));
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
}

// One wrong command line: a test name, the arguments and a fragment of the expected message.
struct UsageCase {
    const char* Name;
    std::vector<std::string> Args;
    const char* Message;
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.Name; }

class CliUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(CliUsage, AWrongCommandLineExitsTwoWithTheUsage) {
    Sim sim("83");
    const auto result = RunCli(sim.Run(GetParam().Args));
    EXPECT_EQ(result.ExitCode, 2);
    EXPECT_TRUE(Has(result.Err, GetParam().Message)) << result.Err;
    EXPECT_TRUE(Has(result.Err, "Usage: lodestrum-cli")) << result.Err;
    EXPECT_TRUE(Has(result.Err, "Try 'lodestrum-cli --help'.")) << result.Err;
    // The full help contains "Commands:"; a usage error must print only the one usage line.
    EXPECT_FALSE(Has(result.Err, "Commands:")) << "one line of usage, not the whole help";
    EXPECT_FALSE(Has(result.Err, "PC -> calc")) << result.Err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliUsage,
    testing::Values(UsageCase{"UnknownOption", {"--frobnicate", "detect"}, "unknown option '--frobnicate'"},
                    UsageCase{"NoCommand", {}, "no command given"},
                    UsageCase{"SendWithoutFiles", {"send"}, "'send' needs at least one file"},
                    UsageCase{"CaptureToJpeg", {"capture", "out.jpg"}, "must end in .bmp or .png"},
                    UsageCase{"UnknownModel", {"--calc", "84", "detect"}, "--calc: '84'"},
                    UsageCase{"YesAndNo", {"--yes", "--no", "detect"}, "exclude each other"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(CliInfo, HelpAndVersionGoToStandardOutput) {
    Sim sim("83");
    // Unlike usage errors, help and version go to standard output and exit 0.
    const auto help = RunCli(sim.Run({"--help"}));
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_TRUE(Has(help.Out, "Usage: lodestrum-cli"));
    const auto version = RunCli(sim.Run({"--version"}));
    EXPECT_EQ(version.ExitCode, 0);
    EXPECT_TRUE(Has(version.Out, "lodestrum-cli "));
}

TEST(CliDetect, FindsTheSimulatedCable) {
    Sim sim("83");
    const auto result = RunCli(sim.Run({"detect"}));
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
    // The simulated cable reports itself at 0x378-LPT.
    EXPECT_TRUE(Has(result.Err, "A cable seems to be at 0x378-LPT.")) << result.Err;
}

TEST(CliDriver, AnUnknownDriverIsReported) {
    Sim sim("83");
    auto run = sim.Run({"detect"});
    // An unknown driver name must fail by name rather than fall back to another driver.
    run.Env["LODESTRUM_PORT_DRIVER"] = "nonesuch";
    const auto result = RunCli(run);
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_TRUE(Has(result.Err, "port driver \"nonesuch\" not loaded")) << result.Err;
}

TEST(CliVirtual, WithoutAnEmulatorTheVirtualCableIsRefused) {
    Sim sim("83");
    // No emulator runs here, so nothing has made the virtual cable's endpoint.
    const auto result = RunCli(sim.Run({"--virtual", "send", (Examples / "ABC.83P").string()}));
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_TRUE(Has(result.Err, "no emulator answered on the virtual cable")) << result.Err;
    EXPECT_FALSE(Has(result.Err, "Sending: ")) << result.Err;
}

TEST(CliVirtual, SendsToAndReceivesFromTheEmulatorProcess) {
    Sim sim("83");
    TempDir emulatorMemory, into;
    // Memory starts with a backup as well, so the emulator's memory is more than the one variable
    // sent.
    fs::copy(Examples / "Backup.83B", emulatorMemory.Path());
    // The environment of an empty run, so the emulator shares the program's runtime folder and
    // settings.
    const auto env = sim.Run({}).Env;
    {
        // Scoped so this emulator is stopped and reaped before the second one takes the same
        // endpoint.
        clitest::Emulator emulator({"--model", "83", "--dir", emulatorMemory.Path().string()}, env,
                                   sim.Runtime.Path());
        ASSERT_TRUE(emulator.Ready);
        const auto result = RunCli(sim.Run({"--virtual", "send", (Examples / "ABC.83P").string()}));
        ASSERT_EQ(result.ExitCode, 0) << result.Err;
        EXPECT_EQ(VariablesOf(ReadBytes(emulatorMemory.Path() / "ABC.83P"), false),
                  VariablesOf(ReadBytes(Examples / "ABC.83P"), false));
    }
    // With ABC.83P removed, the emulator's memory holds only what it held before the send.
    fs::remove(emulatorMemory.Path() / "ABC.83P");
    clitest::Emulator emulator(
        {"--model", "83", "--dir", emulatorMemory.Path().string(), "--send", "all"}, env,
        sim.Runtime.Path());
    ASSERT_TRUE(emulator.Ready);
    const auto result = RunCli(sim.Run({"--virtual", "receive", "--dir", into.Path().string()}));
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
    // Everything the emulator sent must arrive, compared as sorted variables.
    EXPECT_EQ(VariablesIn(into.Path()), VariablesIn(emulatorMemory.Path()));
}

// kill -9 of the program halfway through a data packet: the emulator drops
// the half packet when the next program announces its ring, so a send
// started at once completes and the calculator holds exactly that variable.
TEST(CliVirtual, ASendRightAfterAKilledOneCompletes) {
    Sim sim("83");
    TempDir emulatorMemory, work;
    // The ring prefix holds this test's process id, which keeps it apart from rings of other test
    // processes.
    const std::string ringPrefix = "lt restart " + std::to_string(::getpid()) + " ";
    const auto env = sim.Run({}).Env;
    clitest::Emulator emulator(
        {"--model", "83", "--dir", emulatorMemory.Path().string(), "--ring", ringPrefix}, env,
        sim.Runtime.Path());
    ASSERT_TRUE(emulator.Ready);
    std::string error;
    // Opens the ring whose name ends in "0", to watch its indexes from the test.
    auto emulatorRing = platform::SharedRing::Open(ringPrefix + "0", error);
    ASSERT_TRUE(emulatorRing) << error;

    // A 30 KB variable; killed once the program has taken the calculator's
    // ACK and CTS, so its data packet is on the way.
    std::vector<uint8_t> data(30000, 0x3F);
    // Little-endian length of the rest: 30000 - 2 = 29998 = 0x752E.
    data[0] = static_cast<uint8_t>((data.size() - 2) & 0xFF);
    data[1] = static_cast<uint8_t>((data.size() - 2) >> 8);
    // Full size 30000 = 0x7530, then 0x05 and the name BIG padded with zeros.
    const std::vector<uint8_t> header = {static_cast<uint8_t>(data.size() & 0xFF),
                                         static_cast<uint8_t>(data.size() >> 8), 0x05, 'B', 'I',
                                         'G', 0, 0, 0, 0, 0};
    const auto big = work.Write(
        "BIG.83P", files::BuildTi8xFile(3, files::Ti8xComment::Transferred, {{header, {data}}}));
    auto first = sim.Run({"--virtual", "send", big.string()});
    // The first moment the watched condition held; empty until then.
    std::optional<std::chrono::steady_clock::time_point> dataGoing;
    first.KillWhen = [&] {
        auto& ring = emulatorRing->Ring();
        // RunCli calls this about every 5 ms; only the low byte of each index is compared. Once at
        // least 8 writes have been counted and the reader has caught up, the time is noted, and
        // the kill fires after 30 ms more.
        const uint32_t written = ring.WriteIndex & 0xFF, read = ring.ReadIndex & 0xFF;
        if (!dataGoing && written >= 8 && read == written)
            dataGoing = std::chrono::steady_clock::now();
        return dataGoing &&
               std::chrono::steady_clock::now() - *dataGoing > std::chrono::milliseconds(30);
    };
    const auto killed = RunCli(first);
    // RunCli sets no exit code for a run it killed, so -1 stays; any real code means the send
    // finished before the kill.
    ASSERT_EQ(killed.ExitCode, -1) << "the first send ended before it was killed: " << killed.Err;

    const auto second = RunCli(sim.Run({"--virtual", "send", (Examples / "ABC.83P").string()}));
    ASSERT_EQ(second.ExitCode, 0) << second.Err;
    EXPECT_EQ(VariablesOf(ReadBytes(emulatorMemory.Path() / "ABC.83P"), false),
              VariablesOf(ReadBytes(Examples / "ABC.83P"), false));
    EXPECT_FALSE(fs::exists(emulatorMemory.Path() / "BIG.83P"));
    std::vector<std::string> held;
    // The emulator's folder must hold ABC.83P alone: no partial BIG.83P and no other leftover
    // file.
    for (const auto& item : fs::directory_iterator(emulatorMemory.Path()))
        held.push_back(item.path().filename().string());
    EXPECT_EQ(held, std::vector<std::string>{"ABC.83P"});
}

TEST(CliReceive, EveryVariableTheCalculatorSendsLandsInTheFolder) {
    Sim sim("86");
    for (const char* name : {"THREE.86G", "ABC.85P"}) fs::copy(Examples / name, sim.Memory.Path());
    // Only THREE.86G remains as the TI-86's memory.
    fs::remove(sim.Memory.Path() / "ABC.85P"); // another model's file is not its memory
    TempDir into;
    auto run = sim.Run({"receive", "--dir", into.Path().string()});
    run.Env["LODESTRUM_SIM_SEND"] = "all";
    const auto result = RunCli(run);
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
    EXPECT_EQ(VariablesIn(into.Path()), VariablesIn(sim.Memory.Path()));
}

TEST(CliReceive, AnExistingFileIsKeptWithKeep) {
    Sim sim("83");
    fs::copy(Examples / "ABC.83P", sim.Memory.Path());
    TempDir into;
    // An existing ABC.83P with content no reader accepts; --keep must leave it and put the
    // received copy in ABC-1.83P.
    into.Write("ABC.83P", {'o', 'l', 'd'});
    auto run = sim.Run({"--keep", "receive", "--dir", into.Path().string()});
    run.Env["LODESTRUM_SIM_SEND"] = "all";
    const auto result = RunCli(run);
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
    EXPECT_EQ(ReadBytes(into.Path() / "ABC.83P"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(VariablesOf(ReadBytes(into.Path() / "ABC-1.83P"), false),
              VariablesOf(ReadBytes(Examples / "ABC.83P"), false));
}

TEST(CliReceive, ABackupIsStoredUnderItsProposedName) {
    Sim sim("86");
    fs::copy(Examples / "THREE.86G", sim.Memory.Path());
    TempDir into;
    auto run = sim.Run({"receive", "--dir", into.Path().string()});
    // With LODESTRUM_SIM_BACKUP set, the simulated calculator sends a backup, for which the
    // program proposes the name Backup.86B.
    run.Env["LODESTRUM_SIM_BACKUP"] = "1";
    const auto result = RunCli(run);
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
    EXPECT_TRUE(Has(result.Err, "Save backup as: Backup.86B")) << result.Err;
    const auto file = files::ReadTi8xFile(ReadBytes(into.Path() / "Backup.86B"), false);
    ASSERT_TRUE(file) << result.Err;
    ASSERT_EQ(file->Variables.size(), 1u);
    EXPECT_EQ(file->Variables[0].Parts.size(), 3u);
    // One variable with three parts, and byte 2 of its header must equal 0x1D.
    EXPECT_EQ(file->Variables[0].Header.at(2), 0x1D);
}

TEST(CliReceiveGroup, EverythingUpToTheEotInOneFile) {
    struct Case {
        const char* Model;
        const char* Example;
        const char* Written;
    };
    // The target "all" has no extension; the program adds the model's group extension, .86G or
    // .89G.
    for (const Case c : {Case{"86", "THREE.86G", "all.86G"}, Case{"89", "GROUP.89G", "all.89G"}}) {
        SCOPED_TRACE(c.Example);
        Sim sim(c.Model);
        fs::copy(Examples / c.Example, sim.Memory.Path());
        TempDir into;
        auto run = sim.Run({"receive-group", (into.Path() / "all").string()});
        run.Env["LODESTRUM_SIM_SEND"] = "all";
        const auto result = RunCli(run);
        EXPECT_EQ(result.ExitCode, 0) << result.Err;
        EXPECT_EQ(VariablesIn(into.Path()), VariablesIn(sim.Memory.Path()));
        EXPECT_TRUE(fs::exists(into.Path() / c.Written)) << result.Err;
    }
}

TEST(CliReceiveGroup, ANameWithoutExtensionNeverOverwritesSilently) {
    struct Case {
        const char* Model;
        const char* Existing;
        std::vector<std::string> Flags;
        int Exit;
        const char* Written; // empty: nothing new
    };
    // For each model and flag set: the exit code wanted and the file that must be written, if any.
    const Case cases[] = {
        {"86", "all.86G", {"--keep"}, 0, "all-1.86G"},
        {"89", "all.89G", {"--keep"}, 0, "all-1.89G"},
        {"86", "all.86G", {}, 2, ""},          // no terminal, no flag: refused
        {"86", "all.86G", {"--no"}, 1, ""},
        {"86", "all.86G", {"--replace"}, 0, "all.86G"},
    };
    for (const auto& c : cases) {
        // Labels each case by the existing name and the number of flags.
        SCOPED_TRACE(std::string(c.Existing) + " " + std::to_string(c.Flags.size()));
        Sim sim(c.Model);
        fs::copy(Examples / (std::string(c.Model) == "86" ? "THREE.86G" : "GROUP.89G"),
                 sim.Memory.Path());
        TempDir into;
        const std::vector<uint8_t> old = {'o', 'l', 'd'};
        into.Write(c.Existing, old);
        auto args = c.Flags;
        args.insert(args.end(), {"receive-group", (into.Path() / "all").string()});
        auto run = sim.Run(args);
        run.Env["LODESTRUM_SIM_SEND"] = "all";
        const auto result = RunCli(run);
        EXPECT_EQ(result.ExitCode, c.Exit) << result.Err;
        // Unless the case writes over the existing file, its old bytes must survive.
        if (std::string(c.Written) != c.Existing) {
            EXPECT_EQ(ReadBytes(into.Path() / c.Existing), old);
        }
        // A non-empty Written means a new group file was expected.
        if (*c.Written) {
            // The kept three-byte file adds one line, "unreadable", to the folder's list, hence
            // the minus one when it stays beside the new file.
            EXPECT_EQ(VariablesIn(into.Path()).size() - (std::string(c.Written) == c.Existing ? 0 : 1),
                      VariablesIn(sim.Memory.Path()).size());
            EXPECT_TRUE(fs::exists(into.Path() / c.Written)) << result.Err;
        } else {
            // Nothing new: the folder holds the old file alone.
            EXPECT_EQ(std::distance(fs::directory_iterator(into.Path()), fs::directory_iterator()), 1);
        }
    }
}

TEST(CliReceiveGroup, AStopBeforeTheEotLeavesTheOldFile) {
    Sim sim("83");
    TempDir into;
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    const auto target = into.Write("grp.83G", old);
    // A long variable in memory, so the receive is still running when the interrupt comes.
    sim.Memory.Write("LONG.83P", LongProgram());
    auto run = sim.Run({"--replace", "receive-group", target.string()});
    run.Env["LODESTRUM_SIM_SEND"] = "all";
    run.InterruptWhen = "Receiving: grp.83G...";
    const auto result = RunCli(run);
    EXPECT_EQ(result.ExitCode, 130) << result.Err;
    EXPECT_EQ(ReadBytes(target), old);
    // One file in the folder: no partial or temporary file is left beside the old one.
    EXPECT_EQ(std::distance(fs::directory_iterator(into.Path()), fs::directory_iterator()), 1);
}

TEST(CliCapture, WritesAOneBitPictureOfTheModelsScreen) {
    struct Size {
        const char* Model;
        std::vector<std::string> Extra;
        int Width, Height;
    };
    // Per model: flags, and the width and height the picture must have.
    const Size sizes[] = {
        {"83", {}, 96, 64},
        {"86", {"--ti89-clip"}, 128, 64}, // clipping is for the TI-89/92 only
        {"89", {}, 240, 128},
        {"92", {"--ti89-clip"}, 160, 100},
    };
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.Model);
        Sim sim(s.Model);
        TempDir out;
        const auto path = out.Path() / "screen.bmp";
        auto args = s.Extra;
        args.insert(args.end(), {"capture", path.string()});
        const auto result = RunCli(sim.Run(args));
        ASSERT_EQ(result.ExitCode, 0) << result.Err;
        const auto bmp = ReadBytes(path);
        // 62 bytes is the 14-byte file header, the 40-byte info header and a two-colour palette of
        // 8 bytes.
        ASSERT_GE(bmp.size(), 62u);
        // Reads a little-endian 32-bit field, as BMP headers store them.
        auto u32 = [&](std::size_t at) {
            return uint32_t(bmp[at] | bmp[at + 1] << 8 | bmp[at + 2] << 16 | bmp[at + 3] << 24);
        };
        EXPECT_EQ(bmp[0], 'B');
        EXPECT_EQ(bmp[1], 'M');
        // Width at offset 18, height at 22, bits per pixel at 28, file size at 2.
        EXPECT_EQ(u32(18), static_cast<uint32_t>(s.Width));
        EXPECT_EQ(u32(22), static_cast<uint32_t>(s.Height));
        EXPECT_EQ(bmp[28], 1) << "bits per pixel";
        EXPECT_EQ(u32(2), bmp.size());
        // Each row is width/8 bytes rounded up to a multiple of 4: 240 wide gives 30, padded to
        // 32, so 240x128 takes 62 + 32 * 128 = 4158 bytes.
        EXPECT_EQ(bmp.size(), 62u + (s.Width / 8 + 3) / 4 * 4 * s.Height);
        EXPECT_TRUE(Has(result.Err, "Getting ScreenShot...")) << result.Err;

        const auto png = out.Path() / "screen.png";
        // Only the extension changes, so the format follows the name.
        args.back() = png.string();
        ASSERT_EQ(RunCli(sim.Run(args)).ExitCode, 0);
        const auto p = ReadBytes(png);
        ASSERT_GE(p.size(), 24u);
        EXPECT_EQ(p[1], 'P');
        // PNG stores width and height big-endian at offsets 16 and 20, inside the IHDR chunk.
        EXPECT_EQ(uint32_t(p[16] << 24 | p[17] << 16 | p[18] << 8 | p[19]),
                  static_cast<uint32_t>(s.Width));
        EXPECT_EQ(uint32_t(p[20] << 24 | p[21] << 16 | p[22] << 8 | p[23]),
                  static_cast<uint32_t>(s.Height));
    }
}

TEST(CliBinary, LinksNoQt) {
    // ldd lists the binary's shared libraries; 2>&1 brings its errors into the same text.
    const std::string command = std::string("ldd '") + LODESTRUM_CLI_BINARY + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string libraries;
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        libraries.append(buffer, n);
    ::pclose(pipe);
    // libc.so must appear first, which proves ldd really listed libraries before the missing libQt
    // is taken to mean anything.
    ASSERT_TRUE(Has(libraries, "libc.so")) << libraries;
    EXPECT_FALSE(Has(libraries, "libQt")) << libraries;
}
