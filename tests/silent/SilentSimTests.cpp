// Listing, getting and silent sending as whole jobs against the simulated
// calculator of each model, loaded with real calculator files.
#include "drivers/SimDriver.h"
#include "files/Ti89File.h"
#include "files/Ti8xFile.h"
#include "support/HangReport.h"
#include "support/JobRig.h"
#include "support/TempDir.h"
#include "transfers/SilentLink.h"
#include "transfers/Transfers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace lodestrum {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using transfers::SilentTask;

// Reads a whole file as bytes; a file that cannot be opened gives an empty vector.
Bytes ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Unset, empty or not a folder gives nullopt, and the tests that need the corpus skip.
std::optional<fs::path> Corpus() {
    const char* dir = std::getenv("LODESTRUM_CORPUS");
    if (!dir || !*dir || !fs::is_directory(dir)) return std::nullopt;
    return fs::path(dir);
}

// A calculator whose memory is the given files, and a folder the PC writes in.
class SilentRig {
  public:
    // Copies each file into the Memory folder, points the simulated calculator at it and wires its
    // driver into the rig. copy_file with default options fails when the name already exists, so
    // two files with the same file name end the constructor with an exception.
    SilentRig(vcalc::Model model, const std::vector<fs::path>& files,
              vcalc::CalcOptions options = {})
        : Here(Work.Path()) {
        fs::create_directories(Memory.Path());
        for (const auto& f : files)
            fs::copy_file(f, Memory.Path() / f.filename());
        options.Kind = model;
        options.Directory = Memory.Path();
        // Logging is on only when LODESTRUM_SIM_LOG begins with '1'.
        if (const char* log = std::getenv("LODESTRUM_SIM_LOG")) options.Log = *log == '1';
        Driver = std::make_unique<drivers::SimDriver>(0, std::move(options));
        Rig.Env.Driver = Driver.get();
        Rig.Env.Transfers = &transfers::DefaultTransfers();
        // The rig's model number follows the simulated model; a test may overwrite it afterwards.
        Rig.CalcType = vcalc::ModelCalcType(model);
    }
    vcalc::SimCalculator& Calc() { return Driver->Calculator(); }
    uint8_t CalcType() const { return Rig.CalcType.load(); }

    // Runs one task as a job and waits for it. Jobs counts every job started on this rig, because
    // the wait is given the total number that must have ended. The task is cleared afterwards so a
    // later Start does not run it again.
    std::shared_ptr<SilentTask> Run(std::shared_ptr<SilentTask> task) {
        Rig.Settings.Task = task;
        Rig.Start(engine::OpTask);
        ++Jobs;
        EXPECT_TRUE(WaitForJobsAndCalculator(Rig, Calc(), Jobs, std::chrono::seconds(180)));
        Rig.Settings.Task.reset();
        return task;
    }
    std::shared_ptr<SilentTask> List() {
        return Run(std::make_shared<SilentTask>(SilentTask::Kind::List));
    }

    testkit::TempDir Work;
    testkit::TempDir Memory;
    testkit::CurrentFolder Here;
    // Declared before Rig, so Rig, whose environment points at this driver, is destroyed first.
    std::unique_ptr<drivers::SimDriver> Driver;
    testkit::JobRig Rig;
    // Has to be raised by hand when Rig.Start is called outside Run.
    int Jobs = 0;
};

// What a listing should say of a stored variable, read from its header here.
struct Expected {
    std::string Name;
    uint8_t TypeId;
    uint32_t Size;
};

// For models 8 and up, the header holds the type at byte 4, the name length at byte 5 and the name
// from byte 6. The full name is split and joined with '/', and the size is the first part less 4
// bytes. Otherwise the name comes from the header, the type from byte 2, and the size is the whole
// first part.
Expected ExpectedOf(uint8_t calcType, const vcalc::StoredVariable& v) {
    const auto& h = v.Header;
    if (calcType >= 8) {
        const std::string full(h.begin() + 6, h.begin() + 6 + h[5]);
        const auto [folder, name] = files::SplitTi89Name(full);
        return {folder + "/" + name, h[4], static_cast<uint32_t>(v.Parts[0].size() - 4)};
    }
    return {files::Ti8xVariableName(calcType, h), h[2], static_cast<uint32_t>(v.Parts[0].size())};
}

struct ModelCase {
    vcalc::Model Model;
    std::vector<std::string> Files; // in the corpus
};

class SilentSim : public ::testing::TestWithParam<ModelCase> {};

TEST_P(SilentSim, ListsGetsAndGroupsExactlyWhatTheCalculatorHolds) {
    const auto corpus = Corpus();
    if (!corpus) GTEST_SKIP() << "LODESTRUM_CORPUS is not set";
    std::vector<fs::path> files;
    for (const auto& f : GetParam().Files)
        files.push_back(*corpus / f);
    SilentRig rig(GetParam().Model, files);
    const uint8_t calcType = rig.CalcType();
    const auto memory = rig.Calc().Memory();
    ASSERT_FALSE(memory.empty());

    // The listing: exactly the variables, with their names, types and sizes.
    const auto listed = rig.List();
    ASSERT_EQ(listed->Error, "");
    ASSERT_TRUE(listed->Listed);
    // Both sides are sorted before comparison, so listing order does not matter, but every name,
    // type and size must match in number.
    std::vector<std::tuple<std::string, int, uint32_t>> want, got;
    for (const auto& v : memory) {
        const Expected e = ExpectedOf(calcType, v);
        want.emplace_back(e.Name, e.TypeId, e.Size);
    }
    for (const auto& v : listed->Listing.Variables)
        got.emplace_back(transfers::DisplayName(calcType, v), v.TypeId, v.Size);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    // Free memory is reported only for model numbers below 8.
    EXPECT_EQ(listed->Listing.FreeMemory.has_value(), calcType < 8);

    // Each variable by name: a file whose data equal the calculator's.
    for (const auto& v : memory) {
        const std::string name = ExpectedOf(calcType, v).Name;
        SCOPED_TRACE(name);
        auto get = std::make_shared<SilentTask>(SilentTask::Kind::Get);
        get->Names = {name};
        // Each fetch writes into a folder that is removed after its checks, so one variable's file
        // cannot be taken for another's.
        get->Directory = (rig.Work.Path() / "one").string();
        fs::create_directories(get->Directory);
        rig.Run(get);
        ASSERT_EQ(get->Error, "");
        ASSERT_EQ(get->Written.size(), 1u);
        const Bytes image = ReadAll(get->Written[0]);
        if (calcType < 8) {
            const auto file = files::ReadTi8xFile(image, false);
            ASSERT_TRUE(file);
            ASSERT_EQ(file->Variables.size(), 1u);
            EXPECT_EQ(file->Variables[0].Header, v.Header);
            EXPECT_EQ(file->Variables[0].Parts, v.Parts);
        } else {
            const auto table = files::ReadTi89Table(image);
            ASSERT_TRUE(table);
            ASSERT_EQ(table->Entries.size(), 1u);
            const auto contents = files::Ti89VariableContents(image, table->Entries[0].Offset);
            ASSERT_TRUE(contents);
            // The file's contents are compared with the stored first part from byte 6 on.
            EXPECT_EQ(Bytes(contents->begin(), contents->end()),
                      Bytes(v.Parts[0].begin() + 6, v.Parts[0].end()));
            EXPECT_EQ(table->Entries[0].TypeId, v.Header[4]);
        }
        fs::remove_all(get->Directory);
    }

    // All of them as one group file equals a group receive of the same variables.
    auto all = std::make_shared<SilentTask>(SilentTask::Kind::Get);
    // All with a GroupFile fetches every listed variable into one file.
    all->All = true;
    all->GroupFile = (rig.Work.Path() / "silent").string();
    rig.Run(all);
    ASSERT_EQ(all->Error, "");
    ASSERT_EQ(all->Written.size(), 1u);
    const fs::path received = rig.Work.Path() / "received";
    // A group receive started outside Run, so Jobs is raised here by hand. QueueSend makes the
    // simulated calculator send its memory to it.
    rig.Rig.Start(engine::OpReceiveGroup, received.string());
    ++rig.Jobs;
    rig.Calc().QueueSend();
    ASSERT_TRUE(WaitForJobsAndCalculator(rig.Rig, rig.Calc(), rig.Jobs, std::chrono::seconds(180)));
    const fs::path groupFile = files::WithGroupExtension(received.string(), calcType);
    ASSERT_TRUE(fs::exists(groupFile));
    // The silent group file and the received one must be equal byte for byte.
    EXPECT_EQ(ReadAll(all->Written[0]), ReadAll(groupFile));
}

// Cases are named by index, Case0 to Case4.
INSTANTIATE_TEST_SUITE_P(
    Models, SilentSim,
    ::testing::Values(ModelCase{vcalc::Model::TI83, {"ti83/group.83g"}},
                      ModelCase{vcalc::Model::TI83, {"ti83p/Program.8xp", "ti83p/RealList.8xl"}},
                      ModelCase{vcalc::Model::TI86, {"ti86/group.86g", "ti86/prgm.86p"}},
                      ModelCase{vcalc::Model::TI89, {"ti89/group.89g"}},
                      ModelCase{vcalc::Model::TI92, {"ti92/group.92g", "ti92/str.92s"}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// The TI-82 and TI-85: no listing, asked for nothing they would not answer;
// a variable by name comes.
TEST(SilentSimOld, NoListingButRequestByName) {
    const auto corpus = Corpus();
    if (!corpus) GTEST_SKIP() << "LODESTRUM_CORPUS is not set";
    const std::pair<vcalc::Model, std::string> cases[] = {{vcalc::Model::TI82, "ti82/math.82p"},
                                                          {vcalc::Model::TI85, "ti85/AA.85N"}};
    for (const auto& [model, file] : cases) {
        SilentRig rig(model, {*corpus / file});
        const uint8_t calcType = rig.CalcType();
        SCOPED_TRACE(file);
        const auto listed = rig.List();
        EXPECT_EQ(listed->Error, transfers::NoListingMessage(calcType));
        // An empty transcript shows the listing was refused without any byte exchanged.
        EXPECT_TRUE(rig.Calc().Transcript().empty());

        const auto memory = rig.Calc().Memory();
        ASSERT_FALSE(memory.empty());
        auto get = std::make_shared<SilentTask>(SilentTask::Kind::Get);
        // The name asked for is read from the first stored variable's header.
        get->Names = {files::Ti8xVariableName(calcType, memory[0].Header)};
        rig.Run(get);
        ASSERT_EQ(get->Error, "");
        ASSERT_EQ(get->Written.size(), 1u);
        const auto got = files::ReadTi8xFile(ReadAll(get->Written[0]), false);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->Variables[0].Parts, memory[0].Parts);

        auto all = std::make_shared<SilentTask>(SilentTask::Kind::Get);
        all->All = true;
        // All needs a listing, so on these models it fails with the same message.
        rig.Run(all);
        EXPECT_EQ(all->Error, transfers::NoListingMessage(calcType));
    }
}

TEST(SilentSimOld, MissingNameIsAClearError) {
    SilentRig rig(vcalc::Model::TI83, {});
    // A TI-83 variable whose 11-byte header gives size 3 and name "PRG", with a single part of
    // three bytes.
    rig.Calc().AddVariable({{0x03, 0x00, 0x05, 'P', 'R', 'G', 0, 0, 0, 0, 0}, {{1, 2, 3}}, {}});
    auto get = std::make_shared<SilentTask>(SilentTask::Kind::Get);
    get->Names = {"NOPE"};
    rig.Run(get);
    EXPECT_EQ(get->Error, "The calculator has no variable NOPE.");
    EXPECT_TRUE(get->Written.empty());
    // Asked by name without a listing, a TI-83 says EXIT.
    rig.Rig.Settings.Task = nullptr;
}

// The model chosen is not the calculator's: a TI-89 asked as a TI-86 (and
// the reverse) ends the job with the fix instead of leaving it waiting.
TEST(SilentSimOld, AnotherFamilysCalculatorSaysWhatItIs) {
    const struct {
        vcalc::Model Model;
        uint8_t Asked;
        const char* Error;
    } cases[] = {
        {vcalc::Model::TI89, 6, "The calculator answered as a TI-89, not as the TI-86 chosen"},
        {vcalc::Model::TI86, 8, "The calculator answered as a TI-86, not as the TI-89 chosen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Error);
        vcalc::CalcOptions options;
        options.FaultsExpected = true; // a packet of another model's ID is the point
        SilentRig rig(c.Model, {}, options);
        // Overwritten after the constructor, so the job speaks as the asked model while the
        // simulated calculator is of the other family.
        rig.Rig.CalcType = c.Asked;
        const auto listed = rig.List();
        // rfind at 0 checks that the error begins with the expected text.
        EXPECT_EQ(listed->Error.rfind(c.Error, 0), 0u) << listed->Error;
        EXPECT_FALSE(listed->Listed);
        // The simulated calculator records a fault of its own about the foreign packet.
        ASSERT_FALSE(rig.Calc().Faults().empty());
        EXPECT_NE(rig.Calc().Faults()[0].find("not this model's"), std::string::npos);
    }
}

// A TI-83 program sent with a request-to-send while the calculator is not in
// its receive screen: it is stored; the same as a plain VAR goes unanswered.
TEST(SilentSimOld, SilentSendStoresWithoutTheReceiveScreen) {
    vcalc::CalcOptions options;
    options.NotReceiving = true;
    SilentRig rig(vcalc::Model::TI83, {}, options);
    // The header's size 4 matches the one 4-byte part; the name is "HI".
    const files::Ti8xVariable program{{0x04, 0x00, 0x05, 'H', 'I', 0, 0, 0, 0, 0, 0},
                                      {{0x02, 0x00, 0xDE, 0x2A}}};
    const fs::path file = rig.Work.Path() / "HI.83p";
    {
        const Bytes image = files::BuildTi8xFile(3, files::Ti8xComment::Transferred, {program});
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
    }
    auto send = std::make_shared<SilentTask>(SilentTask::Kind::SendSilent);
    send->Files = {file.string()};
    rig.Run(send);
    EXPECT_EQ(send->Error, "");
    const auto memory = rig.Calc().Memory();
    ASSERT_EQ(memory.size(), 1u);
    EXPECT_EQ(memory[0].Header, program.Header);
    EXPECT_EQ(memory[0].Parts, program.Parts);

    // Sent again: the calculator would replace it unasked, so the user is asked;
    // a No sends nothing.
    auto again = std::make_shared<SilentTask>(SilentTask::Kind::SendSilent);
    again->Files = {file.string()};
    // The queued No answers the question asked before a replace. Count confirms exactly one
    // question, and memory still holds one variable.
    rig.Rig.Host.QueueYesNo(false);
    rig.Run(again);
    EXPECT_EQ(again->Error, "");
    EXPECT_EQ(rig.Rig.Host.Count("ask:"), 1);
    EXPECT_EQ(rig.Calc().Memory().size(), 1u);

    // The TI-85 takes no request-to-send: refused before anything is sent.
    SilentRig old(vcalc::Model::TI85, {});
    auto refused = std::make_shared<SilentTask>(SilentTask::Kind::SendSilent);
    refused->Files = {file.string()};
    old.Run(refused);
    EXPECT_NE(refused->Error.find("TI-85 takes no variable"), std::string::npos);
    // An empty transcript shows the refusal came before any byte was sent.
    EXPECT_TRUE(old.Calc().Transcript().empty());
}

} // namespace
} // namespace lodestrum
