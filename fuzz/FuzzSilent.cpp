// The calculator's answers to a listing and to requests by name are the
// fuzzer's: lengths, names, entry counts, type bytes and the order of packets.
#include "FuzzSupport.h"

#include "transfers/SilentLink.h"

using namespace lodestrum;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    static const uint8_t types[] = {2, 3, 5, 6, 8, 9, 3, 8};
    const uint8_t calcType = types[flags & 7];
    using Kind = transfers::SilentTask::Kind;
    auto task = std::make_shared<transfers::SilentTask>((flags & 0x08) ? Kind::Get : Kind::List);
    if (flags & 0x08) {
        if (flags & 0x10)
            task->All = true;
        else
            task->Names = {calcType >= 8 ? "main/x" : "A"};
        if (flags & 0x20) task->GroupFile = fuzz::WorkFolder() + "/group";
        task->Directory = fuzz::WorkFolder();
    }
    engine::JobSettings settings;
    settings.Task = task;
    settings.TI89SaveAs92Plus = flags & 0x40;
    fuzz::FuzzHost host;
    host.Answer = flags & 0x80;
    fuzz::RunJob(engine::OpTask, "", settings, calcType, {data + 1, size - 1}, host);
    // What a listing keeps is whole: every entry has a name a file can be named after.
    for (const auto& v : task->Listing.Variables)
        (void)transfers::DisplayName(calcType, v);
    fuzz::EmptyWorkFolder();
    return 0;
}
