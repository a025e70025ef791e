/*
 * Builds the link protocol's packets and judges the calculator's answers. It covers four-byte
 * short packets, data packets written through PacketWriter with a running sum, the replies to a
 * VAR packet, and the mapping from a machine ID to the job's CalcType. Every packet sent carries
 * the job's current CalcType as its machine ID, so ApplyMachineId changes what later sends
 * announce.
 */
#include "protocol/Packets.h"

namespace lodestrum::protocol {

uint16_t Checksum(std::span<const uint8_t> data) {
    uint32_t sum = 0;
    for (uint8_t b : data) sum += b;
    // The cast keeps only the low 16 bits: 300 bytes of 0xFF sum to 76500, which becomes 0x2AD4.
    return static_cast<uint16_t>(sum);
}

void SendShort(engine::TTransThread& job, uint8_t command) {
    job.SendByte(job.CalcType.load());
    job.SendByte(command);
    job.SendByte(0x00);
    job.SendByte(0x00);
}

void SendAck(engine::TTransThread& job) {
    SendShort(job, CmdAck);
    job.Pause(20);
}

void SendEot(engine::TTransThread& job) {
    SendShort(job, CmdEot);
    job.Pause(20);
    job.ReceiveBlock(job.PacketBuffer.data(), 4);
}

PacketWriter::PacketWriter(engine::TTransThread& job, uint8_t command, uint16_t length)
    : PacketWriter(job, command, static_cast<uint8_t>(length & 0xFF),
                   static_cast<uint8_t>(length >> 8)) {}

PacketWriter::PacketWriter(engine::TTransThread& job, uint8_t command, uint8_t lengthLow,
                           uint8_t lengthHigh)
    : Job(job) {
    Job.SendByte(Job.CalcType.load());
    Job.SendByte(command);
    Job.SendByte(lengthLow);
    Job.SendByte(lengthHigh);
}

void PacketWriter::Byte(uint8_t value) {
    Sum += value;
    Job.SendByte(value);
}

void PacketWriter::Block(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) Sum += b;
    Job.SendBlock(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void PacketWriter::Finish() {
    // Sum is 32-bit, so only its low two bytes go out, which equals Checksum over the same bytes.
    const uint8_t sum[2] = {static_cast<uint8_t>(Sum & 0xFF), static_cast<uint8_t>((Sum >> 8) & 0xFF)};
    Job.SendBlock(sum, 2);
}

VarVerdict ReadVarReplies(engine::TTransThread& job, ReplyTable table) {
    auto& reply = job.PacketBuffer;
    // Both four-byte heads land in the same buffer, so the second overwrites the first and
    // reply[1] is the second reply's command.
    job.ReceiveBlock(reply.data(), 4);
    job.ReceiveBlock(reply.data(), 4);
    const uint8_t command = reply[1];
    if (command == CmdSkip) {
        // A SKIP carries three more bytes, and the first of them is the refusal code.
        job.ReceiveBlock(reply.data(), 3);
        const int code = reply[0];
        if (table == ReplyTable::Variable) {
            // A calculator that cannot take a variable (an archived one, say) refuses with
            // codes beyond 1 and 2; sending the data then would report a change that never
            // happened, so every such code ends the send as 2 does.
            return {code == 1 ? VarReply::RefusedQuiet : VarReply::RefusedAck, code};
        }
        // For FLASH blocks only code 2 refuses; any other SKIP code goes on as if accepted.
        if (code == 2) return {VarReply::RefusedAck, code};
        return {VarReply::Proceed, code};
    }
    // For variables, any answer that is not a SKIP proceeds, CTS or not.
    if (command != CmdCts && table == ReplyTable::FlashBlock) return {VarReply::Abort, -1};
    return {VarReply::Proceed, -1};
}

uint8_t CalcTypeFromMachineId(uint8_t id, uint8_t current, bool shortForm) {
    // Example: 0x89 gives 9 and 0x98 gives 8. The value 0x80 falls to the short-form test: the
    // short form returns it as it stands, while the full form keeps `current`.
    if (id >= 0x81 && id <= 0x8F) return static_cast<uint8_t>(id - 0x80);
    if (id >= 0x90) return static_cast<uint8_t>(id - 0x90);
    if (shortForm || id < 0x10) return id;
    return current;
}

void ApplyMachineId(engine::TTransThread& job, uint8_t id, bool shortForm) {
    job.CalcType.store(CalcTypeFromMachineId(id, job.CalcType.load(), shortForm));
}

} // namespace lodestrum::protocol
