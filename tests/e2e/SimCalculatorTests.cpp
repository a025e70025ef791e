// The simulated calculator as a calculator: what its memory keeps, what it
// checks of what it is sent, how it refuses and how it sends.
#include "SendTi89Support.h"

#include "drivers/SimSettings.h"
#include "files/Ti8xFile.h"
#include "receive/ReceiveRig.h"
#include "support/SendRig.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

using namespace lodestrum;
using namespace std::chrono_literals;
using testkit::ReadBytes;
using testkit::SendRig;
using vcalc::Model;

namespace {

// ERR is the calculator's answer to a packet whose checksum does not match. The other codes match
// the constants in the send tests.
constexpr uint8_t VAR = 0x06, CTS = 0x09, DATA = 0x15, SKIP = 0x36, ACK = 0x56, ERR = 0x5A,
                  EOT = 0x92;

// Both ends of a link in memory: the calculator on one side, the test
// speaking packets byte for byte as the PC on the other.
class QueueLink : public platform::ByteLink {
  public:
    // On the calculator's side, GetByte waits up to the timeout for a byte the test wrote and
    // returns nullopt if none comes.
    std::optional<uint8_t> GetByte(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(Mutex);
        if (!Changed.wait_for(lock, timeout, [&] { return !ToCalc.empty(); })) return std::nullopt;
        const uint8_t b = ToCalc.front();
        ToCalc.pop_front();
        return b;
    }
    // The calculator's byte is queued for the test to read. The put always succeeds, and its
    // timeout is not used.
    bool PutByte(uint8_t value, std::chrono::milliseconds) override {
        std::lock_guard lock(Mutex);
        ToPc.push_back(value);
        Changed.notify_all();
        return true;
    }
    // This link never reports a line reset.
    bool TakeReset() override { return false; }

    // On the test's side, Write appends the bytes for the calculator and wakes a GetByte that may
    // be waiting.
    void Write(const std::vector<uint8_t>& bytes) {
        std::lock_guard lock(Mutex);
        ToCalc.insert(ToCalc.end(), bytes.begin(), bytes.end());
        Changed.notify_all();
    }
    // The calculator's next packet; empty after the hang guard.
    std::vector<uint8_t> ReadPacket() {
        // Every packet starts with four bytes: id, command and a little-endian length. VAR, DATA
        // and SKIP also carry that many data bytes plus two checksum bytes, so 03 15 0A 00 needs
        // 12 more bytes.
        std::vector<uint8_t> head = Read(4);
        if (head.size() < 4) return {};
        if (head[1] == VAR || head[1] == DATA || head[1] == SKIP) {
            const auto rest = Read(static_cast<std::size_t>(head[2] | (head[3] << 8)) + 2);
            head.insert(head.end(), rest.begin(), rest.end());
        }
        return head;
    }

  private:
    // Read waits up to 60 seconds for n bytes and returns nothing if they never come. It then
    // takes exactly n bytes and leaves any later bytes queued for the next read.
    std::vector<uint8_t> Read(std::size_t n) {
        std::unique_lock lock(Mutex);
        if (!Changed.wait_for(lock, 60s, [&] { return ToPc.size() >= n; })) return {};
        std::vector<uint8_t> out(ToPc.begin(), ToPc.begin() + static_cast<std::ptrdiff_t>(n));
        ToPc.erase(ToPc.begin(), ToPc.begin() + static_cast<std::ptrdiff_t>(n));
        return out;
    }

    // One mutex and one condition variable guard both queues. notify_all wakes whichever side is
    // waiting.
    std::mutex Mutex;
    std::condition_variable Changed;
    std::deque<uint8_t> ToCalc, ToPc;
};

// PacketBytes writes the id, the command and the data length, low byte first. With data, it also
// appends the 16-bit sum of the data bytes, low byte first. checksumOffset is added to the sum: 1
// changes the low byte, 0x100 only the high byte. With withData false, only the four header bytes
// come out, still carrying the data's length.
std::vector<uint8_t> PacketBytes(uint8_t id, uint8_t command, const std::vector<uint8_t>& data,
                                 bool withData, int checksumOffset = 0) {
    std::vector<uint8_t> out = {id, command, static_cast<uint8_t>(data.size()),
                                static_cast<uint8_t>(data.size() >> 8)};
    if (!withData) return out;
    out.insert(out.end(), data.begin(), data.end());
    uint32_t sum = 0;
    for (uint8_t b : data)
        sum += b;
    sum += static_cast<uint32_t>(checksumOffset);
    out.push_back(static_cast<uint8_t>(sum));
    out.push_back(static_cast<uint8_t>(sum >> 8));
    return out;
}

std::vector<uint8_t> Ti83Header(const std::string& name, uint16_t size, uint8_t type = 0x05) {
    // This header has the same layout as the send tests' TI-83 header: size, type and an 8-byte
    // zero-padded name.
    std::vector<uint8_t> h = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), type};
    for (std::size_t i = 0; i < 8; ++i)
        h.push_back(i < name.size() ? name[i] : 0);
    return h;
}

// Dropping the last byte turns an 11-byte header into 10 bytes.
std::vector<uint8_t> Shortened(std::vector<uint8_t> bytes) {
    bytes.pop_back();
    return bytes;
}

// Short builds a packet with no data: id, command and a zero length.
std::vector<uint8_t> Short(uint8_t id, uint8_t command) {
    return {id, command, 0, 0};
}

// Link is declared before Calc, so it is built first and is still alive when Calc is built on it
// and when Calc is destroyed. The calculator is started in the constructor, so every test talks to
// a running calculator.
struct LinkedCalculator {
    explicit LinkedCalculator(vcalc::CalcOptions options = {}) : Calc(Link, Prepared(options)) {
        Calc.Start();
    }
    // Every linked calculator gets FaultsExpected set, whatever options the test passed in.
    static vcalc::CalcOptions Prepared(vcalc::CalcOptions options) {
        options.FaultsExpected = true;
        return options;
    }
    QueueLink Link;
    vcalc::SimCalculator Calc;
};

} // namespace

// A VAR whose checksum is off by 1 gets ERR at once, with no ACK or CTS. A normal VAR followed by
// a DATA off by 0x100 gets ERR after the usual ACK and CTS. In both cases memory stays empty, one
// checksum error and one fault naming the packet are recorded, and one transcript packet is
// flagged.
TEST(SimCalculatorChecks, AWrongChecksumIsAnsweredWithCheckErrorAndNothingIsKept) {
    struct Case {
        const char* Name;
        int VarOffset, DataOffset;
    };
    const Case cases[] = {{"VAR", 1, 0}, {"DATA", 0, 0x100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        LinkedCalculator l;
        const auto data = std::vector<uint8_t>(10, 0x41);
        l.Link.Write(PacketBytes(3, VAR, Ti83Header("ABC", 10), true, c.VarOffset));
        if (c.VarOffset) {
            EXPECT_EQ(l.Link.ReadPacket(), Short(0x83, ERR));
        } else {
            EXPECT_EQ(l.Link.ReadPacket(), Short(0x83, ACK));
            EXPECT_EQ(l.Link.ReadPacket(), Short(0x83, CTS));
            l.Link.Write(Short(3, ACK));
            l.Link.Write(PacketBytes(3, DATA, data, true, c.DataOffset));
            EXPECT_EQ(l.Link.ReadPacket(), Short(0x83, ERR));
        }
        // Nothing else came before the answer to the EOT.
        l.Link.Write(Short(3, EOT));
        // If the calculator had sent anything more, it would be read here instead of this ACK.
        EXPECT_EQ(l.Link.ReadPacket(), Short(0x83, ACK));
        ASSERT_TRUE(l.Calc.WaitIdle());
        EXPECT_TRUE(l.Calc.Memory().empty());
        EXPECT_EQ(l.Calc.ChecksumErrors(), 1);
        const auto faults = l.Calc.Faults();
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_NE(faults[0].find("checksum of " + std::string(c.Name)), std::string::npos)
            << faults[0];
        int flagged = 0;
        for (const auto& p : l.Calc.Transcript())
            flagged += p.ChecksumWrong;
        EXPECT_EQ(flagged, 1);
    }
}

// Every case runs the full exchange, and the calculator still answers ACK, CTS and ACK. Mismatches
// are only recorded as faults. ID 0x23 passes, ID 6 is named, a 3-byte DATA for a 4-byte
// announcement is named, and a 10-byte header is named. None of them counts as a checksum error.
TEST(SimCalculatorChecks, MachineIdsAndLengthsThatDisagreeAreRecorded) {
    struct Case {
        const char* Name;
        uint8_t Id;
        std::vector<uint8_t> Header;
        std::size_t DataSize;
        std::string Fault; // empty: none
    };
    const Case cases[] = {
        {"right", 3, Ti83Header("A", 4), 4, ""},
        {"83 Plus ID", 0x23, Ti83Header("A", 4), 4, ""},
        {"TI-86 ID", 6, Ti83Header("A", 4), 4, "machine ID 06"},
        {"short DATA", 3, Ti83Header("A", 4), 3, "DATA of 3 bytes for a VAR announcing 4"},
        {"header of 10", 3, Shortened(Ti83Header("A", 4)), 4, "VAR header of 10 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        LinkedCalculator l;
        l.Link.Write(PacketBytes(c.Id, VAR, c.Header, true));
        EXPECT_EQ(l.Link.ReadPacket(), Short(0x83, ACK));
        EXPECT_EQ(l.Link.ReadPacket(), Short(0x83, CTS));
        l.Link.Write(Short(c.Id, ACK));
        l.Link.Write(PacketBytes(c.Id, DATA, std::vector<uint8_t>(c.DataSize, 7), true));
        EXPECT_EQ(l.Link.ReadPacket(), Short(0x83, ACK));
        ASSERT_TRUE(l.Calc.WaitIdle());
        const auto faults = l.Calc.Faults();
        if (c.Fault.empty()) {
            // The streamed message is built only when the expectation fails, so front() is never
            // called on an empty vector.
            EXPECT_TRUE(faults.empty()) << faults.front();
        } else {
            ASSERT_FALSE(faults.empty());
            EXPECT_NE(faults[0].find(c.Fault), std::string::npos) << faults[0];
        }
        EXPECT_EQ(l.Calc.ChecksumErrors(), 0);
    }
}

// A group stores A and B as 9-byte reals. Then A is sent again as an 18-byte complex (type 0x0C)
// and takes A's place, so memory still holds two variables: the new A first and B second, each in
// its own file.
TEST(SimCalculatorMemory, AGroupOfTwoRealNumbersLeavesTwoVariablesAndASecondSendReplacesOne) {
    SendRig s(Model::TI83);
    auto real = [](const std::string& name, uint8_t seed) {
        return files::Ti8xVariable{Ti83Header(name, 9, 0x00), {std::vector<uint8_t>(9, seed)}};
    };
    const auto group = s.Work.Write(
        "AB.83G", files::BuildTi8xFile(3, files::Ti8xComment::Saved, {real("A", 1), real("B", 2)}));
    ASSERT_TRUE(s.Send(group));
    ASSERT_EQ(s.Calculator().Memory().size(), 2u);

    // A again, as a complex number: a calculator keeps one A.
    const auto again = s.Work.Write(
        "A.83C",
        files::BuildTi8xFile(3, files::Ti8xComment::Transferred,
                             {{Ti83Header("A", 18, 0x0C), {std::vector<uint8_t>(18, 3)}}}));
    ASSERT_TRUE(s.Send(again));
    const auto memory = s.Calculator().Memory();
    ASSERT_EQ(memory.size(), 2u);
    EXPECT_EQ(memory[0].Parts.at(0), std::vector<uint8_t>(18, 3));
    EXPECT_EQ(memory[1].Parts.at(0), std::vector<uint8_t>(9, 2));
    EXPECT_NE(memory[0].FileName, memory[1].FileName);

    // Its folder is its memory: a calculator started on it holds the same.
    drivers::SimDriver restarted(0, [&] {
        // The options give the same model and the same folder, so the new calculator loads what
        // the first one wrote.
        vcalc::CalcOptions o;
        o.Kind = Model::TI83;
        o.Directory = s.Memory.Path();
        return o;
    }());
    const auto loaded = restarted.Calculator().Memory();
    ASSERT_EQ(loaded.size(), 2u);
    for (const auto& v : memory) {
        // Each variable is looked up by the same key the first calculator used, then its header
        // and parts are compared.
        const auto found = restarted.Calculator().Find(vcalc::KeyOf(Model::TI83, v));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->Header, v.Header);
        EXPECT_EQ(found->Parts, v.Parts);
    }
}

TEST(SimCalculatorMemory, KeysFollowTheModel) {
    using vcalc::KeyOf;
    auto ti83 = [](const std::string& name, uint8_t type) {
        // A TI-83 variable with a 1-byte size and a single 1-byte part.
        return vcalc::StoredVariable{Ti83Header(name, 1, type), {{0}}, {}};
    };
    auto ti86 = [](const std::string& name, uint8_t type) {
        // A TI-86 header: size 1, the type, the name's length and the unpadded name.
        std::vector<uint8_t> h = {1, 0, type, static_cast<uint8_t>(name.size())};
        h.insert(h.end(), name.begin(), name.end());
        return vcalc::StoredVariable{h, {{0}}, {}};
    };
    // Same place: real and complex A; program and protected program; padded TI-86 name.
    EXPECT_EQ(KeyOf(Model::TI83, ti83("A", 0x00)), KeyOf(Model::TI83, ti83("A", 0x0C)));
    EXPECT_EQ(KeyOf(Model::TI83, ti83("P", 0x05)), KeyOf(Model::TI83, ti83("P", 0x06)));
    EXPECT_EQ(KeyOf(Model::TI86, ti86("X", 0x00)), KeyOf(Model::TI86, ti86("X", 0x12)));
    EXPECT_EQ(KeyOf(Model::TI86, ti86("X", 0x00)), KeyOf(Model::TI86, ti86("X       ", 0x00)));
    EXPECT_EQ(KeyOf(Model::TI89, vcalc::Ti89Stored("x", 0x00, {1})),
              KeyOf(Model::TI89, vcalc::Ti89Stored("main\\x", 0x12, {1})));
    // Apart: a real and a program of one name; A and B; two folders.
    EXPECT_NE(KeyOf(Model::TI83, ti83("A", 0x00)), KeyOf(Model::TI83, ti83("A", 0x05)));
    EXPECT_NE(KeyOf(Model::TI83, ti83("A", 0x00)), KeyOf(Model::TI83, ti83("B", 0x00)));
    EXPECT_NE(KeyOf(Model::TI89, vcalc::Ti89Stored("main\\x", 0x00, {1})),
              KeyOf(Model::TI89, vcalc::Ti89Stored("prog\\x", 0x00, {1})));
}

// Backup.83B is copied into a fresh calculator folder. The save answer is queued before the
// receive starts and the backup after it. The file received must then hold the same header and
// parts the copied file holds.
TEST(SimCalculatorMemory, AHeldBackupIsTheBackupItSends) {
    testkit::TempDir memory;
    std::filesystem::copy(std::filesystem::path(LODESTRUM_EXAMPLES) / "Backup.83B", memory.Path());
    const auto original = files::ReadTi8xFile(ReadBytes(memory.Path() / "Backup.83B"), false);
    ASSERT_TRUE(original);
    vcalc::CalcOptions options;
    options.Directory = memory.Path();
    testkit::ReceiveRig r(Model::TI83, options);
    r.Rig.Host.QueueSaveAnswer("back.83B");
    r.Start(engine::OpReceiveVariables);
    r.Calc().QueueBackup();
    ASSERT_TRUE(r.Wait());
    const auto received = files::ReadTi8xFile(ReadBytes(r.File("back.83B")), false);
    ASSERT_TRUE(received);
    ASSERT_EQ(received->Variables.size(), 1u);
    EXPECT_EQ(received->Variables[0].Header, original->Variables.at(0).Header);
    EXPECT_EQ(received->Variables[0].Parts, original->Variables.at(0).Parts);
}

// Refusals of a TI-83 program of 100 bytes. The PC's answers to them are its
// own: after a code other than 1 and 2 it still sends the data, which the
// calculator acknowledges without keeping.
TEST(SimCalculatorRefusals, OnRequestWhenFullAndOverAnArchivedVariable) {
    struct Case {
        const char* Name;
        std::function<void(vcalc::CalcOptions&)> Set;
        bool HoldOldAbc;             // an ABC in memory before
        std::optional<uint8_t> Code; // nullopt: taken
    };
    // A limit of 110 refuses the 100-byte program with code 3, while 111 takes it. With 111, an
    // old 100-byte ABC already held is replaced rather than refused. An archived ABC, or
    // SkipAsArchived, gives ArchivedSkipCode.
    const Case cases[] = {
        {"code 3 asked", [](auto& o) { o.SkipCode = 3; }, false, 3},
        {"memory full", [](auto& o) { o.MemoryLimit = 110; }, false, 3},
        {"fits exactly", [](auto& o) { o.MemoryLimit = 111; }, false, std::nullopt},
        {"replacing frees its place", [](auto& o) { o.MemoryLimit = 111; }, true, std::nullopt},
        {"archived", [](auto& o) { o.Archived = {"ABC"}; }, true, vcalc::ArchivedSkipCode},
        {"archived asked", [](auto& o) { o.SkipCode = vcalc::SkipAsArchived; }, false,
         vcalc::ArchivedSkipCode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        testkit::TempDir memory, work;
        const auto old =
            files::BuildTi8xFile(3, files::Ti8xComment::Transferred,
                                 {{Ti83Header("ABC", 100), {std::vector<uint8_t>(100, 1)}}});
        // The old ABC holds bytes of 1 and the new one bytes of 2, so the memory shows which copy
        // survived.
        if (c.HoldOldAbc) memory.Write("ABC.83P", old);
        vcalc::CalcOptions options;
        c.Set(options);
        options.Kind = Model::TI83;
        options.Directory = memory.Path();
        // The driver and the job rig are built directly on the memory folder, which was filled
        // before the calculator starts.
        drivers::SimDriver driver(0, options);
        testkit::JobRig rig;
        rig.Env.Driver = &driver;
        rig.Env.Transfers = &transfers::DefaultTransfers();
        const auto path = work.Write(
            "ABC.83P",
            files::BuildTi8xFile(3, files::Ti8xComment::Transferred,
                                 {{Ti83Header("ABC", 100), {std::vector<uint8_t>(100, 2)}}}));
        rig.Start(engine::OpSendSingle, path.string());
        ASSERT_TRUE(testkit::WaitForJobsAndCalculator(rig, driver.Calculator(), 1, 120s));
        auto& calc = driver.Calculator();
        std::optional<uint8_t> code;
        // The code is taken from the last SKIP the calculator sent with data. If no SKIP was sent,
        // the code stays nullopt, meaning the program was taken.
        for (const auto& p : calc.Transcript())
            if (p.FromCalculator && p.Command == SKIP && !p.Data.empty()) code = p.Data[0];
        EXPECT_EQ(code, c.Code);
        const auto abc = calc.FindByName("ABC");
        // A refusal with nothing held before leaves neither a variable nor a file. Otherwise ABC
        // holds bytes of 1 if the old copy was kept and 2 if the new one was taken, both in memory
        // and in its file.
        if (c.Code && !c.HoldOldAbc) {
            EXPECT_FALSE(abc);
            EXPECT_FALSE(std::filesystem::exists(memory.Path() / "ABC.83P"));
        } else {
            ASSERT_TRUE(abc);
            const uint8_t held = c.Code ? 1 : 2;
            EXPECT_EQ(abc->Parts.at(0), std::vector<uint8_t>(100, held));
            const auto file = files::ReadTi8xFile(ReadBytes(memory.Path() / "ABC.83P"), false);
            ASSERT_TRUE(file);
            EXPECT_EQ(file->Variables.at(0).Parts.at(0), std::vector<uint8_t>(100, held));
        }
        EXPECT_EQ(calc.Memory().size(), c.Code && !c.HoldOldAbc ? 0u : 1u);
    }
}

TEST(SimCalculatorRefusals, AFlashBlockAfterTheFirst) {
    vcalc::CalcOptions options;
    options.RefuseFlashBlock = 1;
    options.FlashBlockSkipCode = 2;
    // Block index 1 is refused with code 2, and the 65531-byte contents go as a single block.
    SendRig s(Model::TI89, options);
    s.Rig.CalcType = 8;
    s.Rig.Host.QueueYesNo(true);
    const auto path = s.Work.Write(
        "app.89k", testkit::e2e::FlashBlock("abc", 0x98, 0x24, testkit::e2e::Contents(65531, 9)));
    ASSERT_TRUE(s.Send(path));
    // The PC's last packets: the CONT, then the ACK of the SKIP; no second block.
    const auto pc = s.FromPc();
    int blocks = 0;
    for (const auto& p : pc)
        blocks += p.Command == DATA;
    // Only one DATA leaves the PC: the refused block's data is never sent.
    EXPECT_EQ(blocks, 1);
    ASSERT_GE(pc.size(), 2u);
    EXPECT_EQ(pc.back().Command, ACK);
    int skips = 0;
    for (const auto& p : s.Calculator().Transcript())
        skips += p.FromCalculator && p.Command == SKIP;
    // The calculator sends exactly one SKIP for the whole application.
    EXPECT_EQ(skips, 1);
    EXPECT_TRUE(s.Calculator().Memory().empty()) << "a refused application is not installed";
}

// Two TI-89 variables sent by the calculator: in one transmission both
// arrive; a transmission each (VAR ... EOT, the next at once) ends the
// PC's receive job at the first EOT, so the second is lost by design.
TEST(SimCalculatorSending, OneTransmissionOrOneEachWithRdyPackets) {
    struct Case {
        bool Each;
        std::vector<std::string> Files;
        int Eots;
    };
    // Both cases have the calculator send exactly one EOT. In one transmission, both files arrive.
    // With a transmission each, only a.89P arrives, because the receive job ends at that first
    // EOT.
    const Case cases[] = {{false, {"a.89P", "b.89P"}, 1}, {true, {"a.89P"}, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Each ? "each" : "one");
        vcalc::CalcOptions options;
        options.SendEach = c.Each;
        options.ReadyPackets = 2;
        // ReadyPackets sets two RDY packets, command 0x68, at the start of each transmission.
        options.ExchangeTimeout = 1000ms;
        testkit::ReceiveRig r(Model::TI89, options);
        r.Calc().AddVariable(vcalc::Ti89Stored("main\\a", 0x12, testkit::Pattern(10, 1)));
        r.Calc().AddVariable(vcalc::Ti89Stored("main\\b", 0x12, testkit::Pattern(12, 2)));
        r.Rig.CalcType = 8;
        ASSERT_TRUE(r.Receive({}));
        EXPECT_EQ(r.FilesHere(), c.Files);
        int eots = 0, rdys = 0;
        for (const auto& p : r.Calc().Transcript()) {
            eots += p.FromCalculator && p.Command == EOT;
            rdys += p.FromCalculator && p.Command == 0x68;
        }
        EXPECT_EQ(eots, c.Eots);
        // Each transmission begins with its RDY packets: the second starts at
        // once, to a PC that no longer listens.
        if (c.Each)
            EXPECT_GT(rdys, 2);
        else
            EXPECT_EQ(rdys, 2);
    }
}

TEST(SimSettings, RefusalsMemoryAndSendingSettings) {
    struct Case {
        const char* Key;
        const char* Value;
        bool Ok;
    };
    // Each value is accepted or rejected as listed. skip rejects 0 and 256. memory rejects -1 and
    // 1e5. skipblock takes a number or number:number but not 0 or a non-number after the colon.
    // sendform takes each but not all. ready rejects 99. archived takes a comma list.
    const Case cases[] = {
        {"skip", "3", true},        {"skip", "256", false},      {"skip", "0", false},
        {"skip", "archived", true}, {"memory", "24000", true},   {"memory", "-1", false},
        {"memory", "1e5", false},   {"skipblock", "2", true},    {"skipblock", "3:1", true},
        {"skipblock", "0", false},  {"skipblock", "2:x", false}, {"sendform", "each", true},
        {"sendform", "all", false}, {"ready", "2", true},        {"ready", "99", false},
        {"archived", "A,B", true},
    };
    for (const auto& c : cases) {
        drivers::SimSettings s;
        std::string error;
        EXPECT_EQ(drivers::ApplySimSetting(s, c.Key, c.Value, error), c.Ok)
            << c.Key << "=" << c.Value;
        if (!c.Ok) {
            // Every rejection must come with a non-empty error message.
            EXPECT_FALSE(error.empty());
        }
    }
    drivers::SimSettings s;
    std::string error;
    // The 3 before the colon is stored as RefuseFlashBlock 2, one less, and the 1 after it as
    // FlashBlockSkipCode.
    ASSERT_TRUE(drivers::ApplySimSetting(s, "skipblock", "3:1", error));
    EXPECT_EQ(s.Calc.RefuseFlashBlock, 2);
    EXPECT_EQ(s.Calc.FlashBlockSkipCode, 1);
    ASSERT_TRUE(drivers::ApplySimSetting(s, "archived", "A,B", error));
    // The comma list is split into separate names, in the order given.
    EXPECT_EQ(s.Calc.Archived, (std::vector<std::string>{"A", "B"}));
}
