/*
 * Reads and writes whole packets over the job's link. ReceivePacket takes the four-byte head, then
 * the data and checksum only for commands that carry data. SendPacket builds a packet through
 * PacketWriter, which sums the bytes as it sends them.
 */
#include "protocol/PacketIo.h"

#include "protocol/Packets.h"

namespace lodestrum::protocol {

bool CarriesData(uint8_t command) {
    return command == CmdVar || command == CmdData || command == CmdSkip || command == CmdReq ||
           command == CmdRts;
}

bool ReceivePacket(engine::TTransThread& job, InPacket& packet) {
    uint8_t head[4];
    job.ReceiveBlock(head, 4);
    if (job.Terminated()) return false;
    packet.MachineId = head[0];
    packet.Command = head[1];
    // The length is little-endian: head bytes 0x34 then 0x12 give 0x1234.
    packet.Length = static_cast<uint16_t>(head[2] | (head[3] << 8));
    packet.Data.clear();
    packet.ChecksumOk = true;
    // Packets without data keep their length field, but nothing more is read, and ChecksumOk stays
    // true.
    if (!CarriesData(packet.Command)) return true;
    packet.Data.resize(packet.Length);
    job.ReceiveBlock(packet.Data.data(), packet.Length);
    uint8_t sum[2];
    job.ReceiveBlock(sum, 2);
    if (job.Terminated()) return false;
    packet.ChecksumOk = Checksum(packet.Data) == static_cast<uint16_t>(sum[0] | (sum[1] << 8));
    return true;
}

void SendPacket(engine::TTransThread& job, uint8_t command, std::span<const uint8_t> data) {
    PacketWriter writer(job, command, static_cast<uint16_t>(data.size()));
    writer.Block(data);
    writer.Finish();
}

} // namespace lodestrum::protocol
