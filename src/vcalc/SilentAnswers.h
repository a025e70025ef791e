#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lodestrum::vcalc {

// A variable of the simulated calculator's memory as its listing and its
// answers to requests see it: the one view they take of the memory.
struct LinkItem {
    std::string Folder; // TI-89/92: its folder; empty on the other models
    std::string Name;   // name bytes
    uint8_t TypeId = 0;
    uint32_t Size = 0; // as a listing reports it
    bool Archived = false;
    bool Locked = false;
    std::size_t Index = 0; // where it is in the memory, for the request's answer
};

} // namespace lodestrum::vcalc
