#pragma once
#include <cstdint>
#include <memory>

class IPAddress;
class UDPSocket;
struct ClientMessage;

// The sending of client notifications: one datagram (ClientDatagram.h) per message, sent to the
// client's address on the UDP message port a configured number of times with one sequence number,
// so that a client tells repetitions from new messages. Only the client notifier sends them.
//
// A UDPMessageSocket is one message's datagram socket: IPv4 family, datagram type, protocol 0, no
// time-out, dual stack wished, opened at the first send for the destination's family and closed
// when the holder goes. Ownership: owns its socket. Threads: one thread at a time.
class UDPMessageSocket {
 public:
  // The destination port (its low 16 bits) and how many times each message is sent (at most 255:
  // a larger count is cut there; 0 sends nothing).
  UDPMessageSocket(std::uint32_t port, std::uint32_t repetitions);
  // Closes the socket.
  ~UDPMessageSocket();
  UDPMessageSocket(const UDPMessageSocket&) = delete;
  UDPMessageSocket& operator=(const UDPMessageSocket&) = delete;

  std::uint16_t Port() const noexcept { return port_; }
  std::uint8_t Repetitions() const noexcept { return repetitions_; }
  UDPSocket& Socket() noexcept { return *socket_; }

 private:
  std::uint16_t port_;
  std::uint8_t repetitions_;
  std::unique_ptr<UDPSocket> socket_;
};

// Sends the message's datagram once with the sequence number. A wake-on-LAN forward without subnet
// or payload is logged on "critical" ("WakeOnLanForward request without payload discarded.") and
// not sent; one whose payload cannot be sent whole, and any datagram to 255.255.255.255, is dropped
// without a line. A wake-on-LAN forward logs "Sending out WoLF packet to {address}" on
// "performance"; a datagram sent logs "Sent UDP ping to {address} command id={command},
// seq#={sequence}" on "debug". Raises UDPSocketError when no socket opens for the destination's
// family, and, after logging on "critical" "ERROR: unable to send packet (Error #{errno}).\n" or
// "Error: {sent} bytes of message sent, {built} expected.\n", when the send fails or is short.
void SendUDPMessage(UDPMessageSocket& socket, const ClientMessage& message,
                    const IPAddress& destination, std::uint32_t sequenceNumber);
// Draws one sequence number from the cryptographic random source (RAND_bytesFailed before
// anything is sent) and sends the message that many times with it; the first failure ends it.
void SendUDPMessageRepeated(UDPMessageSocket& socket, const ClientMessage& message,
                            const IPAddress& destination);
// A socket for this one message, the repeated send, the socket closed: the client notifier's
// sender.
void SendClientMessage(const ClientMessage& message, const IPAddress& destination,
                       std::uint32_t port, std::uint32_t repetitions);
