/*
 * Sends client messages as UDP datagrams, from a one-shot call down to a single transmission.
 * SendClientMessage makes a temporary socket object and hands it to SendUDPMessageRepeated, which
 * draws one sequence number and calls SendUDPMessage for each repetition. That function builds the
 * datagram, opens the socket for the destination's address family and sends. Messages that cannot
 * or must not go out are dropped with a normal return, while socket failures raise UDPSocketError.
 */
#include "Relay/Notification/UDPMessageSocket.h"

#include <algorithm>

#include "Relay/Notification/ClientCommands.h"
#include "Relay/Notification/ClientDatagram.h"
#include "Relay/Notification/ClientMessage.h"
#include "Relay/Notification/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/UDPSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/UDPSocketOptions.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/RandomBytes.h"
#include "Shared/Portable/Vantreel/Platform/SocketAddress.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

namespace {

bool IsLimitedBroadcast(const IPAddress& address) {
  if (address.IsIPv6()) {
    return false;
  }
  const std::array<std::uint8_t, 16>& bytes = address.AddressBytes();
  return std::all_of(bytes.end() - 4, bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
}

}  // namespace

// The repetition count is capped before it is narrowed to eight bits, so that 256 becomes the
// maximum instead of wrapping to 0. The socket stays unopened here because the address family is
// known only once there is a destination.
UDPMessageSocket::UDPMessageSocket(std::uint32_t port, std::uint32_t repetitions)
    : port_(static_cast<std::uint16_t>(port)),
      repetitions_(static_cast<std::uint8_t>(std::min(repetitions, kMaxDatagramRepetitions))),
      socket_(UDPSocketOptions()
                  .UseIPv4()
                  .UseDatagrams()
                  .SetTimeout(0)
                  .SetDualStack(true)
                  .OpenAtConstruction(false)
                  .Create()) {}

UDPMessageSocket::~UDPMessageSocket() { socket_->Close(false); }

void SendUDPMessage(UDPMessageSocket& socket, const ClientMessage& message,
                    const IPAddress& destination, std::uint32_t sequenceNumber) {
  const bool wakeOnLAN = message.command == ClientCommand::kWakeOnLanForward;
  if (wakeOnLAN && (!message.subnet.has_value() || !message.payload.has_value())) {
    LogLine(kCriticalChannel, "WakeOnLanForward request without payload discarded.");
    return;
  }
  if (wakeOnLAN && IsLogEnabled(kPerformanceChannel)) {
    LogMessage(kPerformanceChannel)
        << "Sending out WoLF packet to " << IPAddress::Format(destination).Text();
  }
  ClientDatagramBuffer buffer;
  const ConstByteRange datagram = BuildClientDatagram(message, sequenceNumber, buffer);
  // An empty datagram means there is nothing to send; like a limited broadcast destination, it
  // ends the call without an error or a log line.
  if (datagram.IsEmpty() || IsLimitedBroadcast(destination)) {
    return;
  }
  const SocketAddress address(destination, socket.Port(), true);
  UDPSocket& udp = socket.Socket();
  if (!udp.EnsureOpen(address.Family())) {
    throw UDPSocketError();
  }
  const ssize_t sent = udp.SendTo(datagram.begin, datagram.Length(), 0, address);
  if (sent < 0) {
    if (IsLogEnabled(kCriticalChannel)) {
      LogMessage(kCriticalChannel)
          << "ERROR: unable to send packet (Error #" << udp.LastError() << ").\n";
    }
    throw UDPSocketError();
  }
  // A datagram counts as sent only when its whole length was accepted, so a short count is raised
  // like a failed send.
  if (static_cast<std::size_t>(sent) != datagram.Length()) {
    if (IsLogEnabled(kCriticalChannel)) {
      LogMessage(kCriticalChannel)
          << "Error: " << sent << " bytes of message sent, " << datagram.Length() << " expected.\n";
    }
    throw UDPSocketError();
  }
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "Sent UDP ping to " << IPAddress::Format(destination).Text()
                              << " command id=" << message.command << ", seq#=" << sequenceNumber;
  }
}

void SendUDPMessageRepeated(UDPMessageSocket& socket, const ClientMessage& message,
                            const IPAddress& destination) {
  // Drawn once, outside the loop, so that all repetitions carry the same number and can be
  // recognized as copies of one message. An exception from one send abandons the remaining
  // repetitions.
  const std::uint32_t sequenceNumber = RandomUInt32();
  for (std::uint8_t sent = 0; sent < socket.Repetitions(); ++sent) {
    SendUDPMessage(socket, message, destination, sequenceNumber);
  }
}

void SendClientMessage(const ClientMessage& message, const IPAddress& destination,
                       std::uint32_t port, std::uint32_t repetitions) {
  UDPMessageSocket socket(port, repetitions);
  SendUDPMessageRepeated(socket, message, destination);
}
