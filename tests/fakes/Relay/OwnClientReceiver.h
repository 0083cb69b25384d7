#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/RegistrationDatabase.h"
#include "Relay/ClientRegister/RegistrationRequest.h"
#include "Relay/ClientRegister/RelayRegistrationList.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "tests/fakes/Relay/AmpleVolumeRoom.h"

// The relay's own client (ComputerID 42 unless another is given, registered at 127.0.0.1) as a UDP
// receiver on a port of the system's choice, set up in the state root that VYD_ROOT names before
// the relay starts: the settings and the registration that make a relay send it the register
// datagram once it listens. Nothing else tells a test that a relay listens without polling.
class OwnClientReceiver {
 public:
  explicit OwnClientReceiver(std::uint64_t computerID = 42) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_.IsEmpty() ||
        ::bind(socket_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind the receiver");
    }
    socklen_t length = sizeof address;
    ::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    const timeval patience{60, 0};
    ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    if (!WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                  "BatchDelay", "0") ||
        !WriteConfigurationString(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                  "UDPMessagePort", std::to_string(ntohs(address.sin_port))) ||
        !WriteConfigurationNumber(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                  "ComputerId", static_cast<std::int32_t>(computerID))) {
      throw std::runtime_error("cannot write the own client's settings");
    }
    const FileLocation database = ClientRegisterSettings().RegistrationDatabaseLocation();
    PrepareRegistrationDatabase(database);
    RelayRegistrationList list(database, kMicrosecondsPerDay, AmpleVolumeRoom());
    RegistrationRequest own;
    own.computerID = computerID;
    list.Register(own, IPAddress(UText<UTF8>("127.0.0.1")));
  }

  // The UDP port it receives on (the relay's "UDPMessagePort").
  std::uint16_t Port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  // The next datagram (empty after a minute without one).
  std::string Receive() {
    char datagram[512];
    const ssize_t length = ::recv(socket_.Get(), datagram, sizeof datagram, 0);
    return length > 0 ? std::string(datagram, static_cast<std::size_t>(length)) : std::string();
  }
  // Sends "END" to the receiver: it arrives after every datagram a relay that has ended sent.
  void SendMarker() {
    sockaddr_in target{};
    socklen_t length = sizeof target;
    ::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&target), &length);
    const HandleHolder sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ::sendto(sender.Get(), "END", 3, 0, reinterpret_cast<const sockaddr*>(&target), length);
  }

  // "Register" (command 7) in the 21-byte datagram of a client notification.
  static bool IsRegisterDatagram(const std::string& datagram) {
    return datagram.size() == 21 && datagram.starts_with("VYD10") &&
           datagram.substr(9, 4) == std::string("\0\0\0\x07", 4);
  }

 private:
  HandleHolder socket_{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
};
