// A send stopped halfway through a data packet on the sim cable: the job's
// line reset tells the simulated calculator to drop the half packet, so the
// next send, started at once, lands alone.
#include "files/Ti8xFile.h"
#include "support/SendRig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using namespace lodestrum;
using namespace std::chrono_literals;

// The first job sends a 3000-byte program so that the transfer lasts long enough to be stopped
// inside its data packet. The second job sends the example ABC.83P, and afterwards the
// calculator's folder must hold only that file.
TEST(SendAfterStop, TheNextSendLandsAloneAfterAStoppedOne) {
    testkit::SendRig s(vcalc::Model::TI83);
    // The data part's first two bytes hold its length less 2, low byte first. For 2998 that gives
    // 0xB6 and then 0x0B.
    std::vector<uint8_t> big(3000, 0x3F);
    big[0] = static_cast<uint8_t>((big.size() - 2) & 0xFF);
    big[1] = static_cast<uint8_t>((big.size() - 2) >> 8);
    // The VAR header holds the data length 3000 low byte first (0xB8, 0x0B), then type 0x05, then
    // the name BIG padded with zeros to eight bytes.
    const std::vector<uint8_t> header = {static_cast<uint8_t>(big.size() & 0xFF),
                                         static_cast<uint8_t>(big.size() >> 8),
                                         0x05,
                                         'B',
                                         'I',
                                         'G',
                                         0,
                                         0,
                                         0,
                                         0,
                                         0};
    const auto bigPath = s.Work.Write(
        "BIG.83P", files::BuildTi8xFile(3, files::Ti8xComment::Transferred, {{header, {big}}}));
    auto* job = s.Rig.Start(engine::OpSendSingle, bigPath.string());
    // This job was started through Rig.Start rather than s.Send, so the rig's job count is kept in
    // step by hand.
    ++s.Jobs;
    // This returns true once any progress value above zero has been reported, that is, once the
    // data packet has begun.
    const auto sending = [&] {
        for (int p : s.Rig.Host.ProgressValues())
            if (p > 0) return true;
        return false;
    };
    // The loop polls every millisecond for up to 60 seconds. A stop issued before progress shows
    // would not cut a data packet.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !sending() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(sending());
    s.Rig.Stop(job);
    ASSERT_TRUE(s.Rig.WaitEnded(1, 30s));
    // If the outcome is not Stopped, the whole 3000 bytes arrived before the stop and the test
    // proves nothing.
    ASSERT_EQ(s.Rig.Host.Outcomes().back(), engine::JobOutcome::Stopped)
        << "the first send ended before it was stopped";

    const auto abc = std::filesystem::path(LODESTRUM_EXAMPLES) / "ABC.83P";
    // ABC is sent at once, with no pause after the stop. A calculator still holding half of BIG
    // would take ABC's bytes as the rest of that packet.
    ASSERT_TRUE(s.Send(abc));
    EXPECT_EQ(s.Rig.Host.Outcomes().back(), engine::JobOutcome::Done);
    std::vector<std::string> held;
    for (const auto& item : std::filesystem::directory_iterator(s.Memory.Path()))
        held.push_back(item.path().filename().string());
    EXPECT_EQ(held, std::vector<std::string>{"ABC.83P"});
}
