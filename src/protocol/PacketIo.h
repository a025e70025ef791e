#pragma once

#include "engine/TTransT.h"

#include <cstdint>
#include <span>
#include <vector>

namespace lodestrum::protocol {

// One packet as read whole from the calculator.
struct InPacket {
    uint8_t MachineId = 0;
    uint8_t Command = 0;
    uint16_t Length = 0; // the length field as carried, also on packets without data
    std::vector<uint8_t> Data;
    bool ChecksumOk = true;
};

// True for the commands whose packets carry data and a checksum. The others
// may carry any length field: nothing is read after their four bytes.
bool CarriesData(uint8_t command);

// Reads one packet; false once the job is stopped (the packet is then not whole).
bool ReceivePacket(engine::TTransThread& job, InPacket& packet);

// Writes one packet with data and its checksum.
void SendPacket(engine::TTransThread& job, uint8_t command, std::span<const uint8_t> data);

} // namespace lodestrum::protocol
