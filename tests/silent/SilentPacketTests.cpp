// The PC's packets of a listing, a request and a request-to-send, byte for
// byte, against the calculator's answers played from a script.
#include "files/TypeWords.h"
#include "support/TestHost.h"
#include "transfers/SilentLink.h"
#include "transfers/Transfers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace lodestrum {
namespace {

using Bytes = std::vector<uint8_t>;
using transfers::SilentTask;

// Joins byte vectors in the order given, so each expected exchange below can be written packet by
// packet; an empty list gives an empty vector.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Zeros(std::size_t n) {
    return Bytes(n, 0);
}

// The calculator's end: plays its bytes, keeps the PC's; once the script has
// run out the job is stopped, as a user stops a silent calculator.
class ScriptCable : public engine::VirtualCable {
  public:
    explicit ScriptCable(Bytes incoming) : Incoming(std::move(incoming)) {}
    // Called by the job when it polls for input. Once every scripted byte has been handed out and
    // a job is registered, it asks that job to terminate, so a test whose script is used up ends
    // instead of waiting for a reply that will not come.
    bool RingHasData() override {
        std::lock_guard lock(Mutex);
        if (Position < Incoming.size()) return true;
        // Job is stored from the window thread after Create returns, so a poll before that finds
        // null and only returns false; a later poll stops the job.
        if (auto* job = Job.load()) job->Terminate();
        return false;
    }
    // Returns the next scripted byte and advances Position. It reads Incoming without a range
    // check, so it relies on the caller having asked RingHasData first.
    uint8_t RingGetByte() override {
        std::lock_guard lock(Mutex);
        return Incoming[Position++];
    }
    // Room is reported at all times, so the PC's writes are not held back and every byte it sends
    // lands in Sent.
    bool RingHasRoom() override { return true; }
    bool RingPutByte(uint8_t value) override {
        std::lock_guard lock(Mutex);
        Sent.push_back(value);
        return true;
    }
    // Returns a copy taken under the lock, so the test thread can read it while the job thread may
    // still be writing.
    Bytes SentBytes() const {
        std::lock_guard lock(Mutex);
        return Sent;
    }
    // True only when the job consumed exactly the whole script.
    bool AllRead() const {
        std::lock_guard lock(Mutex);
        return Position == Incoming.size();
    }
    // Atomic because the window thread stores it and the job thread reads it in RingHasData.
    std::atomic<engine::TTransThread*> Job{nullptr};

  private:
    // Mutable so the const readers can lock it. One lock guards the script, its position and the
    // sent bytes across the job thread and the test thread.
    mutable std::mutex Mutex;
    Bytes Incoming;
    std::size_t Position = 0;
    Bytes Sent;
};

// Given to the job as its sleep, so pauses between packets cost no real time.
void NoPause(int) {}

// What one scripted run leaves behind: the PC's bytes, whether the script was fully read, and the
// host's event lines.
struct Played {
    Bytes Sent;
    bool AllRead = false;
    engine::JobOutcome Outcome = engine::JobOutcome::Done;
    std::vector<std::string> Events;
};

// Builds a virtual-link job for the given model number over a ScriptCable, runs task in it and
// collects the results. Cable, host and env live on this stack frame, so the function must not
// return before the job has ended.
Played RunTask(uint8_t calcType, const std::shared_ptr<SilentTask>& task, Bytes incoming) {
    ScriptCable cable(std::move(incoming));
    testkit::TestHost host;
    engine::LinkEnvironment env;
    env.Virtual = &cable;
    env.Transfers = &transfers::DefaultTransfers();
    env.Sleep = &NoPause;
    engine::JobSettings settings;
    settings.UseVirtualLink = true;
    settings.Task = task;
    // The model number is handed to the job as an atomic, so it has to outlive the job as well.
    std::atomic<uint8_t> type{calcType};
    Played run;
    // The job is created on the host's window thread. The pointer it returns is stored in the
    // cable, so the cable can stop it when the script runs out.
    host.RunOnWindowThread([&] {
        cable.Job = engine::TTransThread::Create("", engine::OpTask, settings, env, host, type);
    });
    // EXPECT rather than ASSERT: a job that does not end within 120 seconds is reported, and the
    // bytes sent so far are still returned for comparison.
    EXPECT_TRUE(host.WaitForJobsEnded(1, std::chrono::seconds(120))) << "the job did not end";
    run.Sent = cable.SentBytes();
    run.AllRead = cable.AllRead();
    run.Events = host.Events();
    return run;
}

// Collects every host event that begins with "error:", one per line; rfind at position 0 only
// matches at the start. An empty result means the run reported no error.
std::string Errors(const Played& run) {
    std::string out;
    for (const auto& e : run.Events)
        if (e.rfind("error:", 0) == 0) out += e + "\n";
    return out;
}

// The PC's acknowledgement with machine ID 0x03 and length 0. It is sent once for each packet the
// calculator delivers in the TI-83 exchanges.
const Bytes Ack83 = {0x03, 0x56, 0x00, 0x00};

TEST(SilentPackets, Ti83ListingAsInTheExampleExchange) {
    auto task = std::make_shared<SilentTask>(SilentTask::Kind::List);
    // Free memory is read low byte first, 0x66 + 0x5B·256 = 23398, and its checksum 0x00C1 is 0x66
    // + 0x5B.
    const Played run = RunTask(3, task,
                               Cat({{0x83, 0x56, 0x0B, 0x00},
                                    {0x83, 0x15, 0x02, 0x00, 0x66, 0x5B, 0xC1, 0x00},
                                    {0x83, 0x06, 0x0B, 0x00, 0x09, 0x00, 0x00, 0x41},
                                    Zeros(7),
                                    {0x4A, 0x00},
                                    {0x83, 0x06, 0x0B, 0x00, 0x09, 0x00, 0x00, 0x42},
                                    Zeros(7),
                                    {0x4B, 0x00},
                                    {0x83, 0x92, 0x00, 0x00}}));
    // The listing request has length 11 and an all-zero payload apart from the byte 0x19, so its
    // checksum is 0x0019. Four acknowledgements follow, one each for the free memory, the two
    // lines and the end packet.
    EXPECT_EQ(run.Sent, Cat({{0x03, 0xA2, 0x0B, 0x00, 0x00, 0x00, 0x19},
                             Zeros(8),
                             {0x19, 0x00},
                             Ack83,
                             Ack83,
                             Ack83,
                             Ack83}));
    EXPECT_EQ(Errors(run), "");
    ASSERT_TRUE(task->Listed);
    EXPECT_EQ(task->Listing.FreeMemory, 23398u);
    ASSERT_EQ(task->Listing.Variables.size(), 2u);
    EXPECT_EQ(task->Listing.Variables[0].Name, "A");
    EXPECT_EQ(task->Listing.Variables[1].Name, "B");
    // Size comes from the line's first two bytes, 0x09 0x00, low byte first. Line B's checksum
    // 0x004B is the plain sum 0x09 + 0x42.
    EXPECT_EQ(task->Listing.Variables[1].Size, 9u);
    EXPECT_EQ(files::TypeWord(3, task->Listing.Variables[1].TypeId), "Real");
}

TEST(SilentPackets, Ti83PlusLineCarriesTheArchiveFlag) {
    auto task = std::make_shared<SilentTask>(SilentTask::Kind::List);
    // A TI-83 Plus line has machine ID 0x73 and length 13, two more than a TI-83 line. Its last
    // byte 0x80 is what the test expects to set Archived, and the checksum 0xCB = 0x09 + 0x42 +
    // 0x80 includes it.
    const Played run = RunTask(3, task,
                               Cat({{0x83, 0x56, 0x00, 0x00},
                                    {0x83, 0x15, 0x02, 0x00, 0x00, 0x10, 0x10, 0x00},
                                    {0x73, 0x06, 0x0D, 0x00, 0x09, 0x00, 0x00, 0x42},
                                    Zeros(8),
                                    {0x80, 0xCB, 0x00},
                                    {0x83, 0x92, 0x00, 0x00}}));
    EXPECT_EQ(Errors(run), "");
    ASSERT_EQ(task->Listing.Variables.size(), 1u);
    EXPECT_TRUE(task->Listing.Variables[0].Archived);
}

TEST(SilentPackets, Ti86ListingRequestFreeMemoryAndPaddedLine) {
    auto task = std::make_shared<SilentTask>(SilentTask::Kind::List);
    // Free memory here is three bytes: 0x65 + 0x15·256 + 0x01·65536 = 71013, with checksum 0x7B =
    // 0x01 + 0x65 + 0x15. The line of length 12 holds size 2, type 0x04, name length 5, "yStat",
    // then three spaces that the name leaves out.
    const Played run = RunTask(6, task,
                               Cat({{0x86, 0x56, 0x05, 0x00},
                                    {0x86, 0x15, 0x03, 0x00, 0x01, 0x65, 0x15, 0x7B, 0x00},
                                    {0x86, 0x06, 0x0C, 0x00, 0x02, 0x00, 0x04, 0x05, 0x79, 0x53,
                                     0x74, 0x61, 0x74, 0x20, 0x20, 0x20, 0x80, 0x02},
                                    {0x86, 0x92, 0x00, 0x00}}));
    const Bytes ack = {0x06, 0x56, 0x00, 0x00};
    // The TI-86 request has length 5 and checksum 0x0015. Three acknowledgements answer the free
    // memory, the one line and the end packet.
    EXPECT_EQ(
        run.Sent,
        Cat({{0x06, 0xA2, 0x05, 0x00, 0x00, 0x00, 0x15, 0x00, 0x00, 0x15, 0x00}, ack, ack, ack}));
    EXPECT_EQ(Errors(run), "");
    EXPECT_EQ(task->Listing.FreeMemory, 71013u);
    ASSERT_EQ(task->Listing.Variables.size(), 1u);
    EXPECT_EQ(task->Listing.Variables[0].Name, "yStat");
    EXPECT_EQ(files::TypeWord(6, task->Listing.Variables[0].TypeId), "List");
}

TEST(SilentPackets, Ti86RequestToSendAsInTheExampleExchange) {
    const Bytes data = {0x00, 0x00, 0xFC, 0x62, 0x83, 0x18, 0x53, 0x07, 0x18, 0x00};
    const Bytes header = {0x0A, 0x00, 0x00, 0x01, 0x41};
    std::optional<transfers::LinkError> failure;
    // The calculator's side: acknowledgement of the header, clear-to-send, acknowledgement of the
    // data, acknowledgement of the end packet.
    ScriptCable cable(Cat({{0x86, 0x56, 0x0C, 0x00},
                           {0x86, 0x09, 0x0C, 0x00},
                           {0x86, 0x56, 0x0A, 0x00},
                           {0x86, 0x56, 0x00, 0x00}}));
    testkit::TestHost host;
    engine::LinkEnvironment env;
    env.Virtual = &cable;
    env.Sleep = &NoPause;
    engine::JobSettings settings;
    settings.UseVirtualLink = true;
    // Runs SendVariableSilently inside the job and keeps its result, so the test can check it
    // after the job has ended.
    struct Body : engine::JobTask {
        Bytes Header, Data;
        bool Done = false;
        void Run(engine::TTransThread& job) override {
            Done = transfers::SendVariableSilently(job, Header, {Data});
        }
    };
    auto body = std::make_shared<Body>();
    body->Header = header;
    body->Data = data;
    settings.Task = body;
    std::atomic<uint8_t> type{6};
    host.RunOnWindowThread([&] {
        cable.Job = engine::TTransThread::Create("", engine::OpTask, settings, env, host, type);
    });
    ASSERT_TRUE(host.WaitForJobsEnded(1, std::chrono::seconds(120)));
    EXPECT_TRUE(body->Done);
    // The data checksum is the sum of the ten data bytes, 0xFC + 0x62 + 0x83 + 0x18 + 0x53 + 0x07
    // + 0x18 = 0x026B, sent low byte first.
    const uint16_t sum = 0x026B;
    // The 5-byte header goes out padded with seven spaces to 12 bytes, so the packet has length
    // 0x0C and checksum 0x0A + 0x01 + 0x41 + 7·0x20 = 0x012C. Then come the acknowledgement of
    // clear-to-send, the data packet and the end packet.
    EXPECT_EQ(cable.SentBytes(), Cat({{0x06, 0xC9, 0x0C, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x41},
                                      Bytes(7, 0x20),
                                      {0x2C, 0x01},
                                      {0x06, 0x56, 0x00, 0x00},
                                      {0x06, 0x15, 0x0A, 0x00},
                                      data,
                                      {static_cast<uint8_t>(sum), static_cast<uint8_t>(sum >> 8)},
                                      {0x06, 0x92, 0x00, 0x00}}));
}

TEST(SilentPackets, Ti83RequestToSendRefusedForMemory) {
    // After acknowledging the header, the calculator answers with command 0x36 carrying the single
    // byte 0x03 and checksum 0x0003. This test expects that answer to be reported as a memory
    // refusal.
    ScriptCable cable(Cat({{0x83, 0x56, 0x0B, 0x00}, {0x83, 0x36, 0x01, 0x00, 0x03, 0x03, 0x00}}));
    testkit::TestHost host;
    engine::LinkEnvironment env;
    env.Virtual = &cable;
    env.Sleep = &NoPause;
    engine::JobSettings settings;
    settings.UseVirtualLink = true;
    struct Body : engine::JobTask {
        std::string Error;
        void Run(engine::TTransThread& job) override {
            // An 11-byte TI-83 header: size 9, type 0, name "B" padded with zeros.
            Bytes header = {0x09, 0x00, 0x00, 0x42};
            header.resize(11, 0);
            try {
                // The refusal comes back as a LinkError thrown out of SendVariableSilently;
                // catching it keeps its message for the check below.
                transfers::SendVariableSilently(job, header, {Bytes(9, 0)});
            } catch (const transfers::LinkError& e) {
                Error = e.what();
            }
        }
    };
    auto body = std::make_shared<Body>();
    settings.Task = body;
    std::atomic<uint8_t> type{3};
    host.RunOnWindowThread([&] {
        cable.Job = engine::TTransThread::Create("", engine::OpTask, settings, env, host, type);
    });
    ASSERT_TRUE(host.WaitForJobsEnded(1, std::chrono::seconds(120)));
    // Only the header packet and one acknowledgement of the refusal are sent; the data packet
    // never goes out.
    EXPECT_EQ(
        cable.SentBytes(),
        Cat({{0x03, 0xC9, 0x0B, 0x00, 0x09, 0x00, 0x00, 0x42}, Zeros(7), {0x4B, 0x00}, Ack83}));
    EXPECT_NE(body->Error.find("not enough memory"), std::string::npos) << body->Error;
}

// Folders (as a calculator sent them, junk after the NUL included), then the
// folder "main" as in the example exchange.
TEST(SilentPackets, Ti89ListingInTwoPhases) {
    auto task = std::make_shared<SilentTask>(SilentTask::Kind::List);
    const Bytes ack = {0x98, 0x56, 0x00, 0x00};
    // Each entry is 14 bytes, an 8-byte NUL-padded name and six more. The four entries give three
    // variables, the first kept being main/x. The byte after the type is 0x01 for y, expected
    // Locked, and 0x03 for z, expected Archived.
    const Bytes entries = Cat({{'m', 'a', 'i', 'n', 0, 0, 0, 0, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x03},
                               {'x', 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00},
                               {'y', 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00},
                               {'z', 0, 0, 0, 0, 0, 0, 0, 0x00, 0x03, 0x05, 0x00, 0x00, 0x00}});
    // Data lengths follow the entries: 0x12 = 4 + 14 for the one folder, 0x3C = 4 + 4·14 for the
    // second phase. Its checksum 0x0345 is the sum of all 56 entry bytes.
    const Played run =
        RunTask(8, task,
                Cat({ack,
                     {0x98, 0x06, 0x0B, 0x00, 0x0E, 0x00, 0x00, 0x0E, 0x1A, 0x04, 0x6D, 0x61, 0x69,
                      0x6E, 0x03, 0xE2, 0x01},
                     ack,
                     {0x98, 0x15, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6D, 0x61, 0x69, 0x6E,
                      0x00, 0x68, 0x6F, 0x6D, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x03},
                     {0x98, 0x92, 0x00, 0x00},
                     ack,
                     {0x98, 0x06, 0x0B, 0x00, 0x38, 0x00, 0x00, 0x0E, 0x1A, 0x04, 0x6D, 0x61, 0x69,
                      0x6E, 0x03, 0x0C, 0x02},
                     ack,
                     {0x98, 0x15, 0x3C, 0x00, 0x00, 0x00, 0x00, 0x00},
                     entries,
                     {0x45, 0x03},
                     {0x98, 0x92, 0x00, 0x00}}));
    // Each phase sends the request, then acknowledges the header, gives clear-to-send, and
    // acknowledges the data and the end packet.
    const Bytes pcAck = {0x08, 0x56, 0x00, 0x00}, cts = {0x08, 0x09, 0x00, 0x00};
    // The folder request's checksum is 0x1F + 0x1A = 0x39. The request for "main" adds 0x04 and
    // the four letters: 0x1B + 0x1A + 0x04 + 421 = 0x01DE.
    EXPECT_EQ(run.Sent,
              Cat({{0x08, 0xA2, 0x06, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x1A, 0x00, 0x39, 0x00},
                   pcAck,
                   cts,
                   pcAck,
                   pcAck,
                   {0x08, 0xA2, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x1B, 0x1A, 0x04, 0x6D, 0x61, 0x69,
                    0x6E, 0xDE, 0x01},
                   pcAck,
                   cts,
                   pcAck,
                   pcAck}));
    EXPECT_EQ(Errors(run), "");
    ASSERT_EQ(task->Listing.Variables.size(), 3u);
    // No free-memory figure is kept for this model.
    EXPECT_FALSE(task->Listing.FreeMemory);
    const auto& v = task->Listing.Variables;
    EXPECT_EQ(transfers::DisplayName(8, v[0]), "main/x");
    EXPECT_EQ(v[0].Size, 5u);
    EXPECT_FALSE(v[0].Locked || v[0].Archived);
    EXPECT_TRUE(v[1].Locked);
    EXPECT_TRUE(v[2].Archived);
}

TEST(SilentPackets, Ti89RequestByNameAsInTheExampleExchange) {
    // The name asked for is the folder, a backslash and the name, "main\y", after its length byte
    // 6.
    const auto wanted = transfers::CalcVariable{"main", "y", 0x00, 0, false, false};
    EXPECT_EQ(transfers::VariableRequest(8, wanted),
              (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x6D, 0x61, 0x69, 0x6E, 0x5C, 0x79}));
    struct Body : engine::JobTask {
        transfers::FetchedVariable Got;
        bool Done = false;
        void Run(engine::TTransThread& job) override {
            // RequestVariable runs inside the job; Got receives the full name and the data packet.
            Done = transfers::RequestVariable(
                job, transfers::CalcVariable{"main", "y", 0, 0, false, false}, Got);
        }
    };
    auto body = std::make_shared<Body>();
    ScriptCable cable(Cat(
        {{0x98, 0x56, 0x00, 0x00},
         {0x98, 0x06, 0x08, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x79, 0x00, 0x7F, 0x00},
         {0x98, 0x56, 0x00, 0x00},
         {0x98, 0x15, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x0D, 0x01, 0x1F, 0x30, 0x00},
         {0x98, 0x92, 0x00, 0x00}}));
    testkit::TestHost host;
    engine::LinkEnvironment env;
    env.Virtual = &cable;
    env.Sleep = &NoPause;
    engine::JobSettings settings;
    settings.UseVirtualLink = true;
    settings.Task = body;
    std::atomic<uint8_t> type{8};
    host.RunOnWindowThread([&] {
        cable.Job = engine::TTransThread::Create("", engine::OpTask, settings, env, host, type);
    });
    ASSERT_TRUE(host.WaitForJobsEnded(1, std::chrono::seconds(120)));
    const Bytes pcAck = {0x08, 0x56, 0x00, 0x00};
    // Request length 0x0C is 6 fixed bytes plus 6 name bytes. Its checksum 0x0280 = 0x06 + the six
    // name bytes.
    EXPECT_EQ(cable.SentBytes(), Cat({{0x08, 0xA2, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06,
                                       0x6D, 0x61, 0x69, 0x6E, 0x5C, 0x79, 0x80, 0x02},
                                      pcAck,
                                      {0x08, 0x09, 0x00, 0x00},
                                      pcAck,
                                      pcAck}));
    ASSERT_TRUE(body->Done);
    EXPECT_EQ(body->Got.FullName, "main\\y");
    // PacketData is the 9-byte payload of the calculator's data packet, whose checksum 0x0030 =
    // 0x03 + 0x0D + 0x01 + 0x1F.
    EXPECT_EQ(body->Got.PacketData, (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x0D, 0x01, 0x1F}));
}

// A request answered with SKIP (EXIT) or EOT: the variable is not there,
// the answer is acknowledged and nothing is written.
TEST(SilentPackets, ARequestAnsweredWithSkipOrEotWritesNothing) {
    const Bytes ack = {0x82, 0x56, 0x00, 0x00};
    const Bytes answers[] = {{0x82, 0x36, 0x01, 0x00, 0x01, 0x01, 0x00}, {0x82, 0x92, 0x00, 0x00}};
    for (const Bytes& answer : answers) {
        auto task = std::make_shared<SilentTask>(SilentTask::Kind::Get);
        task->Names = {"PRGM"};
        // A folder that does not exist, so any attempt to write a file would fail rather than
        // leave one behind.
        task->Directory = "/nonexistent-folder";
        const Played run = RunTask(2, task, Cat({ack, answer}));
        EXPECT_EQ(task->Error, "The calculator has no variable PRGM.");
        EXPECT_TRUE(task->Written.empty());
        // The TI-82 request: length 11, size 0, type 0x05, and the name padded with zeros to 8
        // bytes.
        const Bytes request =
            Cat({{0x02, 0xA2, 0x0B, 0x00, 0x00, 0x00, 0x05, 'P', 'R', 'G', 'M'}, Zeros(4)});
        // Room for the request, its 2-byte checksum and one final 4-byte acknowledgement. Only the
        // start and the end are compared, so bytes in between are not checked.
        ASSERT_GE(run.Sent.size(), request.size() + 2 + 4);
        EXPECT_EQ(
            Bytes(run.Sent.begin(), run.Sent.begin() + static_cast<std::ptrdiff_t>(request.size())),
            request);
        EXPECT_EQ(Bytes(run.Sent.end() - 4, run.Sent.end()), (Bytes{0x02, 0x56, 0x00, 0x00}));
    }
}

TEST(SilentPackets, RequestHeadersPerModel) {
    // The folder name follows its length byte 4; the TI-92 request without a folder is six fixed
    // bytes.
    EXPECT_EQ(transfers::ListingRequest(8, "main"),
              (Bytes{0x00, 0x00, 0x00, 0x1B, 0x1A, 0x04, 'm', 'a', 'i', 'n'}));
    EXPECT_EQ(transfers::ListingRequest(9), (Bytes{0x00, 0x00, 0x00, 0x00, 0x19, 0x00}));
    // A TI-86 name is asked for in the space-padded form, with the type "unknown".
    const auto v86 = transfers::ResolveName(6, "PRGM", nullptr);
    ASSERT_TRUE(v86);
    EXPECT_EQ(transfers::VariableRequest(6, *v86),
              (Bytes{0x00, 0x00, 0x1E, 0x04, 'P', 'R', 'G', 'M', ' ', ' ', ' ', ' '}));
    // A TI-82 name typed by a user: θ is its byte 5B; a single letter is a real.
    const auto theta = transfers::ResolveName(2, "\xCE\xB8", nullptr);
    ASSERT_TRUE(theta);
    EXPECT_EQ(transfers::VariableRequest(2, *theta),
              (Bytes{0x00, 0x00, 0x00, 0x5B, 0, 0, 0, 0, 0, 0, 0}));
    // An empty name and a 300-character name both give no variable.
    EXPECT_FALSE(transfers::ResolveName(2, "", nullptr));
    EXPECT_FALSE(transfers::ResolveName(2, std::string(300, 'A'), nullptr));
}

// Answers a calculator must never be trusted with: each ends in a clear error,
// and a listing holds nothing of the damaged packet.
TEST(SilentPackets, BadAnswersGiveClearErrors) {
    // Label, model number, calculator script, and a piece of text the error must contain.
    struct Case {
        const char* What;
        uint8_t CalcType;
        Bytes Incoming;
        const char* Expected;
    };
    const Bytes ack83 = {0x83, 0x56, 0x00, 0x00},
                free83 = {0x83, 0x15, 0x02, 0x00, 0x00, 0x10, 0x10, 0x00};
    // Every checksum here is valid except in "wrong checksum", where 0x0011 follows a payload
    // summing to 0x10. In "86 name past the packet" the name length 9 points beyond the two name
    // bytes left; in "89 entry cut" only two bytes of a 14-byte entry arrive.
    const Case cases[] = {
        {"skip to the listing", 3, Cat({ack83, {0x83, 0x36, 0x01, 0x00, 0x01, 0x01, 0x00}}),
         "refused"},
        {"eot before the free memory", 3, Cat({ack83, {0x83, 0x92, 0x00, 0x00}}),
         "ended the exchange"},
        {"wrong checksum", 3, Cat({ack83, {0x83, 0x15, 0x02, 0x00, 0x00, 0x10, 0x11, 0x00}}),
         "checksum"},
        {"line too short", 3,
         Cat({ack83, free83, {0x83, 0x06, 0x02, 0x00, 0x01, 0x00, 0x01, 0x00}}), "too short"},
        {"86 name past the packet", 6,
         Cat({{0x86, 0x56, 0x00, 0x00},
              {0x86, 0x15, 0x03, 0x00, 0, 0, 1, 1, 0},
              {0x86, 0x06, 0x06, 0x00, 0x02, 0x00, 0x04, 0x09, 0x41, 0x42, 0x92, 0x00}}),
         "runs past"},
        {"89 entry cut", 8,
         Cat({{0x98, 0x56, 0x00, 0x00},
              {0x98, 0x06, 0x01, 0x00, 0x00, 0x00, 0x00},
              {0x98, 0x56, 0x00, 0x00},
              {0x98, 0x15, 0x06, 0x00, 0, 0, 0, 0, 'a', 'b', 0xC3, 0x00}}),
         "runs past"},
        {"unexpected command", 3, Cat({ack83, {0x83, 0x6D, 0x00, 0x00}}), "unexpected"},
        // Another family's calculator acknowledges and then never answers.
        {"a TI-89 answers a TI-86 listing", 6, {0x98, 0x56, 0x00, 0x00},
         "answered as a TI-89, not as the TI-86 chosen"},
        {"a TI-83 Plus answers a TI-92 listing", 9, {0x73, 0x56, 0x00, 0x00},
         "answered as a TI-83 Plus, not as the TI-92 chosen"},
    };
    // Each case must give matching error text, at least one error event and an empty listing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        auto task = std::make_shared<SilentTask>(SilentTask::Kind::List);
        const Played run = RunTask(c.CalcType, task, c.Incoming);
        EXPECT_NE(task->Error.find(c.Expected), std::string::npos) << task->Error;
        EXPECT_NE(Errors(run), "");
        EXPECT_TRUE(task->Listing.Variables.empty());
    }
}

// A listing that breaks off: the job waits for the rest until stopped, and
// keeps nothing.
TEST(SilentPackets, ListingThatBreaksOffKeepsNothing) {
    auto task = std::make_shared<SilentTask>(SilentTask::Kind::List);
    // The line packet stops after two data bytes. When the script runs out the cable stops the
    // job, and that stop leaves Error empty.
    RunTask(3, task,
            Cat({{0x83, 0x56, 0x00, 0x00},
                 {0x83, 0x15, 0x02, 0x00, 0x00, 0x10, 0x10, 0x00},
                 {0x83, 0x06, 0x0B, 0x00, 0x09, 0x00}}));
    EXPECT_FALSE(task->Listed);
    EXPECT_EQ(task->Error, "");
}

TEST(SilentPackets, ModelsWithoutListingSendNothing) {
    // Model numbers 2 and 5 with an empty script: the task refuses before any byte goes out.
    for (uint8_t calcType : {uint8_t{2}, uint8_t{5}}) {
        auto task = std::make_shared<SilentTask>(SilentTask::Kind::List);
        const Played run = RunTask(calcType, task, {});
        EXPECT_TRUE(run.Sent.empty());
        EXPECT_NE(task->Error.find("cannot list its memory: ask for a variable by name"),
                  std::string::npos);
    }
}

TEST(SilentPackets, TypeWords) {
    EXPECT_EQ(files::TypeWord(3, 0x05), "Program");
    EXPECT_EQ(files::TypeWord(3, 0x04), "String");
    EXPECT_EQ(files::TypeWord(6, 0x12), "Program");
    EXPECT_EQ(files::TypeWord(8, 0x21), "Assembly");
    // An ID with no word on model 8, and model number 0, both give "?".
    EXPECT_EQ(files::TypeWord(8, 0x77), "?");
    EXPECT_EQ(files::TypeWord(0, 0x00), "?");
}

} // namespace
} // namespace lodestrum
