/*
 * Pins the exact bytes of client datagrams for a given message and sequence number. Messages made
 * by the local helpers go through Build, and the tests compare the returned string whole or by
 * offset. Five tag characters come first, then four bytes of sequence number and four of command,
 * most significant byte first; the command's own fields start at offset 13 and DONE closes the
 * datagram if it still fits. A refused message comes back as an empty string.
 */
#include <gtest/gtest.h>

#include <string>

#include "Relay/Notification/ClientCommands.h"
#include "Relay/Notification/ClientDatagram.h"
#include "Relay/Notification/tests/NotificationTestSupport.h"
#include "Shared/Portable/Vantreel/Data/Base64Filters.h"

namespace {

using namespace std::string_literals;

std::string Build(const ClientMessage& message, std::uint32_t sequence = 7) {
  // The result is copied into a string while this local buffer still exists; building from a begin
  // and an end keeps zero bytes.
  ClientDatagramBuffer buffer;
  const ConstByteRange bytes = BuildClientDatagram(message, sequence, buffer);
  return std::string(bytes.begin, bytes.end);
}

ClientMessage WakeOnLAN(const char* subnet, const std::string& payload) {
  // Arguments 3 and 4 are set, yet the expected datagrams show neither: a wake-on-LAN forward
  // takes its fields from subnet and payload.
  ClientMessage message = Message(ClientCommand::kWakeOnLanForward, 3, 4);
  message.subnet.emplace(UText<UTF8>(subnet));
  message.payload.emplace(UText<UTF8>(payload));
  return message;
}

ClientMessage Push(const std::string& type, const std::string& payload) {
  // The arguments 9 and 9 match the length of no text used here, so lengths taken from them would
  // fail the comparison.
  ClientMessage message = Message(ClientCommand::kPushNotification, 9, 9);
  message.pushNotifyType.emplace(UText<UTF8>(type));
  message.pushNotifyPayload.emplace(UText<UTF8>(payload));
  return message;
}

// n MAC addresses 02:00:00:00:00:01, 02:00:00:00:00:02, ... as their bytes.
std::string MACBytes(int n) {
  std::string bytes;
  for (int i = 1; i <= n; ++i) {
    // The s suffix keeps the zero bytes, where a plain literal would end at the first; i has to
    // fit in one byte.
    bytes += "\x02\x00\x00\x00\x00"s + static_cast<char>(i);
  }
  return bytes;
}

struct DatagramCase {
  const char* name;
  ClientMessage message;
  std::string bytes;
};

TEST(ClientDatagramTest, WritesTheLayoutOfEachCommand) {
  // A literal is split before DONE when a hex escape precedes it, because D is a hex digit and
  // would be read into the escape. 258 is 0x0102, hence the bytes 00 00 01 02.
  const DatagramCase cases[] = {
      {"DownloadAvailable", Message(ClientCommand::kDownloadAvailable, 258),
       "VYD10\0\0\0\x07\0\0\0\x08\0\0\x01\x02"
       "DONE"s},
      {"GatherHashWithoutArgument2", Message(ClientCommand::kGatherHash, 5),
       "VYD11\0\0\0\x07\0\0\0\x09\0\0\0\x05\0\0\0\0DONE"s},
      {"ResendReportCarriesArgument1Only", Message(ClientCommand::kResendReport, 10, 20),
       "VYD10\0\0\0\x07\0\0\0\x0c\0\0\0\x0a"
       "DONE"s},
      {"QueryCarriesBoth", Message(ClientCommand::kQuery, 9, 2),
       "VYD11\0\0\0\x07\0\0\0\x17\0\0\0\x09\0\0\0\x02"
       "DONE"s},
      {"GatherHashMVCarriesBoth", Message(ClientCommand::kGatherHashMV, 0xDEADBEEF, 0x01020304),
       "VYD11\0\0\0\x07\0\0\0\x10\xde\xad\xbe\xef\x01\x02\x03\x04"
       "DONE"s},
      {"RegisterWithoutArgument", Message(ClientCommand::kRegister),
       "VYD10\0\0\0\x07\0\0\0\x07\0\0\0\0DONE"s},
      // The lengths come from the texts, whatever the arguments say.
      {"PushWithEmptyPayload", Push("abcde", ""),
       "VYD13\0\0\0\x07\0\0\0\x18\0\0\0\x05\0\0\0\0abcdeDONE"s},
      {"PushWithoutTexts", Message(ClientCommand::kPushNotification, 5, 6),
       "VYD13\0\0\0\x07\0\0\0\x18\0\0\0\0\0\0\0\0DONE"s},
  };
  for (const DatagramCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Build(c.message), c.bytes);
  }
  EXPECT_EQ(Build(Message(ClientCommand::kDownloadAvailable, 1), 0xA1B2C3D4).substr(5, 4),
            "\xa1\xb2\xc3\xd4");
}

TEST(ClientDatagramTest, CutsLongPushTextsAtTheBufferEnd) {
  // 13 bytes of header, 8 of lengths, 400 + 87 of text and 4 of trailer make exactly 512.
  const std::string exact = Build(Push(std::string(400, 't'), std::string(87, 'p')));
  ASSERT_EQ(exact.size(), 512u);
  EXPECT_EQ(exact.substr(508), "DONE");

  // Four more payload bytes fill the place of the trailer: 21 + 400 + 91 = 512, with the payload
  // starting at 421.
  const std::string over = Build(Push(std::string(400, 't'), std::string(91, 'p')));
  ASSERT_EQ(over.size(), 512u);
  EXPECT_EQ(over.substr(13, 8), "\0\0\x01\x90\0\0\0\x5b"s);  // 400 and 91, uncut
  EXPECT_EQ(over.substr(421), std::string(91, 'p'));

  // Between the two the trailer is cut part-way.
  EXPECT_EQ(Build(Push(std::string(489, 't'), "")).substr(508), "ttDO");
  // 5000 is 0x1388. The type text alone uses up the 512 - 21 = 491 bytes left, so the payload is
  // announced by its length but none of it is sent.
  const std::string huge = Build(Push(std::string(5000, 't'), std::string(5000, 'p')));
  EXPECT_EQ(huge, "VYD13\0\0\0\x07\0\0\0\x18\0\0\x13\x88\0\0\x13\x88"s + std::string(491, 't'));
}

TEST(ClientDatagramTest, WritesWakeOnLANForwards) {
  const std::string two = Build(WakeOnLAN("10.1.0.0/16", Base64Encode(MACBytes(2))));
  // The address list is padded with zeros to 120 bytes, here 12 + 108, so the size depends on the
  // address family alone: 13 + 4 + 1 + 4 + 120 + 4 = 146.
  EXPECT_EQ(two, "VYD12\0\0\0\x07\0\0\0\x14\x0a\x01\0\0\x10\0\0\0\x02"s + MACBytes(2) +
                     std::string(108, '\0') + "DONE");
  EXPECT_EQ(two.size(), 146u);

  const std::string ipv6 = Build(WakeOnLAN("fd00::/64", Base64Encode(MACBytes(1))));
  // An IPv6 address takes 16 bytes instead of 4, which moves the prefix length (0x40 is 64) and
  // what follows by 12.
  EXPECT_EQ(ipv6, "VYD12\0\0\0\x07\0\0\0\x14\xfd"s + std::string(15, '\0') + "\x40\0\0\0\x01"s +
                      MACBytes(1) + std::string(114, '\0') + "DONE");
  EXPECT_EQ(ipv6.size(), 158u);

  const std::string twenty = Build(WakeOnLAN("10.1.0.0/16", Base64Encode(MACBytes(20))));
  ASSERT_EQ(Base64Encode(MACBytes(20)).size(), 160u);
  EXPECT_EQ(twenty.substr(18, 4), "\0\0\0\x14"s);
  EXPECT_EQ(twenty.substr(22, 120), MACBytes(20));

  // Characters outside the alphabet are skipped while the list has room.
  EXPECT_EQ(Build(WakeOnLAN("10.1.0.0/16", " AgAAAAAB\r\n")).substr(18, 10),
            "\0\0\0\x01\x02\0\0\0\0\x01"s);
  // An empty list is a list of none.
  EXPECT_EQ(Build(WakeOnLAN("10.1.0.0/16", "")).substr(18, 4), "\0\0\0\0"s);
}

TEST(ClientDatagramTest, RefusesWakeOnLANForwardsThatCannotBeSentWhole) {
  const std::string twenty = Base64Encode(MACBytes(20));
  const struct {
    const char* name;
    ClientMessage message;
  } refused[] = {
      {"LineBreakAfterTwentyAddresses", WakeOnLAN("10.1.0.0/16", twenty + "\n")},
      {"PaddingAfterTwentyAddresses", WakeOnLAN("10.1.0.0/16", twenty + "=")},
      {"TwentyOneAddresses", WakeOnLAN("10.1.0.0/16", Base64Encode(MACBytes(21)))},
      {"SevenBytes", WakeOnLAN("10.1.0.0/16", Base64Encode(MACBytes(1) + "\x07"))},
      {"NoSubnet",
       [] {
         // Starts from a message that would be accepted and removes one field, so the refusal can
         // have no other cause.
         ClientMessage message = WakeOnLAN("10.1.0.0/16", "AgAAAAAB");
         message.subnet.reset();
         return message;
       }()},
      {"NoPayload",
       [] {
         // An empty payload is accepted as a list of none; an absent one is not.
         ClientMessage message = WakeOnLAN("10.1.0.0/16", "");
         message.payload.reset();
         return message;
       }()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Build(c.message), "");
  }
}

}  // namespace
