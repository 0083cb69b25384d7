/*
 * Lays out one client message as bytes in the caller's fixed buffer. The builder picks the magic,
 * writes the common head, leaves the two special commands to their own body writers and closes
 * with the trailer. One output range runs through these steps: WriteBigEndian32 returns the
 * advanced range, which must be assigned back, while CopyRangeIntoOutput advances the range it is
 * given. The answer points into the caller's buffer and is good only while that buffer is kept
 * unchanged.
 */
#include "Relay/Notification/ClientDatagram.h"

#include <cstring>

#include "Relay/Notification/ClientCommands.h"
#include "Shared/Portable/Vantreel/Data/Base64Filters.h"
#include "Shared/Portable/Vantreel/Data/BinaryFields.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"

namespace {

constexpr std::size_t kMACBytes = 6;

UText<UTF8> TextOrEmpty(const std::optional<CopiedUString<UTF8>>& text) {
  return text.has_value() ? text->Text() : UText<UTF8>();
}

void WriteByte(MutableByteRange& output, std::uint8_t value) {
  // At most 29 bytes (5 + 4 + 4 + 16) precede the prefix length, so a 512-byte buffer does not
  // reach this throw.
  if (output.IsFull()) {
    throw DataTooSmall();
  }
  *output.position++ = static_cast<char>(value);
}

// Writes the body of a wake-on-LAN forward; false when the payload is refused.
bool WriteWakeOnLANBody(const ClientMessage& message, MutableByteRange& output) {
  const IPSubnet& subnet = *message.subnet;
  subnet.Address().Bytes(output);
  WriteByte(output, static_cast<std::uint8_t>(subnet.PrefixLength()));
  // Zero-filled because the whole array is copied out, however little was decoded: two addresses
  // fill 12 bytes and leave 108 zeros.
  std::array<char, kWakeOnLANMACBytes> macs{};
  MutableByteRange decoded(macs.data(), macs.data() + macs.size());
  ConstByteRange payload(message.payload->Text());
  Base64Decoder decoder;
  if (!payload.IsEmpty()) {
    decoder.Filter(payload, decoded);
  }
  const std::size_t length = static_cast<std::size_t>(decoded.position - macs.data());
  // Input still unread means the 120 bytes did not suffice or decoding stopped early. 14 decoded
  // bytes leave 14 % 6 = 2 and are refused; an empty payload passes with a count of 0.
  if (!payload.IsEmpty() || length % kMACBytes != 0) {
    return false;
  }
  output = WriteBigEndian32(output, static_cast<std::uint32_t>(length / kMACBytes));
  CopyRangeIntoOutput(output, ConstByteRange(macs.data(), macs.data() + macs.size()));
  return true;
}

void WritePushBody(const ClientMessage& message, MutableByteRange& output) {
  const UText<UTF8> type = TextOrEmpty(message.pushNotifyType);
  const UText<UTF8> payload = TextOrEmpty(message.pushNotifyPayload);
  // Head and lengths take 21 bytes, so texts of up to 487 bytes together leave the trailer whole.
  output = WriteBigEndian32(output, static_cast<std::uint32_t>(type.Length()));
  output = WriteBigEndian32(output, static_cast<std::uint32_t>(payload.Length()));
  CopyRangeIntoOutput(output, type);
  CopyRangeIntoOutput(output, payload);
}

}  // namespace

ConstByteRange BuildClientDatagram(const ClientMessage& message, std::uint32_t sequenceNumber,
                                   ClientDatagramBuffer& buffer) {
  const std::int32_t command = message.command;
  MutableByteRange output(buffer.data(), buffer.data() + buffer.size());
  const bool twoArguments = command == ClientCommand::kGatherHash ||
                            command == ClientCommand::kGatherHashMV ||
                            command == ClientCommand::kQuery;
  UText<UTF8> magic = twoArguments ? "VYD11" : "VYD10";
  if (command == ClientCommand::kWakeOnLanForward) {
    // WriteWakeOnLANBody dereferences both members without a test, so they have to be checked
    // before it runs.
    if (!message.subnet.has_value() || !message.payload.has_value()) {
      return ConstByteRange();
    }
    magic = "VYD12";
  } else if (command == ClientCommand::kPushNotification) {
    magic = "VYD13";
  }
  CopyRangeIntoOutput(output, magic);
  output = WriteBigEndian32(output, sequenceNumber);
  output = WriteBigEndian32(output, static_cast<std::uint32_t>(command));
  if (command == ClientCommand::kWakeOnLanForward) {
    if (!WriteWakeOnLANBody(message, output)) {
      return ConstByteRange();
    }
  } else if (command == ClientCommand::kPushNotification) {
    WritePushBody(message, output);
  } else {
    output = WriteBigEndian32(output, message.argument1.value_or(0));
    if (twoArguments) {
      output = WriteBigEndian32(output, message.argument2.value_or(0));
    }
  }
  CopyRangeIntoOutput(output, UText<UTF8>("DONE"));
  return ConstByteRange(buffer.data(), output.position);
}
