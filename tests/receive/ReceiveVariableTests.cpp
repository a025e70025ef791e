/*
 * Runs receive jobs end to end against a simulated calculator through ReceiveRig. The rig starts
 * an engine operation and lets the calculator send its stored variables. Afterwards it exposes the
 * PC's replies, the host's boxes, statuses and events, and the files left in a temporary working
 * folder. Host answers such as yes/no and save-as names are queued before the job runs. The cases
 * cover backups, name clashes, unwritable files, folder and character handling in names, stopping,
 * false size fields, and a send-then-receive round trip of every example file.
 */
#include "ReceiveRig.h"

#include "files/ByteOrder.h"
#include "support/TempDir.h"

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace lodestrum;
using namespace lodestrum::testkit;
using namespace std::chrono_literals;
using vcalc::Model;

namespace {

// Keeps only the calculator's own packets with one command, in transcript order, so PC packets
// with the same command are left out.
std::vector<vcalc::Packet> FromCalc(ReceiveRig& r, uint8_t command) {
    std::vector<vcalc::Packet> out;
    for (const auto& p : r.Calc().Transcript())
        if (p.FromCalculator && p.Command == command) out.push_back(p);
    return out;
}

// Returns the bytes between a 55-byte prefix and the last two bytes. A file shorter than 57 bytes
// yields an empty vector, so two such files compare equal.
std::vector<uint8_t> DataSection(const std::vector<uint8_t>& ti8x) {
    if (ti8x.size() < 57) return {};
    return {ti8x.begin() + 55, ti8x.end() - 2};
}

const std::string ReplaceAbc = "ask:Lodestrum:Replace ABC.82P?\nPress No to choose another name.";

} // namespace

TEST(ReceiveVariable, TI86BackupInThreeOrFourParts) {
    // Each pass sets both the calculator's FourPartBackup option and the TI86FourParts setting, so
    // the job expects exactly as many DATA parts as the calculator sends.
    for (bool four : {false, true}) {
        SCOPED_TRACE(four ? "four parts" : "three parts");
        vcalc::CalcOptions options;
        options.FourPartBackup = four;
        ReceiveRig r(Model::TI86, options);
        r.Rig.Settings.TI86FourParts = four;
        r.Calc().AddVariable(Ti85Var("PRG", 30));
        r.Rig.Host.QueueSaveAnswer("Backup.86B");
        r.Start(engine::OpReceiveVariables);
        // The backup is queued only after the receive job has started.
        r.Calc().QueueBackup();
        ASSERT_TRUE(r.Wait());

        EXPECT_EQ(r.Boxes(), std::vector<std::string>{"save:Save backup as::Backup.86B:2"});
        const auto sent = FromCalc(r, DATA);
        ASSERT_EQ(sent.size(), four ? 4u : 3u);
        // The four flag must match how the file was written. The stored header must equal the VAR
        // packet's data, and each part must equal the matching DATA packet, in order.
        const auto file = files::ReadTi8xFile(ReadBytes(r.File("Backup.86B")), four);
        ASSERT_TRUE(file);
        ASSERT_EQ(file->Variables.size(), 1u);
        EXPECT_EQ(file->Variables[0].Header, FromCalc(r, VAR).at(0).Data);
        ASSERT_EQ(file->Variables[0].Parts.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i)
            EXPECT_EQ(file->Variables[0].Parts[i], sent[i].Data);
        // ACK, CTS, then one ACK per part; a backup ends the job without an EOT.
        std::vector<uint8_t> expected = {ACK, CTS};
        expected.insert(expected.end(), sent.size(), ACK);
        EXPECT_EQ(r.PcCommands(), expected);
        EXPECT_EQ(r.Rig.Host.Count("refresh"), 1);
    }
}

TEST(ReceiveVariable, EndOfTransmissionFirstStoresNothing) {
    ReceiveRig r(Model::TI83);
    // No variable is added, so the calculator has nothing to store. The PC answers with a single
    // ACK, and the job still ends Done with one refresh.
    ASSERT_TRUE(r.Receive({"NOTHERE"}));
    EXPECT_EQ(r.PcCommands(), Commands({ACK}));
    EXPECT_TRUE(r.FilesHere().empty());
    EXPECT_TRUE(r.Boxes().empty());
    EXPECT_EQ(r.Rig.Host.Outcomes().back(), engine::JobOutcome::Done);
    EXPECT_EQ(r.Rig.Host.Count("refresh"), 1);
}

TEST(ReceiveVariable, SecondProgramOfTheSameNameAsksBeforeReplacing) {
    struct Case {
        const char* Name;
        bool Replace;
        std::optional<std::string> Chosen;
        std::vector<std::string> Files;
        int AbcHolds; // which program ABC.82P holds at the end
    };
    // Both programs are named ABC, so the second always clashes. Yes replaces ABC with the second
    // program. No opens a save dialog whose default is ABC.82P: a chosen name receives the second
    // program, while cancelling drops it, and ABC keeps the first either way.
    const Case cases[] = {
        {"yes overwrites", true, std::nullopt, {"ABC.82P"}, 2},
        {"no opens the dialog", false, "OTHER.82P", {"ABC.82P", "OTHER.82P"}, 1},
        {"no, then cancel", false, std::nullopt, {"ABC.82P"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        vcalc::CalcOptions options;
        options.AnswerTimeout = 300ms; // the calculator goes on when no CTS comes
        ReceiveRig r(Model::TI82, options);
        const auto first = Ti82Var("ABC", 10, 0x05, 1), second = Ti82Var("ABC", 12, 0x05, 9);
        r.Calc().AddVariable(first);
        r.Calc().AddVariable(second);
        r.Rig.Host.QueueYesNo(c.Replace);
        // Queued only when No is answered, since only then is the save dialog shown. A nullopt
        // answer models cancelling it.
        if (!c.Replace) r.Rig.Host.QueueSaveAnswer(c.Chosen);
        ASSERT_TRUE(r.Receive({}));

        std::vector<std::string> boxes = {ReplaceAbc};
        if (!c.Replace) boxes.push_back("save:Save file as::ABC.82P:1");
        EXPECT_EQ(r.Boxes(), boxes);
        EXPECT_EQ(r.FilesHere(), c.Files);
        const auto abc = files::ReadTi8xFile(ReadBytes(r.File("ABC.82P")), false);
        ASSERT_TRUE(abc);
        // AbcHolds picks which program's data ABC.82P must contain at the end.
        EXPECT_EQ(abc->Variables.at(0).Parts.at(0), (c.AbcHolds == 1 ? first : second).Parts[0]);
        if (c.Chosen) {
            const auto other = files::ReadTi8xFile(ReadBytes(r.File(*c.Chosen)), false);
            ASSERT_TRUE(other);
            EXPECT_EQ(other->Variables.at(0).Parts.at(0), second.Parts[0]);
        }
        const auto statuses = r.Rig.Host.Statuses();
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Receiving: ABC.82P..."), statuses.end());
        // Even cancelling the save dialog ends the job as Done.
        EXPECT_EQ(r.Rig.Host.Outcomes().back(), engine::JobOutcome::Done);
    }
}

// The existing ABC.82P is made read-only and no yes/no answer is queued. Only an error box is
// expected, so the job stops at ABC with an Error outcome, the old bytes stay intact, and DEF is
// never stored.
TEST(ReceiveVariable, ReadOnlyFileIsNotReplacedAndEndsTheJob) {
    ReceiveRig r(Model::TI82);
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    r.Work.Write("ABC.82P", old);
    ::chmod(r.File("ABC.82P").c_str(), 0444);
    r.Calc().AddVariable(Ti82Var("ABC", 10));
    r.Calc().AddVariable(Ti82Var("DEF", 10));
    ASSERT_TRUE(r.Receive({}));
    EXPECT_EQ(r.Boxes(), std::vector<std::string>{"error:Lodestrum Error:Unable to create ABC.82P"});
    EXPECT_EQ(ReadBytes(r.File("ABC.82P")), old);
    EXPECT_EQ(r.FilesHere(), std::vector<std::string>{"ABC.82P"}) << "DEF never came";
    EXPECT_EQ(r.Rig.Host.Outcomes().back(), engine::JobOutcome::Error);
}

TEST(ReceiveVariable, FailedWriteKeepsTheOldFileAndGoesOn) {
    ReceiveRig r(Model::TI82);
    const std::vector<uint8_t> old(20, 'o');
    r.Work.Write("ABC.82P", old);
    r.Calc().AddVariable(Ti82Var("ABC", 200));
    r.Calc().AddVariable(Ti82Var("DEF", 10));
    r.Rig.Host.QueueYesNo(true);
    // Files above 100 bytes cannot be written: ABC's write fails, DEF's succeeds.
    struct rlimit previous {};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    // Going over RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. Ignoring the
    // signal turns the oversized write into a write error that the job must report.
    auto handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = previous;
    small.rlim_cur = 100;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The limit and the handler are restored before any assertion, so a failing check cannot leave
    // them in force for later tests.
    const bool ended = r.Receive({});
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, handler);
    ASSERT_TRUE(ended);
    EXPECT_EQ(r.Boxes(), (std::vector<std::string>{
                             "ask:Lodestrum:Replace ABC.82P?\nPress No to choose another name.",
                             "error:Lodestrum Error:Can't write to file."}));
    // ABC, at 200 bytes, fails against the 100-byte limit, so the 20-byte original survives. DEF,
    // at 10 bytes, is still written after the error box.
    EXPECT_EQ(ReadBytes(r.File("ABC.82P")), old);
    EXPECT_EQ(r.FilesHere(), (std::vector<std::string>{"ABC.82P", "DEF.82P"})) << "no temporary left";
}

TEST(ReceiveVariable, TI89ProgramsOfTwoFoldersShareAFileName) {
    ReceiveRig r(Model::TI89);
    const auto first = Pattern(40, 1), second = Pattern(50, 2);
    // Both names end in x, so both map to x.89P. Once Yes replaces the first program, the second,
    // whose name has no folder, is recorded under folder main.
    r.Calc().AddVariable(vcalc::Ti89Stored("main\\x", 0x12, first));
    r.Calc().AddVariable(vcalc::Ti89Stored("x", 0x12, second));
    r.Rig.Host.QueueYesNo(true);
    ASSERT_TRUE(r.Receive({}));
    EXPECT_EQ(r.Boxes(), std::vector<std::string>{
                             "ask:Lodestrum:Replace x.89P?\nPress No to choose another name."});
    EXPECT_EQ(r.FilesHere(), std::vector<std::string>{"x.89P"});
    const auto image = ReadBytes(r.File("x.89P"));
    const auto table = files::ReadTi89Table(image);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->Folder, "main");
    ASSERT_EQ(table->Entries.size(), 1u);
    EXPECT_EQ(table->Entries[0].Offset, 82u);
    EXPECT_EQ(table->Entries[0].Name, "x");
    // For the 50-byte second program the image is 50 + 6 + 84 = 140 bytes, and the 32-bit word at
    // offset 76 holds that same 140. The four bytes at offset 82 are zero, and
    // Ti89VariableContents read from offset 82 gives back the program's bytes.
    EXPECT_EQ(image.size(), second.size() + 6 + 84);
    EXPECT_EQ(files::ReadLe32(image, 76), image.size());
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 82, image.begin() + 86), std::vector<uint8_t>(4, 0));
    const auto contents = files::Ti89VariableContents(image, 82);
    ASSERT_TRUE(contents);
    EXPECT_EQ(std::vector<uint8_t>(contents->begin(), contents->end()), second);
    EXPECT_EQ(std::string(image.begin(), image.begin() + 8), "**TI89**");
}

TEST(ReceiveVariable, MachineIdSwitchesTheDisplayBeforeAnythingIsSaved) {
    vcalc::CalcOptions options;
    // The calculator sends two RDY packets, and the job starts out believing CalcType 3. The
    // events must show the display switched to 8 before the status line names the file.
    options.ReadyPackets = 2;
    ReceiveRig r(Model::TI89, options);
    r.Rig.CalcType = 3;
    r.Calc().AddVariable(vcalc::Ti89Stored("abc", 0x12, Pattern(10)));
    ASSERT_TRUE(r.Receive({}));
    const auto events = r.Rig.Host.Events();
    const auto display = std::find(events.begin(), events.end(), "calctype:8:TI89,TI92+");
    const auto naming = std::find(events.begin(), events.end(), "status:Receiving: abc.89P...");
    ASSERT_NE(display, events.end());
    ASSERT_NE(naming, events.end());
    EXPECT_LT(display, naming);
    EXPECT_EQ(r.Rig.CalcType, 8);
    EXPECT_EQ(FromCalc(r, RDY).size(), 2u);
    EXPECT_EQ(r.FilesHere(), std::vector<std::string>{"abc.89P"});
}

TEST(ReceiveVariable, StopWhileWaitingForAHeaderEndsSilently) {
    ReceiveRig r(Model::TI83);
    // No variable is queued, so the job keeps waiting for a header. After 200 ms it must still be
    // running, and it must end within a second of Stop, with no box, no file and a Stopped
    // outcome.
    auto* job = r.Start(engine::OpReceiveVariables);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(r.Rig.Host.JobsEnded(), 0);
    const auto stop = std::chrono::steady_clock::now();
    r.Rig.Stop(job);
    ASSERT_TRUE(r.Wait());
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 1s);
    EXPECT_TRUE(r.Boxes().empty());
    EXPECT_TRUE(r.FilesHere().empty());
    EXPECT_EQ(r.Rig.Host.Outcomes().back(), engine::JobOutcome::Stopped);
}

TEST(ReceiveVariableFaults, HostileNamesStayInTheCurrentFolder) {
    struct Case {
        Model Kind;
        std::string Name;
        std::string Expected;
        std::string Unsafe; // where the raw name would have led
    };
    // Each slash becomes %2F and control bytes become %XX. A name that is exactly .. becomes _..
    // instead. A TI-89 name keeps only what follows its last backslash, so a/b\c/d becomes c/d,
    // and ../../../x is saved as its first eight characters, ../../...
    const Case cases[] = {
        {Model::TI83, "../../x", "..%2F..%2Fx.83P", "../../x.83P"},
        {Model::TI83, "a/b", "a%2Fb.83P", "a/b.83P"},
        {Model::TI83, std::string("\x01\x1F", 2) + "ab", "%01%1Fab.83P", ""},
        {Model::TI86, "../x", "..%2Fx.86P", "../x.86P"},
        {Model::TI86, "..", "_...86P", ""},
        {Model::TI89, "../../../x", "..%2F..%2F...89P", "../../...89P"},
        {Model::TI89, "f\\..", "_...89P", ""},
        {Model::TI89, "a/b\\c/d", "c%2Fd.89P", "c/d.89P"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Expected);
        vcalc::CalcOptions options;
        options.NameOverride = c.Name;
        ReceiveRig r(c.Kind, options);
        if (c.Kind == Model::TI89)
            r.Calc().AddVariable(vcalc::Ti89Stored("prog", 0x12, Pattern(10)));
        else if (c.Kind == Model::TI83)
            r.Calc().AddVariable(Ti82Var("PROG", 10));
        else
            r.Calc().AddVariable(Ti85Var("PROG", 10));
        ASSERT_TRUE(r.Receive({}));
        EXPECT_EQ(r.FilesHere(), std::vector<std::string>{c.Expected});
        // An empty Unsafe marks a case with no escaping path to check. Otherwise the raw name,
        // resolved against the working folder, must not exist.
        if (!c.Unsafe.empty()) {
            EXPECT_FALSE(std::filesystem::exists(r.File(c.Unsafe)));
        }
    }
}

TEST(ReceiveVariable, NamesBecomeUtf8FileNamesAndStatusLines) {
    struct Case {
        Model Kind;
        std::string Name; // as the calculator sends it
        std::string File;
    };
    // Mapped calculator bytes become UTF-8 characters; for example, 0x5B on the TI-83 becomes θ. A
    // byte with no mapping is escaped as %XX of its raw value, so 0xC1 gives %C1. A TI-89 folder
    // prefix before the backslash is dropped from the file name.
    const Case cases[] = {
        {Model::TI83, "\x5B" "AB", "\u03B8AB.83P"},
        {Model::TI83, "A\xC1", "A%C1.83P"},
        {Model::TI86, "[A]", "[A].86P"},
        {Model::TI86, "\xC6x\x96", "\u03A3x\u00E9.86P"},
        {Model::TI86, "A\xFE", "A%FE.86P"},
        {Model::TI89, "p\x91", "p\u03C6.89P"},
        {Model::TI89, "main\\\x83\x83", "\u03B3\u03B3.89P"},
        {Model::TI92, "\xE9t\xE9", "\u00E9t\u00E9.92P"},
        {Model::TI89, "a\x19", "a%19.89P"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File);
        vcalc::CalcOptions options;
        options.NameOverride = c.Name;
        ReceiveRig r(c.Kind, options);
        if (c.Kind == Model::TI89 || c.Kind == Model::TI92)
            r.Calc().AddVariable(vcalc::Ti89Stored("prog", 0x12, Pattern(10)));
        else if (c.Kind == Model::TI83)
            r.Calc().AddVariable(Ti82Var("PROG", 10));
        else
            r.Calc().AddVariable(Ti85Var("PROG", 10));
        ASSERT_TRUE(r.Receive({}));
        EXPECT_EQ(r.FilesHere(), std::vector<std::string>{c.File});
        EXPECT_EQ(r.Rig.Host.Count("status:Receiving: " + c.File + "..."), 1);
        // The bytes inside the file are the calculator's own.
        const auto image = ReadBytes(r.File(c.File));
        const std::string name = c.Name.substr(c.Name.rfind('\\') + 1);
        const std::vector<uint8_t> raw(name.begin(), name.end());
        EXPECT_NE(std::search(image.begin(), image.end(), raw.begin(), raw.end()), image.end());
    }
}

TEST(ReceiveVariableFaults, AnnouncedSizesDoNotDecideWhatIsKept) {
    struct Case {
        const char* Name;
        Model Kind;
        std::function<uint32_t(uint32_t)> Announce;
        bool WrongChecksums;
    };
    // AnnounceSize maps the true size to the one the calculator announces. For the 400-byte data
    // that gives 100 when smaller and 1300 when larger, and the TI-89 case announces 0xFFFFFFFF.
    // Every case must keep exactly the bytes sent, with no box.
    const Case cases[] = {
        {"TI-83 smaller", Model::TI83, [](uint32_t s) { return s / 4; }, false},
        {"TI-83 larger", Model::TI83, [](uint32_t s) { return s * 3 + 100; }, false},
        {"TI-83 zero, wrong checksums", Model::TI83, [](uint32_t) { return 0u; }, true},
        {"TI-89 smaller", Model::TI89, [](uint32_t s) { return s / 4; }, false},
        {"TI-89 absurd", Model::TI89, [](uint32_t) { return 0xFFFFFFFFu; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        vcalc::CalcOptions options;
        options.AnnounceSize = c.Announce;
        options.WrongChecksums = c.WrongChecksums;
        ReceiveRig r(c.Kind, options);
        const auto data = Pattern(400, 5);
        // Ti82Var builds its own contents. The TI-83 check below expects them to equal
        // Pattern(400, 1).
        if (c.Kind == Model::TI89)
            r.Calc().AddVariable(vcalc::Ti89Stored("big", 0x12, data));
        else
            r.Calc().AddVariable(Ti82Var("BIG", data.size()));
        ASSERT_TRUE(r.Receive({}));
        EXPECT_TRUE(r.Boxes().empty());
        if (c.Kind == Model::TI89) {
            const auto image = ReadBytes(r.File("big.89P"));
            const auto contents = files::Ti89VariableContents(image, 82);
            ASSERT_TRUE(contents);
            EXPECT_EQ(std::vector<uint8_t>(contents->begin(), contents->end()), data);
        } else {
            const auto file = files::ReadTi8xFile(ReadBytes(r.File("BIG.83P")), false);
            ASSERT_TRUE(file);
            EXPECT_EQ(file->Variables.at(0).Parts.at(0), Pattern(400, 1));
            // The header is stored as the VAR packet carried it, even when its size field is
            // false.
            EXPECT_EQ(file->Variables.at(0).Header, FromCalc(r, VAR).at(0).Data) << "stored as sent";
        }
    }
}

namespace {

// How an example file goes to the calculator and comes back: as the model it
// names, and as a group when it holds a group. nullopt for files the
// calculator never sends back (FLASH applications, operating systems).
struct RoundTrip {
    Model Kind;
    bool Group;
};

// Tries the TI-8x reader first without, then with, the four-part flag. A parsed file with CalcType
// 2, 3, 5 or 6 maps to a model, and any other CalcType yields nullopt. Such a file counts as a
// group when it holds several variables or when the bytes at Ti8xCommentOffset equal the Saved
// comment text.
std::optional<RoundTrip> RoundTripOf(const std::vector<uint8_t>& image) {
    const std::string saved(files::Ti8xCommentText(files::Ti8xComment::Saved));
    auto file = files::ReadTi8xFile(image, false);
    if (!file) file = files::ReadTi8xFile(image, true); // a four-part TI-86 backup
    if (file) {
        static const std::pair<uint8_t, Model> models[] = {
            {2, Model::TI82}, {3, Model::TI83}, {5, Model::TI85}, {6, Model::TI86}};
        for (const auto& [calcType, model] : models) {
            if (calcType != file->CalcType) continue;
            const bool group =
                file->Variables.size() > 1 ||
                std::equal(saved.begin(), saved.end(), image.begin() + files::Ti8xCommentOffset);
            return RoundTrip{model, group};
        }
        return std::nullopt;
    }
    // Otherwise both the TI-89 signature and the table must read. Family 9 gives TI-92, byte 6
    // equal to 'P' gives TI-92 Plus, and anything else gives TI-89; a nonzero byte at
    // Ti89CommentOffset marks a group.
    const auto family = files::Ti89CalcTypeFromSignature(image);
    const auto table = files::ReadTi89Table(image);
    if (!family || !table) return std::nullopt;
    const Model model = *family == 9      ? Model::TI92
                        : image[6] == 'P' ? Model::TI92Plus
                                          : Model::TI89;
    const bool group = image[files::Ti89CommentOffset] != 0;
    return RoundTrip{model, group};
}

} // namespace

TEST(ReceiveRoundTrip, EveryExampleComesBackWithItsData) {
    int tried = 0;
    // Only examples that RoundTripOf accepts are tried. The count at the end fails the test when
    // the folder yields none.
    for (const auto& item : std::filesystem::directory_iterator(LODESTRUM_EXAMPLES)) {
        const std::string name = item.path().filename().string();
        const auto original = ReadBytes(item.path());
        const auto trip = RoundTripOf(original);
        if (!trip) continue;
        SCOPED_TRACE(name);
        ++tried;
        ReceiveRig r(trip->Kind);
        // Four-part only when a TI-86 file reads with the four flag but not without it, which
        // matches how RoundTripOf parsed it.
        const bool four = trip->Kind == Model::TI86 && !files::ReadTi8xFile(original, false) &&
                          files::ReadTi8xFile(original, true);
        r.Rig.Settings.TI86FourParts = four;
        r.Rig.Settings.TI89SaveAs92Plus = trip->Kind == Model::TI92Plus;
        const auto sent = r.Work.Write("sent", original);
        r.Start(engine::OpSendSingle, sent.string());
        ASSERT_TRUE(r.Wait());
        ASSERT_FALSE(r.Calc().Memory().empty()) << "the calculator took nothing";
        // Removing the sent copy leaves the received file as the only one in the folder.
        std::filesystem::remove(sent);

        // Groups are received with OpReceiveGroup under the name back. The save answer is queued
        // for every example, in case the receive asks for a name.
        const std::string back = trip->Group ? "back" : "";
        r.Rig.Host.QueueSaveAnswer("backup.file");
        ASSERT_TRUE(
            r.Receive({}, trip->Group ? engine::OpReceiveGroup : engine::OpReceiveVariables, back));
        const auto files = r.FilesHere();
        ASSERT_EQ(files.size(), 1u);
        const auto received = ReadBytes(r.File(files[0]));
        // CalcType 8 and up compares TI-89 tables: entries must match by name and type id, folder
        // entries are skipped for contents, and each variable's contents are read through its own
        // file's offset.
        if (vcalc::ModelCalcType(trip->Kind) >= 8) {
            const auto a = files::ReadTi89Table(original), b = files::ReadTi89Table(received);
            ASSERT_TRUE(a && b);
            ASSERT_EQ(a->Entries.size(), b->Entries.size());
            for (std::size_t i = 0; i < a->Entries.size(); ++i) {
                EXPECT_EQ(a->Entries[i].Name, b->Entries[i].Name);
                EXPECT_EQ(a->Entries[i].TypeId, b->Entries[i].TypeId);
                if (a->Entries[i].TypeId == files::Ti89FolderTypeId) continue;
                const auto x = files::Ti89VariableContents(original, a->Entries[i].Offset);
                const auto y = files::Ti89VariableContents(received, b->Entries[i].Offset);
                ASSERT_TRUE(x && y);
                EXPECT_TRUE(std::equal(x->begin(), x->end(), y->begin(), y->end()));
            }
        } else {
            // TI-8x files are compared only between the 55-byte prefix and the last two bytes, so
            // bytes outside that range may differ.
            EXPECT_EQ(DataSection(received), DataSection(original));
        }
    }
    EXPECT_GT(tried, 0) << "no example was found";
}
