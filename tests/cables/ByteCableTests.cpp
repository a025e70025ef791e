// Jobs over the byte cables with lodestrum-vcalc in a process of its own at
// the far end: a gray link on a pseudo-terminal and TiEmu's cable on real
// FIFOs and a real SysV segment in a folder of the test's own.
#include "CableSupport.h"

#include "files/Ti89File.h"
#include "files/Ti8xFile.h"
#include "platform/TiEmuLink.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

using namespace lodestrum;
using namespace std::chrono_literals;
using testkit::ByteCableRig;
using testkit::FarKind;
using testkit::ReadBytes;
namespace fs = std::filesystem;

namespace {

constexpr uint8_t VAR = 0x06, CTS = 0x09, DATA = 0x15, ACK = 0x56, SCR = 0x6D, EOT = 0x92;

fs::path Example(const std::string& name) { return fs::path(LODESTRUM_EXAMPLES) / name; }

fs::path Corpus() {
    const char* dir = std::getenv("LODESTRUM_CORPUS");
    if (dir && *dir) return dir;
    return fs::path(LODESTRUM_SOURCE_DIR) / ".." / "shared" / "corpus";
}

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The model a file is for, from its extension; "" for none of ours.
std::string ModelOf(const fs::path& file) {
    const std::string ext = Lower(file.extension().string());
    if (ext.size() != 4) return "";
    const std::string family = ext.substr(1, 2);
    if (family == "82" || family == "83" || family == "85" || family == "86" || family == "89")
        return family;
    if (family == "9x") return "92P";
    return "";
}

// Every variable's data as the calculator keeps it, whatever files hold them.
std::multiset<std::vector<uint8_t>> ContentsOf(const std::vector<uint8_t>& image) {
    std::multiset<std::vector<uint8_t>> out;
    const auto head = static_cast<std::ptrdiff_t>(std::min<std::size_t>(8, image.size()));
    const std::string signature(image.begin(), image.begin() + head);
    const bool ti89 = signature == "**TI89**" || signature == "**TI92P*";
    if (const auto table = ti89 ? files::ReadTi89Table(image) : std::nullopt) {
        for (const auto& e : table->Entries) {
            if (e.TypeId == files::Ti89FolderTypeId) continue;
            if (const auto c = files::Ti89VariableContents(image, e.Offset))
                out.insert({c->begin(), c->end()});
        }
        return out;
    }
    if (const auto f = files::ReadTi8xFile(image, false))
        for (const auto& v : f->Variables)
            for (const auto& part : v.Parts) out.insert(part);
    return out;
}

std::multiset<std::vector<uint8_t>> ContentsOfFolder(const fs::path& folder) {
    std::multiset<std::vector<uint8_t>> out;
    for (const auto& item : fs::directory_iterator(folder)) {
        const auto some = ContentsOf(ReadBytes(item.path()));
        out.insert(some.begin(), some.end());
    }
    return out;
}

void ClearFolder(const fs::path& folder) {
    for (const auto& item : fs::directory_iterator(folder)) fs::remove_all(item.path());
}

std::vector<uint8_t> PacketCommands(const std::vector<uint8_t>& stream) {
    std::vector<uint8_t> commands;
    std::size_t i = 0;
    while (i + 4 <= stream.size()) {
        const uint8_t command = stream[i + 1];
        commands.push_back(command);
        const std::size_t length = stream[i + 2] | (stream[i + 3] << 8);
        const bool withData = command != VAR ? length > 0 && command != ACK && command != CTS &&
                                                   command != EOT && command != SCR
                                             : true;
        i += 4 + (withData ? length + 2 : 0);
    }
    return commands;
}

class ByteCableEndToEnd : public ::testing::TestWithParam<FarKind> {};

std::string KindName(const ::testing::TestParamInfo<FarKind>& info) {
    return testkit::FarKindName(info.param);
}

} // namespace

// Every file of examples/ and of the corpus for the models the cable serves:
// the gray link every model, TiEmu the TI-89 and TI-92 Plus it emulates.
TEST_P(ByteCableEndToEnd, SendsEveryFileAndTheCalculatorStoresIt) {
    std::map<std::string, std::vector<fs::path>> byModel;
    for (const auto& folder : {fs::path(LODESTRUM_EXAMPLES), Corpus()}) {
        std::error_code ec;
        for (const auto& item : fs::recursive_directory_iterator(folder, ec)) {
            if (!item.is_regular_file()) continue;
            const std::string model = ModelOf(item.path());
            if (model.empty()) continue;
            // The TI-83 Plus files of the corpus are not TI-83 files.
            if (Lower(item.path().extension().string()).substr(0, 3) == ".8x") continue;
            const bool emulated = model == "89" || model == "92P";
            if (GetParam() == FarKind::TiEmu && !emulated) continue;
            byModel[model].push_back(item.path());
        }
    }
    ASSERT_FALSE(byModel.empty());
    for (const auto& [model, list] : byModel) {
        ByteCableRig r(GetParam(), model);
        ASSERT_TRUE(r.Ready());
        for (const auto& file : list) {
            SCOPED_TRACE(file.string());
            ClearFolder(r.Memory.Path());
            r.ClearBytes();
            r.Rig.Host.ClearEvents();
            const std::string ext = Lower(file.extension().string());
            // A FLASH application or an OS update asks twice before it goes.
            if (ext == ".89k" || ext == ".tib") {
                r.Rig.Host.QueueYesNo(true);
                r.Rig.Host.QueueYesNo(true);
            }
            r.Start(engine::OpSendSingle, file.string());
            ASSERT_TRUE(r.WaitEnded());
            const auto events = r.Rig.Host.Events();
            // A file the program finds damaged ends with that box, on every
            // cable alike (the two-wire cable included).
            if (r.Rig.Host.Outcomes().back() == engine::JobOutcome::Error &&
                std::any_of(events.begin(), events.end(), [](const std::string& e) {
                    return e.rfind("error:", 0) == 0 && e.find("damaged") != std::string::npos;
                }))
                continue;
            ASSERT_EQ(r.Rig.Host.Outcomes().back(), engine::JobOutcome::Done)
                << ::testing::PrintToString(events);
            if (ext == ".89k" || ext == ".tib") {
                EXPECT_FALSE(fs::is_empty(r.Memory.Path()));
                continue;
            }
            const auto sent = ContentsOf(ReadBytes(file));
            EXPECT_FALSE(sent.empty());
            // Every variable crossed whole in a data packet; what the
            // calculator stored is among them (variables of one name in a
            // group leave one file).
            const auto put = r.Put();
            for (const auto& part : sent)
                EXPECT_NE(std::search(put.begin(), put.end(), part.begin(), part.end()), put.end());
            const auto stored = ContentsOfFolder(r.Memory.Path());
            EXPECT_FALSE(stored.empty());
            for (const auto& part : stored) EXPECT_TRUE(sent.count(part));
        }
    }
}

TEST_P(ByteCableEndToEnd, ReceivesAVariableAGroupAndTheScreen) {
    const bool gray = GetParam() == FarKind::Gray;
    const std::string model = gray ? "83" : "89";
    const fs::path abc = Example(gray ? "ABC.83P" : "abc.89P");
    {
        SCOPED_TRACE("receive");
        ByteCableRig r(GetParam(), model, {abc});
        ASSERT_TRUE(r.Ready());
        r.Start(engine::OpReceiveVariables);
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(r.Far->Command("send"));
        ASSERT_TRUE(r.WaitEnded());
        EXPECT_EQ(r.Rig.Host.Outcomes().back(), engine::JobOutcome::Done);
        EXPECT_EQ(ContentsOfFolder(r.Work.Path()), ContentsOf(ReadBytes(abc)));
        const auto fromCalc = PacketCommands(r.Got());
        ASSERT_GE(fromCalc.size(), 3u);
        EXPECT_EQ(fromCalc[0], VAR);
        EXPECT_EQ(PacketCommands(r.Put())[0], ACK);
    }
    {
        SCOPED_TRACE("group");
        ByteCableRig r(GetParam(), model, {abc});
        ASSERT_TRUE(r.Ready());
        const std::string group = gray ? "all.83G" : "all.89G";
        r.Start(engine::OpReceiveGroup, group);
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(r.Far->Command("send"));
        ASSERT_TRUE(r.WaitEnded());
        EXPECT_EQ(r.Rig.Host.Outcomes().back(), engine::JobOutcome::Done);
        ASSERT_TRUE(fs::exists(r.Work.Path() / group));
        EXPECT_EQ(ContentsOf(ReadBytes(r.Work.Path() / group)), ContentsOf(ReadBytes(abc)));
    }
    {
        SCOPED_TRACE("capture");
        ByteCableRig r(GetParam(), model);
        ASSERT_TRUE(r.Ready());
        r.Start(engine::OpCaptureScreen);
        ASSERT_TRUE(r.WaitEnded());
        const auto image = r.Rig.Host.LastImage();
        ASSERT_TRUE(image);
        EXPECT_EQ(image->Width, gray ? 96 : 240);
        EXPECT_EQ(PacketCommands(r.Put()), std::vector<uint8_t>{SCR});
        EXPECT_EQ(PacketCommands(r.Got()), (std::vector<uint8_t>{ACK, DATA}));
    }
}

// A far end that stops answering holds the job until Stop, which ends it and
// gives the cable back; once it answers again the next job works.
TEST_P(ByteCableEndToEnd, StopMidTransferAndTheNextJobWorks) {
    const bool gray = GetParam() == FarKind::Gray;
    ByteCableRig r(GetParam(), gray ? "83" : "89");
    ASSERT_TRUE(r.Ready());
    const fs::path file = Example(gray ? "ABC.83P" : "abc.89P");
    r.Far->Signal(SIGSTOP);
    auto* job = r.Start(engine::OpSendSingle, file.string());
    // Whatever the machine's speed, the job is somewhere in its send.
    std::this_thread::sleep_for(200ms);
    r.Rig.Stop(job);
    ASSERT_TRUE(r.WaitEnded(20s));
    EXPECT_EQ(r.Rig.Host.Outcomes().back(), engine::JobOutcome::Stopped);
    EXPECT_EQ(r.Rig.Host.Count("error:"), 0);
    r.Far->Signal(SIGCONT);
    // The calculator got the stopped job's first packet and waits for the
    // rest, as a real one would; the next job comes after its wait gave up
    // (3 s), not a speed assumption but the user's pause.
    std::this_thread::sleep_for(4s);
    ClearFolder(r.Memory.Path());
    r.Start(engine::OpSendSingle, file.string());
    ASSERT_TRUE(r.WaitEnded());
    EXPECT_EQ(r.Rig.Host.Outcomes().back(), engine::JobOutcome::Done);
    EXPECT_EQ(ContentsOfFolder(r.Memory.Path()), ContentsOf(ReadBytes(file)));
}

// The far end dies in the middle: the job ends with a box naming the cable,
// and after a restart of the far end the next job works.
TEST_P(ByteCableEndToEnd, FarEndKilledGivesAnErrorAndARestartWorks) {
    const bool gray = GetParam() == FarKind::Gray;
    ByteCableRig r(GetParam(), gray ? "83" : "89");
    ASSERT_TRUE(r.Ready());
    const fs::path file = Example(gray ? "ABC.83P" : "abc.89P");
    r.Far->Signal(SIGSTOP);
    r.Start(engine::OpSendSingle, file.string());
    std::this_thread::sleep_for(200ms);
    r.Far->Signal(SIGKILL);
    ASSERT_TRUE(r.WaitEnded(30s));
    EXPECT_EQ(r.Rig.Host.Outcomes().back(), engine::JobOutcome::Error);
    const auto events = r.Rig.Host.Events();
    const std::string name = gray ? "Gray link " + r.Device : "TiEmu";
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const std::string& e) {
        return e.rfind("error:", 0) == 0 && e.find(name) != std::string::npos;
    })) << ::testing::PrintToString(events);
    EXPECT_TRUE(fs::is_empty(r.Memory.Path()));
    ASSERT_TRUE(r.StartFarEnd());
    r.Start(engine::OpSendSingle, file.string());
    ASSERT_TRUE(r.WaitEnded());
    EXPECT_EQ(r.Rig.Host.Outcomes().back(), engine::JobOutcome::Done);
    EXPECT_EQ(ContentsOfFolder(r.Memory.Path()), ContentsOf(ReadBytes(file)));
}

INSTANTIATE_TEST_SUITE_P(Cables, ByteCableEndToEnd,
                         ::testing::Values(FarKind::Gray, FarKind::TiEmu), KindName);

// TiEmu's attach rules: no emulator, a crashed emulator's leftovers, a second
// PC end, and the count back to 1 after a job.
TEST(TiEmuCable, AttachRefusesWhatIsNotARunningFreeEmulator) {
    testkit::TempDir folder;
    const std::string dir = folder.Path().string();
    {
        SCOPED_TRACE("nothing there");
        platform::TiEmuLink link(dir);
        std::string error;
        EXPECT_FALSE(link.Open(error));
        EXPECT_NE(error.find("not running"), std::string::npos) << error;
        EXPECT_EQ(platform::ProbeTiEmu(dir), platform::TiEmuState::Absent);
    }
    {
        testkit::FarEndProcess far({"--tiemu", "--model", "89"},
                                   {"LODESTRUM_TIEMU_DIR=" + dir});
        for (int i = 0; i < 500 && platform::ProbeTiEmu(dir) != platform::TiEmuState::Running; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(platform::ProbeTiEmu(dir), platform::TiEmuState::Running);
        const int id = ::shmget(platform::TiEmuNames(dir).Key, 0, 0);
        ASSERT_GE(id, 0);
        auto* count = static_cast<int*>(::shmat(id, nullptr, 0));
        ASSERT_NE(count, reinterpret_cast<int*>(-1));
        EXPECT_EQ(*count, 1);
        {
            platform::TiEmuLink first(dir), second(dir);
            std::string error;
            ASSERT_TRUE(first.Open(error)) << error;
            EXPECT_EQ(*count, 2);
            EXPECT_EQ(platform::ProbeTiEmu(dir), platform::TiEmuState::Busy);
            EXPECT_FALSE(second.Open(error));
            EXPECT_NE(error.find("another program"), std::string::npos) << error;
            first.Close();
            EXPECT_EQ(*count, 1);
        }
        ::shmdt(count);
        // Killed, it leaves its segment and FIFOs behind.
        far.Signal(SIGKILL);
        far.Wait();
    }
    {
        SCOPED_TRACE("left by a crash");
        EXPECT_TRUE(fs::exists(folder.Path() / ".vlc_1_0"));
        EXPECT_EQ(platform::ProbeTiEmu(dir), platform::TiEmuState::Stale);
        platform::TiEmuLink link(dir);
        std::string error;
        EXPECT_FALSE(link.Open(error));
        EXPECT_NE(error.find("ended"), std::string::npos) << error;
        const int id = ::shmget(platform::TiEmuNames(dir).Key, 0, 0);
        if (id >= 0) ::shmctl(id, IPC_RMID, nullptr);
    }
}
