/*
 * Unit tests for the command-line layer, run in process without starting the binary. They cover
 * how arguments are parsed into CliOptions and then laid over RunSettings by ApplyOptions, and how
 * stored settings are loaded from a REGEDIT4 text file. They also cover picking, encoding and
 * atomically writing images, and how CliHost settles save, replace and yes/no questions from
 * AnswerMode and ExistingMode when no terminal is there. Further tests check a stop requested
 * mid-send through RunCommand against a SimDriver, and the report text helpers and progress bar.
 * QuietConsole gives each CliHost a terminal-less console, so the flags alone decide every answer.
 */
#include "cli/CliHost.h"
#include "cli/Defaults.h"
#include "cli/ImageFiles.h"
#include "cli/Messages.h"
#include "cli/Options.h"
#include "cli/Report.h"
#include "cli/Runner.h"
#include "drivers/SimDriver.h"
#include "files/MonoImageFile.h"
#include "files/Ti8xFile.h"
#include "support/TempDir.h"
#include "transfers/Transfers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <unistd.h>

using namespace lodestrum;
using namespace lodestrum::cli;
using testkit::ReadBytes;
using testkit::TempDir;

namespace fs = std::filesystem;

namespace {

// Takes the vector by value so brace lists of literals convert at each call.
ParsedCommandLine Parse(std::vector<std::string> args) { return ParseCommandLine(args); }

// A console with no terminal, writing to /dev/null.
struct QuietConsole {
    // Null is declared before Out because members are built in declaration order, so the
    // descriptor exists before the Console receives it.
    int Null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Console Out{Null, -1, true, false};
    ~QuietConsole() { ::close(Null); }
};

} // namespace

// A plain index 0..7 or a known hex address, optionally with a -com or -lpt suffix in either case,
// maps to one table index; an index past 7, an unknown address, an empty or negative value, or an
// address with the wrong kind of suffix (0x378-COM while 0x378 gives 0) all give nullopt.
TEST(CliOptions, PortsByIndexAddressOrName) {
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"0", 0},          {"7", 7},          {"8", std::nullopt}, {"0x378", 0},
        {"0X2E8", 7},      {"0x3f8-com", 4},  {"0x3BC-LPT", 2},    {"0x379", std::nullopt},
        {"", std::nullopt}, {"-1", std::nullopt}, {"0x378-COM", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ParsePort(text), expected) << text;
}

// 89, 92P and 92p all give 8 while 92 alone gives 9; names that are not models, such as 84 or
// empty text, give nullopt.
TEST(CliOptions, ModelsToCalcType) {
    const std::pair<const char*, std::optional<uint8_t>> cases[] = {
        {"82", 2}, {"83", 3}, {"85", 5}, {"86", 6}, {"89", 8}, {"92P", 8}, {"92p", 8}, {"92", 9},
        {"84", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ParseCalc(text), expected) << text;
}

// Options count before the command (--calc) and after it (--invert, --delay=200); after "--" every
// argument is a file, so "--b.86p" stays a file name.
TEST(CliOptions, OptionsStandBeforeOrAfterTheCommand) {
    const auto p = Parse({"--calc", "86", "send", "a.86p", "--invert", "--delay=200", "--", "--b.86p"});
    ASSERT_TRUE(p.Ok()) << p.Error;
    EXPECT_EQ(p.Options.Cmd, Command::Send);
    EXPECT_EQ(p.Options.Files, (std::vector<std::string>{"a.86p", "--b.86p"}));
    EXPECT_EQ(p.Options.CalcType, 6);
    EXPECT_TRUE(p.Options.Invert);
    EXPECT_EQ(p.Options.Delay, 200);
}

// Each flag is parsed with "detect" appended so the line is complete, applied to a fresh copy of
// the built-in settings, and checked on the single field it should set. The flag's name before any
// '=' must also appear in the usage text, so adding a flag without documenting it fails here. The
// 0x3BC-LPT case shows --port uses the same table as ParsePort (index 2).
TEST(CliOptions, EveryOptionReachesItsSetting) {
    using Check = std::function<bool(const CliOptions&, const RunSettings&)>;
    const std::pair<std::vector<std::string>, Check> cases[] = {
        {{"--driver", "sim"}, [](auto& o, auto&) { return o.Driver == "sim"; }},
        {{"--driver=raw"}, [](auto& o, auto&) { return o.Driver == "raw"; }},
        {{"--port", "0x3BC-LPT"}, [](auto&, auto& s) { return s.Job.LinkPortIndex == 2; }},
        {{"--port", "5"}, [](auto&, auto& s) { return s.Job.LinkPortIndex == 5; }},
        {{"--virtual"}, [](auto&, auto& s) { return s.Job.UseVirtualLink; }},
        {{"--calc", "92"}, [](auto&, auto& s) { return s.CalcType == 9; }},
        {{"--invert"}, [](auto&, auto& s) { return s.Job.InvertLines; }},
        {{"--delay", "0"}, [](auto&, auto& s) { return s.Job.DelayText == "0"; }},
        {{"--ti86-four-parts"}, [](auto&, auto& s) { return s.Job.TI86FourParts; }},
        {{"--ti89-clip"}, [](auto&, auto& s) { return s.Job.TI89ClipScreen; }},
        {{"--no-folder"}, [](auto&, auto& s) { return s.Job.TI89NoFolderName; }},
        {{"--to-folder", "games"},
         [](auto&, auto& s) { return s.Job.TI89SendToFolder && s.Job.DefaultFolder == "games"; }},
        {{"--varlink-only"}, [](auto&, auto& s) { return s.Job.TI89VarLinkOnly; }},
        {{"--save-as-92plus"}, [](auto&, auto& s) { return s.Job.TI89SaveAs92Plus; }},
        {{"--yes"}, [](auto& o, auto&) { return o.Answers == AnswerMode::Yes; }},
        {{"--no"}, [](auto& o, auto&) { return o.Answers == AnswerMode::No; }},
        {{"--replace"}, [](auto& o, auto&) { return o.Existing == ExistingMode::Replace; }},
        {{"--keep"}, [](auto& o, auto&) { return o.Existing == ExistingMode::Keep; }},
        {{"--quiet"}, [](auto& o, auto&) { return o.Quiet; }},
        {{"--help"}, [](auto& o, auto&) { return o.Help; }},
        {{"--version"}, [](auto& o, auto&) { return o.Version; }},
    };
    const RunSettings builtin = BuiltinSettings();
    for (const auto& [flags, check] : cases) {
        auto args = flags;
        args.push_back("detect");
        const auto p = Parse(args);
        ASSERT_TRUE(p.Ok()) << flags[0] << ": " << p.Error;
        RunSettings s = builtin;
        ApplyOptions(s, p.Options);
        EXPECT_TRUE(check(p.Options, s)) << flags[0];
        EXPECT_NE(text::Usage().find(flags[0].substr(0, flags[0].find('='))), std::string::npos)
            << flags[0] << " is missing from the usage";
    }
    // No flag: the stored (here built-in) settings stand.
    RunSettings s = builtin;
    // With no flags, ApplyOptions must leave port, model and the boolean switches as loaded, so
    // options only override the settings they name.
    ApplyOptions(s, Parse({"detect"}).Options);
    EXPECT_EQ(s.Job.LinkPortIndex, builtin.Job.LinkPortIndex);
    EXPECT_EQ(s.CalcType, builtin.CalcType);
    EXPECT_FALSE(s.Job.UseVirtualLink || s.Job.TI89ClipScreen || s.Job.TI89SaveAs92Plus);
}

// Every bad line must produce an error containing the given phrase: a missing or unwanted value, a
// delay outside 0..32600 (-5 and 32601), a folder name of nine characters or one holding a
// backslash, an unknown driver, flags that exclude each other, and commands given the wrong number
// or kind of files.
TEST(CliOptions, WrongCommandLines) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"detect", "--port"}, "needs a value"},
        {{"detect", "--quiet=1"}, "takes no value"},
        {{"detect", "--delay", "-5"}, "--delay"},
        {{"detect", "--delay", "32601"}, "--delay"},
        {{"detect", "--to-folder", "ninechars"}, "--to-folder"},
        {{"detect", "--to-folder", "a\\b"}, "--to-folder"},
        {{"detect", "--driver", "usb"}, "--driver"},
        {{"--replace", "--keep", "detect"}, "exclude each other"},
        {{"--virtual", "--no-virtual", "detect"}, "exclude each other"},
        {{"send", "--dir", "x", "a.83p"}, "--dir"},
        {{"receive", "extra"}, "takes no file"},
        {{"receive-group"}, "exactly one file"},
        {{"capture", "a.png", "b.png"}, "exactly one file"},
        {{"capture", "png"}, ".bmp or .png"},
        {{"fetch"}, "unknown command"},
    };
    for (const auto& [args, message] : cases) {
        const auto p = Parse(args);
        EXPECT_NE(p.Error.find(message), std::string::npos) << args[0] << " -> " << p.Error;
    }
}

TEST(CliOptions, HelpAnswersEvenAWrongCommandLine) {
    // --help is honoured even alongside an unknown flag, -h is its short form, and the image
    // extension check ignores case (OUT.PNG).
    EXPECT_TRUE(Parse({"--help", "--frobnicate"}).Ok());
    EXPECT_TRUE(Parse({"-h"}).Options.Help);
    EXPECT_TRUE(Parse({"capture", "OUT.PNG"}).Ok());
}

// A missing store file loads the first-start defaults (model 5, port 0, delay "1000", folder main)
// without warnings, and loading does not create the file.
TEST(CliDefaults, AMissingStoreGivesTheWindowsFirstStart) {
    TempDir dir;
    std::vector<std::string> warnings;
    const auto s = LoadStoredSettings((dir.Path() / "none.reg").string(), warnings);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(s.CalcType, 5);
    EXPECT_EQ(s.Job.LinkPortIndex, 0);
    EXPECT_EQ(s.Job.DelayText, "1000");
    EXPECT_EQ(s.Job.DefaultFolder, "main");
    EXPECT_FALSE(s.Job.UseVirtualLink || s.Job.InvertLines || s.Job.TI89VarLinkOnly);
    EXPECT_FALSE(fs::exists(dir.Path() / "none.reg")) << "the tool never writes the store";
}

// Value names match regardless of case ("link port" here, "Link Port" below). dword:ffffffff reads
// as -1 and is clamped to 0; Invert 2 counts as true; Calc Type 0x105 = 261 keeps its low byte, 5;
// the four-parts value is a string where a dword is expected, so it gives the one warning and
// stays false. The file's bytes are left untouched.
TEST(CliDefaults, StoredValuesAndTheirLimits) {
    TempDir dir;
    const std::string text =
        "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Quarrendale\\Lodestrum 3.0]\n"
        "\"TI89: Default folder name\"=\"progs\"\n"
        "\"link port\"=dword:00000004\n"
        "\"Delay val\"=dword:ffffffff\n"
        "\"Invert Lines\"=dword:00000002\n"
        "\"TI89: Only VarLink menu\"=dword:00000001\n"
        "\"Calc Type\"=dword:00000105\n"
        "\"TI86: 4 Parts backup\"=\"yes\"\n";
    const auto path = dir.Write("s.reg", std::vector<uint8_t>(text.begin(), text.end()));
    const auto before = ReadBytes(path);
    std::vector<std::string> warnings;
    auto s = LoadStoredSettings(path.string(), warnings);
    EXPECT_EQ(s.Job.DefaultFolder, "progs");
    EXPECT_EQ(s.Job.LinkPortIndex, 4);
    EXPECT_EQ(s.Job.DelayText, "0") << "a stored delay is clamped into 0..32600";
    EXPECT_TRUE(s.Job.InvertLines);
    EXPECT_TRUE(s.Job.TI89VarLinkOnly);
    EXPECT_EQ(s.CalcType, 5) << "261 keeps its low 8 bits";
    ASSERT_EQ(warnings.size(), 1u) << "a value of the wrong type is told, not fatal";
    EXPECT_FALSE(s.Job.TI86FourParts);
    EXPECT_EQ(ReadBytes(path), before);

    CliOptions o;
    o.Port = 0;
    o.CalcType = 8;
    o.Delay = 50;
    o.ToFolder = "x";
    o.TI86FourParts = true;
    // The command-line options then win over the stored values: port 0 replaces the stored 4, and
    // ToFolder sets both the send-to-folder switch and the folder name.
    ApplyOptions(s, o);
    EXPECT_EQ(s.Job.LinkPortIndex, 0);
    EXPECT_EQ(s.CalcType, 8);
    EXPECT_EQ(s.Job.DelayText, "50");
    EXPECT_TRUE(s.Job.TI89SendToFolder);
    EXPECT_EQ(s.Job.DefaultFolder, "x");
    EXPECT_TRUE(s.Job.TI86FourParts);
}

TEST(CliDefaults, AStoredPortOutsideTheTableChoosesNone) {
    TempDir dir;
    const std::string text = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Quarrendale\\Lodestrum 3.0]\n"
                             "\"Link Port\"=dword:00000009\n";
    const auto path = dir.Write("s.reg", std::vector<uint8_t>(text.begin(), text.end()));
    std::vector<std::string> warnings;
    // Index 9 lies beyond the table, so the port becomes -1 (none) with a warning rather than
    // failing the load.
    EXPECT_EQ(LoadStoredSettings(path.string(), warnings).Job.LinkPortIndex, -1);
    EXPECT_EQ(warnings.size(), 1u);
}

TEST(CliImages, FormatByExtension) {
    // Only the file's own extension counts, in either case: a folder named .png does not, and
    // ".png" alone counts as a name with no extension.
    EXPECT_EQ(ImageFormatForPath("a.BMP"), ImageFormat::Bmp);
    EXPECT_EQ(ImageFormatForPath("dir.png/a.png"), ImageFormat::Png);
    EXPECT_EQ(ImageFormatForPath("dir.png/a"), std::nullopt);
    EXPECT_EQ(ImageFormatForPath(".png"), std::nullopt);
}

TEST(CliImages, EachFormatIsTheFilesEncoding) {
    // 96 pixels make 12 bytes per row, so 64 rows need 768 bytes; the last call passes 63 rows of
    // bits and must get an empty result instead of an encoding.
    const engine::MonoImage image{96, 64, std::vector<uint8_t>(12 * 64, 0x5A)};
    const files::MonoBitmap bitmap{image.Width, image.Height, image.Bits};
    EXPECT_EQ(EncodeImage(image, ImageFormat::Bmp), files::EncodeMonoBmp(bitmap));
    EXPECT_EQ(EncodeImage(image, ImageFormat::Png), files::EncodeMonoPng(bitmap));
    EXPECT_TRUE(EncodeImage({96, 64, std::vector<uint8_t>(12 * 63)}, ImageFormat::Bmp).empty());
}

// A directory at the target makes the final rename fail. The call must return false with a
// message, leave the directory in place, and leave exactly one entry in the folder, which shows
// the temporary file was removed. A successful write stores the bytes exactly, and a missing
// parent folder fails.
TEST(CliImages, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    const auto target = dir.Path() / "shot.bmp";
    fs::create_directory(target); // rename over a folder fails
    std::string error;
    const std::vector<uint8_t> bytes(100, 1);
    EXPECT_FALSE(WriteFileAtomically(target.string(), bytes, error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);

    const auto file = dir.Path() / "ok.png";
    EXPECT_TRUE(WriteFileAtomically(file.string(), bytes, error)) << error;
    EXPECT_EQ(ReadBytes(file), bytes);
    EXPECT_FALSE(WriteFileAtomically((dir.Path() / "missing" / "x.png").string(), bytes, error));
}

// Expected nullopt means the save is declined; Refused says whether the host recorded that it had
// to ask but could not.
struct SaveCase {
    const char* Name;
    AnswerMode Answers;
    ExistingMode Existing;
    bool Exists;
    std::optional<std::string> Expected; // relative to the folder
    bool Refused;
};
// Lets gtest print the case's name in failure messages instead of its raw bytes.
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.Name; }

class CliSaveDialog : public testing::TestWithParam<SaveCase> {};

TEST_P(CliSaveDialog, AnsweredByTheFlagsWithoutATerminal) {
    const auto& c = GetParam();
    TempDir dir;
    const std::string proposed = (dir.Path() / "Backup.83B").string();
    if (c.Exists) dir.Write("Backup.83B", {1});
    QuietConsole console;
    CliHost host(console.Out, c.Answers, c.Existing);
    const auto answer = host.AskSaveFileName({"Save backup as:", proposed, 2});
    if (c.Expected)
        EXPECT_EQ(answer, (dir.Path() / *c.Expected).string());
    else
        EXPECT_EQ(answer, std::nullopt);
    EXPECT_EQ(host.QuestionRefused(), c.Refused);
}

// A fresh name is taken without a question. An existing file under Ask/Ask cannot be asked about
// without a terminal, so the save is declined and refused. Replace or Yes keeps the name, Keep
// moves to the next free name Backup-1.83B, and No declines without counting as a refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliSaveDialog,
    testing::Values(
        SaveCase{"FreshName", AnswerMode::Ask, ExistingMode::Ask, false, "Backup.83B", false},
        SaveCase{"ExistsNoTerminal", AnswerMode::Ask, ExistingMode::Ask, true, std::nullopt, true},
        SaveCase{"ExistsReplace", AnswerMode::Ask, ExistingMode::Replace, true, "Backup.83B", false},
        SaveCase{"ExistsKeep", AnswerMode::No, ExistingMode::Keep, true, "Backup-1.83B", false},
        SaveCase{"ExistsYes", AnswerMode::Yes, ExistingMode::Ask, true, "Backup.83B", false},
        SaveCase{"ExistsNo", AnswerMode::No, ExistingMode::Ask, true, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.Name); });

// Keep answers the replace question no even under --yes, while other questions still follow --yes.
// Under Ask, Replace answers the replace question yes without a refusal, but any other question
// has no terminal to ask, so it is false and refused.
TEST(CliHostAnswers, TheReplaceQuestionFollowsReplaceOrKeep) {
    QuietConsole console;
    const std::string replace = "Replace ABC.83P?\nPress No to choose another name.";
    CliHost keep(console.Out, AnswerMode::Yes, ExistingMode::Keep);
    EXPECT_FALSE(keep.AskYesNo("Lodestrum", replace, engine::MessageIcon::Stop));
    EXPECT_TRUE(keep.AskYesNo("Bad File", "Continue?", engine::MessageIcon::Stop));
    CliHost ask(console.Out, AnswerMode::Ask, ExistingMode::Replace);
    EXPECT_TRUE(ask.AskYesNo("Lodestrum", replace, engine::MessageIcon::Stop));
    EXPECT_FALSE(ask.QuestionRefused());
    EXPECT_FALSE(ask.AskYesNo("Bad File", "Continue?", engine::MessageIcon::Stop));
    EXPECT_TRUE(ask.QuestionRefused()) << "no terminal: refused, never a guessed yes";
}

// A 2000-byte program is sent and the host requests a stop from inside the transfer. RunCommand
// must return the Stopped code, leave the link lines released, and leave the calculator's memory
// empty, so no partial variable is stored.
TEST(CliHostStop, AStopDuringASendEndsTheJobWithTheLinesReleased) {
    TempDir memory, files;
    vcalc::CalcOptions calc;
    calc.Kind = vcalc::Model::TI83;
    calc.Directory = memory.Path();
    drivers::SimDriver driver(0, calc);
    std::vector<uint8_t> data(2000, 0x11);
    const std::vector<uint8_t> header = {0xD0, 0x07, 0x05, 'L', 'O', 'N', 'G', 0, 0, 0, 0};
    const auto path = files.Write(
        "LONG.83P", files::BuildTi8xFile(3, files::Ti8xComment::Transferred, {{header, {data}}}));

    // Stops once the data are on their way, as Ctrl-C would.
    struct StoppingHost : CliHost {
        using CliHost::CliHost;
        void ShowProgress(int percent) override {
            // The base method runs first so the console's progress path is still exercised before
            // the stop.
            CliHost::ShowProgress(percent);
            if (percent >= 5) RequestStop();
        }
    };
    QuietConsole console;
    StoppingHost host(console.Out, AnswerMode::Ask, ExistingMode::Ask);
    CliOptions options;
    options.Cmd = Command::Send;
    options.Files = {path.string()};
    const int code = RunCommand(options, BuiltinSettings(), host, console.Out,
                                {&driver, &transfers::DefaultTransfers(), nullptr, {}});
    EXPECT_EQ(code, exitcode::Stopped);
    EXPECT_EQ(driver.Wire().PcDriven(), 3) << "both lines released";
    EXPECT_TRUE(driver.Calculator().Memory().empty());
}

// Seconds are rounded to one decimal (2.14 gives 2.1, 0.04 gives 0.0), and the variable count is
// left out when absent. Rate and time left: 12000 bytes in 4 s is 3000 B/s, shown as 3.0 kB/s, and
// the remaining 12000 bytes take 4 s, so 0:04. A zero total drops the total and the time left
// (500/2 = 250 B/s), and zero elapsed time shows no rate.
TEST(CliReport, NumbersRatesAndTimeLeft) {
    EXPECT_EQ(GroupThousands(0), "0");
    EXPECT_EQ(GroupThousands(999), "999");
    EXPECT_EQ(GroupThousands(24047), "24,047");
    EXPECT_EQ(GroupThousands(1234567), "1,234,567");
    EXPECT_EQ(SentSummary("ABC.83P", 1, 24047, 2.14), "sent ABC.83P (1 variable, 24,047 bytes, 2.1 s)");
    EXPECT_EQ(SentSummary("G.86G", 3, 900, 1.0), "sent G.86G (3 variables, 900 bytes, 1.0 s)");
    EXPECT_EQ(SentSummary("os.89u", std::nullopt, 5, 0.04), "sent os.89u (5 bytes, 0.0 s)");
    EXPECT_EQ(ProgressFigures(0, 24047, 0.0), "0/24,047 bytes");
    EXPECT_EQ(ProgressFigures(12000, 24000, 4.0), "12,000/24,000 bytes  3.0 kB/s  0:04 left");
    EXPECT_EQ(ProgressFigures(500, 0, 2.0), "500 bytes  250 B/s");
    // Packet overhead can take the count past the file's size: it never shows more.
    EXPECT_EQ(ProgressFigures(25000, 24000, 10.0), "24,000/24,000 bytes  2.5 kB/s");
}

// The console writes to a pipe, and the inner block destroys it before the write end is closed, so
// anything written on destruction is captured too. Closing the write end lets the single read
// return what was written.
TEST(CliReport, TheBarShowsTheFiguresBesideThePercentage) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    {
        Console console(pipeFds[1], -1, false, true);
        console.Progress(50, "12,000/24,000 bytes");
    }
    ::close(pipeFds[1]);
    char buffer[512];
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    ::close(pipeFds[0]);
    ASSERT_GT(n, 0);
    const std::string shown(buffer, static_cast<std::size_t>(n));
    EXPECT_NE(shown.find(" 50%  12,000/24,000 bytes"), std::string::npos) << shown;
}

// all.86G and all-1.89G exist, and finals gives both extensions for each candidate. Keep tries all
// (all.86G is taken), then all-1 (all-1.89G is taken), then all-2, which is free, so every name
// the job may write is checked. Replace keeps the base; Ask with no terminal declines and refuses;
// a base with no existing files is returned as is. Given one full file name, Keep inserts -1
// before the extension.
TEST(CliHostAnswers, KeepGivesAFreeNameForEveryNameTheJobMayWrite) {
    TempDir dir;
    dir.Write("all.86G", {1});
    dir.Write("all-1.89G", {1});
    const std::string base = (dir.Path() / "all").string();
    const auto finals = [](const std::string& name) {
        return std::vector<std::string>{name + ".86G", name + ".89G"};
    };
    QuietConsole console;
    CliHost keep(console.Out, AnswerMode::Ask, ExistingMode::Keep);
    EXPECT_EQ(keep.ChooseTarget(base, finals), base + "-2");
    CliHost replace(console.Out, AnswerMode::Ask, ExistingMode::Replace);
    EXPECT_EQ(replace.ChooseTarget(base, finals), base);
    CliHost ask(console.Out, AnswerMode::Ask, ExistingMode::Ask);
    EXPECT_EQ(ask.ChooseTarget(base, finals), std::nullopt);
    EXPECT_TRUE(ask.QuestionRefused());
    CliHost fresh(console.Out, AnswerMode::Ask, ExistingMode::Ask);
    EXPECT_EQ(fresh.ChooseTarget(base + "x", finals), base + "x");
    EXPECT_EQ(keep.ChooseTarget((dir.Path() / "all.86G").string()),
              (dir.Path() / "all-1.86G").string());
}
