// lodestrum-cli ls, get and send --silent against the simulated calculator.
#include "CliProcess.h"
#include "files/Ti89File.h"
#include "files/Ti8xFile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace lodestrum;
using clitest::CliRun;
using clitest::RunCli;
using testkit::ReadBytes;
using testkit::TempDir;

namespace fs = std::filesystem;

namespace {

// Sample files named by a macro set for the build; each Sim copies its starting memory from here,
// and the get tests compare what they receive against these originals.
const fs::path Examples = LODESTRUM_EXAMPLES;

// One simulated calculator per test, with its own config, memory, runtime and output folders, so
// runs within and across tests share no state; Run aims a command line and environment at it.
class Sim {
  public:
    // Each named example is copied into the memory folder before any run, so the calculator starts
    // holding exactly those variables; an empty list gives an empty memory, and a name absent from
    // Examples makes copy_file throw.
    Sim(const std::string& model, std::vector<std::string> files) : Model(model) {
        for (const auto& f : files)
            fs::copy_file(Examples / f, Memory.Path() / f);
    }
    CliRun Run(std::vector<std::string> args) const {
        CliRun run;
        run.Args = std::move(args);
        // Config and runtime folders point into this Sim, so no stored settings of the user are
        // read and endpoints land only here. Empty values remove those variables from the child's
        // environment, so whatever the outer shell sets cannot change the simulator. Logging is on
        // because the send tests look for "PC -> calc" lines on stderr.
        run.Env = {{"XDG_CONFIG_HOME", Config.Path().string()},
                   {"XDG_RUNTIME_DIR", Runtime.Path().string()},
                   {"LODESTRUM_PORT_DRIVER", "sim"},
                   {"LODESTRUM_SIM_MODEL", Model},
                   {"LODESTRUM_SIM_DIR", Memory.Path().string()},
                   {"LODESTRUM_SIM_SKIP", ""},
                   {"LODESTRUM_SIM_LOG", "1"},
                   {"LODESTRUM_SIM_SEND", ""},
                   {"LODESTRUM_SIM_BACKUP", ""}};
        // --calc goes in front of the test's own arguments so the tool and the simulator always
        // agree on the model; for example {"ls"} on an 83 becomes --calc 83 ls.
        run.Args.insert(run.Args.begin(), {"--calc", Model});
        return run;
    }
    std::string Model;
    TempDir Config;
    TempDir Memory;
    TempDir Runtime;
    // Target folder for get's --dir and --group, kept apart from Memory so a received file cannot
    // be mistaken for the calculator's own copy.
    TempDir Out;
};

// Substring check, so tests pin key phrases without depending on the rest of the output.
bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The same memory is listed twice: the table must show name, type and free memory, and --json must
// emit name and type as adjacent keys with no spaces between them.
TEST(CliSilent, LsShowsTheVariablesAsATableAndAsJson) {
    Sim sim("83", {"ABC.83P"});
    const auto table = RunCli(sim.Run({"ls"}));
    EXPECT_EQ(table.ExitCode, 0) << table.Err;
    EXPECT_TRUE(Has(table.Out, "ABC")) << table.Out;
    EXPECT_TRUE(Has(table.Out, "Program")) << table.Out;
    EXPECT_TRUE(Has(table.Out, "Free memory: ")) << table.Out;
    const auto json = RunCli(sim.Run({"ls", "--json"}));
    EXPECT_EQ(json.ExitCode, 0) << json.Err;
    EXPECT_TRUE(Has(json.Out, "\"name\":\"ABC\",\"type\":\"Program\"")) << json.Out;
}

// On these models ls exits 1 with the advice on stderr; the absence of any "PC -> calc" line
// proves the refusal comes before a packet is sent, and stdout stays empty.
TEST(CliSilent, LsOnAModelWithoutListingSaysSoAndSendsNothing) {
    for (const char* model : {"82", "85"}) {
        Sim sim(model, {});
        const auto result = RunCli(sim.Run({"ls"}));
        EXPECT_EQ(result.ExitCode, 1);
        EXPECT_TRUE(Has(result.Err, "cannot list its memory: ask for a variable by name, or use "
                                    "Reception and send from the calculator."))
            << result.Err;
        EXPECT_FALSE(Has(result.Err, "PC -> calc")) << result.Err;
        EXPECT_EQ(result.Out, "");
    }
}

// The received file is compared by parsed variable parts, not raw bytes, so header or comment
// differences in the file do not matter; the same Sim then asks for an absent name, which must
// exit 1 with an empty stdout.
TEST(CliSilent, GetByNameWritesTheReceivedFileAndAMissingNameExitsOne) {
    Sim sim("83", {"ABC.83P"});
    const auto result = RunCli(sim.Run({"get", "ABC", "--dir", sim.Out.Path().string()}));
    ASSERT_EQ(result.ExitCode, 0) << result.Err;
    // Like every other command, it ends with what it did on standard output.
    EXPECT_TRUE(Has(result.Out, "received 1 file into ")) << result.Out;
    const auto got = files::ReadTi8xFile(ReadBytes(sim.Out.Path() / "ABC.83P"), false);
    const auto original = files::ReadTi8xFile(ReadBytes(Examples / "ABC.83P"), false);
    ASSERT_TRUE(got && original);
    EXPECT_EQ(got->Variables[0].Parts, original->Variables[0].Parts);

    const auto missing = RunCli(sim.Run({"get", "NOPE", "--dir", sim.Out.Path().string()}));
    EXPECT_EQ(missing.ExitCode, 1);
    EXPECT_TRUE(Has(missing.Err, "has no variable NOPE")) << missing.Err;
    EXPECT_EQ(missing.Out, "");
}

// --group takes a base name and the tool adds the model's extension, so stdout names all.89G. The
// single get then builds either folder\name from the first two table entries when the first is a
// folder, or main/name otherwise, exercising both separators.
TEST(CliSilent, GetAllIntoOneGroupFile) {
    Sim sim("89", {"GROUP.89G"});
    const fs::path group = sim.Out.Path() / "all";
    const auto result = RunCli(sim.Run({"get", "--all", "--group", group.string()}));
    ASSERT_EQ(result.ExitCode, 0) << result.Err;
    EXPECT_EQ(result.Out, "received " + group.string() + ".89G\n");
    const auto table = files::ReadTi89Table(ReadBytes(group.string() + ".89G"));
    const auto original = files::ReadTi89Table(ReadBytes(Examples / "GROUP.89G"));
    ASSERT_TRUE(table && original);
    EXPECT_EQ(table->Entries.size(), original->Entries.size());
    // A 68k name may be written with either separator.
    const auto one =
        RunCli(sim.Run({"get",
                        original->Entries[0].TypeId == files::Ti89FolderTypeId
                            ? original->Entries[0].Name + "\\" + original->Entries[1].Name
                            : "main/" + original->Entries[0].Name,
                        "--dir", sim.Out.Path().string()}));
    EXPECT_EQ(one.ExitCode, 0) << one.Err;
}

// On the 83 a silent send must report on stdout, log the request-to-send and leave the file in
// memory; on the 85 it exits 1 before anything goes out.
TEST(CliSilent, SilentSendStoresOnATi83AndIsRefusedOnATi85) {
    Sim sim("83", {});
    const auto result = RunCli(sim.Run({"send", "--silent", (Examples / "ABC.83P").string()}));
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
    EXPECT_EQ(result.Out, "sent 1 variable silently from ABC.83P\n");
    EXPECT_TRUE(Has(result.Err, "PC -> calc RTS")) << result.Err;
    EXPECT_TRUE(fs::exists(sim.Memory.Path() / "ABC.83P"));

    Sim old("85", {});
    const auto refused = RunCli(old.Run({"send", "--silent", (Examples / "ABC.85P").string()}));
    EXPECT_EQ(refused.ExitCode, 1);
    EXPECT_TRUE(Has(refused.Err, "does not answer a request-to-send")) << refused.Err;
    EXPECT_FALSE(Has(refused.Err, "PC -> calc")) << refused.Err;
}

// Each line breaks a usage rule: an extra operand, a missing name, a name together with --all, or
// a flag the command does not take. All must exit 2, which keeps usage errors apart from failed
// transfers (exit 1).
TEST(CliSilent, WrongCommandLinesExitTwo) {
    Sim sim("83", {});
    const std::vector<std::vector<std::string>> cases = {
        {"ls", "extra"},       {"get"},
        {"get", "A", "--all"}, {"send", "--json", "x"},
        {"ls", "--silent"},    {"ls", "--group", "g"}};
    for (const auto& args : cases) {
        const auto result = RunCli(sim.Run(args));
        EXPECT_EQ(result.ExitCode, 2) << args[0] << " " << result.Err;
    }
}

} // namespace
