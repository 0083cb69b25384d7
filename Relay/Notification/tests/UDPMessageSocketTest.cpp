/*
 * Sends client messages over loopback UDP with SendClientMessage, reads back what arrived and
 * compares the bytes and the recorded log lines. The expected bytes show the layout of a download
 * message: "VYD10", a four-byte sequence number, the four-byte command id, the message's own
 * number and "DONE". The cases cover the limit on repetitions, the skipped broadcast address, a
 * send the system refuses, and the payloads that a Wake-on-LAN forward may carry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Relay/Notification/ClientCommands.h"
#include "Relay/Notification/Errors.h"
#include "Relay/Notification/UDPMessageSocket.h"
#include "Relay/Notification/tests/NotificationTestSupport.h"
#include "Shared/Portable/Vantreel/Data/Base64Filters.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "tests/fakes/SocketTestSupport.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/Relay/LoopbackReceivers.h"

namespace {

using namespace std::string_literals;

// The number is big-endian in bytes 5 to 8, right after "VYD10": 00 00 01 02 gives 258. The
// datagram must hold at least nine bytes.
std::uint32_t SequenceNumber(const std::string& datagram) {
  std::uint32_t number = 0;
  for (int i = 5; i < 9; ++i) {
    // Where char is signed, a byte of 0x80 or more would sign-extend without the cast and
    // overwrite the higher bits already collected.
    number = number << 8 | static_cast<std::uint8_t>(datagram[i]);
  }
  return number;
}

// Without an argument the payload field stays unset, which is not the same as an empty payload;
// the discard case at the end of the last test depends on it.
ClientMessage WakeOnLAN(std::optional<std::string> payload) {
  ClientMessage message = Message(ClientCommand::kWakeOnLanForward);
  message.subnet.emplace(UText<UTF8>("10.1.0.0/16"));
  if (payload.has_value()) {
    message.payload.emplace(UText<UTF8>(*payload));
  }
  return message;
}

// The socket system started, as the relay's start leaves it.
class UDPMessageSocketTest : public ::testing::Test {
 protected:
  const StartedSocketSystem started;
};

TEST_F(UDPMessageSocketTest, SendsEachMessageTheConfiguredTimesWithOneSequenceNumber) {
  LoopbackReceivers receiver({"127.0.0.2"});
  const IPAddress destination("127.0.0.2");
  // Repetitions are cut to 255, so 300 delivers 255 datagrams, and 0 delivers none.
  const struct {
    std::uint32_t repetitions;
    std::size_t delivered;
  } cases[] = {{3, 3}, {1, 1}, {300, 255}, {255, 255}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repetitions);
    SendClientMessage(Message(ClientCommand::kDownloadAvailable, 258), destination, receiver.Port(),
                      c.repetitions);
    const std::vector<LoopbackReceivers::Datagram> datagrams = receiver.ReadUntilMarker(0);
    ASSERT_EQ(datagrams.size(), c.delivered);
    for (const LoopbackReceivers::Datagram& datagram : datagrams) {
      EXPECT_EQ(datagram.bytes.substr(0, 5), "VYD10");
      // Command id 8, then 258 as 0x0102. The s suffix keeps the embedded zero bytes; a plain
      // literal would end at the first of them.
      EXPECT_EQ(datagram.bytes.substr(9), "\0\0\0\x08\0\0\x01\x02"s + "DONE");
      EXPECT_EQ(datagram.bytes.substr(5, 4), datagrams[0].bytes.substr(5, 4));
    }
  }
}

TEST_F(UDPMessageSocketTest, LogsWhatItSendsAndNeverSendsToTheLimitedBroadcastAddress) {
  LoopbackReceivers receiver({"127.0.0.1"});
  LogManagerRecording log{kDebugChannel, kCriticalChannel};
  // The call returns without an exception and without a log line, so a skipped address does not
  // look like a failure to the caller.
  SendClientMessage(Message(ClientCommand::kRegister), IPAddress("255.255.255.255"),
                    receiver.Port(), 1);
  EXPECT_EQ(log.Messages(), std::vector<std::string>());

  SendClientMessage(Message(ClientCommand::kDownloadAvailable, 1), IPAddress("127.0.0.1"),
                    receiver.Port(), 1);
  const std::vector<LoopbackReceivers::Datagram> datagrams = receiver.ReadUntilMarker(0);
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"Sent UDP ping to 127.0.0.1 command id=8, seq#=" +
                                      std::to_string(SequenceNumber(datagrams[0].bytes))}));
}

TEST_F(UDPMessageSocketTest, AFailedSendIsLoggedAndEndsTheRepetitions) {
  LogManagerRecording log{kDebugChannel, kCriticalChannel};
  try {
    // A broadcast address of the loopback network: refused without SO_BROADCAST.
    SendClientMessage(Message(ClientCommand::kRegister), IPAddress("127.255.255.255"), 52311, 3);
    FAIL() << "the send did not fail";
  } catch (const UDPSocketError& error) {
    EXPECT_STREQ(error.what(), "Error: socket operation failed.");
  }
  // One line for three requested repetitions: the first failure throws, and the other two are not
  // tried. Error 13 is EACCES on Linux.
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"ERROR: unable to send packet (Error #13).\n"}));
}

TEST_F(UDPMessageSocketTest, SendsOnlyWakeOnLANForwardsItCanSendWhole) {
  LoopbackReceivers receiver({"127.0.0.2"});
  const IPAddress destination("127.0.0.2");
  LogManagerRecording log{kDebugChannel, kCriticalChannel};
  // 120 bytes are twenty groups of six. Their Base64 text has 160 characters, more than the whole
  // 146-byte datagram expected below, so the payload travels decoded.
  const std::string twenty = Base64Encode(std::string(120, '\x02'));
  SendClientMessage(WakeOnLAN(twenty), destination, receiver.Port(), 1);
  std::vector<LoopbackReceivers::Datagram> datagrams = receiver.ReadUntilMarker(0);
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_EQ(datagrams[0].bytes.size(), 146u);
  ASSERT_EQ(log.Messages().size(), 1u);

  // Refused in turn: a trailing newline after valid text, 126 bytes (twenty-one groups of six),
  // and 7 bytes, which are no whole number of groups. A refusal is silent, so the log stays at one
  // line.
  for (const std::string& refused :
       {twenty + "\n", Base64Encode(std::string(126, '\x02')), Base64Encode("1234567")}) {
    SendClientMessage(WakeOnLAN(refused), destination, receiver.Port(), 1);
  }
  EXPECT_EQ(receiver.ReadUntilMarker(0).size(), 0u);
  EXPECT_EQ(log.Messages().size(), 1u);

  SendClientMessage(WakeOnLAN(std::nullopt), destination, receiver.Port(), 2);
  EXPECT_EQ(receiver.ReadUntilMarker(0).size(), 0u);
  // The first line belongs to the valid send above and is left out. Two repetitions give two
  // discard lines, so the missing payload is noticed in each of them.
  const std::vector<std::string> lines = log.Messages();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"WakeOnLanForward request without payload discarded.",
                                      "WakeOnLanForward request without payload discarded."}));
}

}  // namespace
