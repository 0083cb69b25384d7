/*
 * Checks how client messages are made, named and ordered. The makers turn versions, site URLs and
 * digests into 32-bit keys, and ExpectMessage compares the result with literal figures, so a
 * change of the checksum or of the bytes it covers shows up here. The later tests cover the
 * mapping between command names and numbers, and the ordering that decides which messages a set
 * treats as the same.
 */
#include <gtest/gtest.h>

#include <set>

#include "Relay/Notification/ClientCommands.h"
#include "Relay/Notification/ClientMessage.h"
#include "Relay/Notification/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

namespace {

// What a maker is expected to fill in; {} stands for an argument that must be absent.
struct Made {
  std::int32_t command;
  std::optional<std::uint32_t> argument1, argument2;
};

void ExpectMessage(const ClientMessage& message, const Made& made) {
  EXPECT_EQ(message.command, made.command);
  // Optionals are compared as such: an argument of 0 does not pass for an absent one, nor the
  // other way round.
  EXPECT_EQ(message.argument1, made.argument1);
  EXPECT_EQ(message.argument2, made.argument2);
  EXPECT_FALSE(message.subnet.has_value());
  EXPECT_FALSE(message.payload.has_value());
  EXPECT_FALSE(message.pushNotifyType.has_value());
}

TEST(ClientMessageTest, MakersComputeTheClientsKeys) {
  // CRC-32/BZIP2 of "123456789" is 0xFC891918; the rest are the figures clients compute.
  EXPECT_EQ(ComplementedCRC32("123456789"), 0xFC891918u);
  // GatherHash carries the version itself first and the checksum of the site URL second; the
  // many-version forms below carry the checksum of the version in first place.
  ExpectMessage(MakeGatherHashMessage("http://root.test:52311/sites/site1", 5),
                {ClientCommand::kGatherHash, 5, 1327931284});
  ExpectMessage(MakeGatherActionMVMessage(ManyVersion{1, 2}),
                {ClientCommand::kGatherActionMV, 1900064949, {}});
  ExpectMessage(MakeGatherHashMVMessage("http://root.test:52311/sites/site1", ManyVersion{1, 2}),
                {ClientCommand::kGatherHashMV, 1900064949, 1327931284});
  // The last path segment and the query are replaced by mailboxsite and the computer's number
  // before the checksum is taken, which gives the URL spelled out below and the same key 11369528.
  ExpectMessage(
      MakeMailboxMessage(42, ManyVersion{1, 2}, "http://root.test:52311/sites/actionsite?x=1"),
      {ClientCommand::kGatherHashMV, 1900064949, 11369528});
  EXPECT_EQ(ComplementedCRC32("http://root.test:52311/sites/mailboxsite42"), 11369528u);
  ExpectMessage(MakeDownloadAvailableMessage(77), {ClientCommand::kDownloadAvailable, 77, {}});
  ExpectMessage(MakeQueryMessage(9, 2), {ClientCommand::kQuery, 9, 2});
  ExpectMessage(MakeRegisterMessage(), {ClientCommand::kRegister, {}, {}});
}

TEST(ClientMessageTest, DownloadCRCCoversTheDigestBytesOnly) {
  StartOpenSSLForTest();
  const OpenSSLHashValue sha1 = HashBytes(SHA1Digest(), "abc");
  // The key is taken over these 20 raw bytes, not over their hex text or the name of the
  // algorithm.
  ASSERT_EQ(sha1.Length(), 20u);
  ExpectMessage(MakeDownloadCRCMessage(sha1), {ClientCommand::kDownloadCRC, 2240495406u, {}});
}

TEST(ClientMessageTest, MailboxMessagesNeedAGatherURLWithAPath) {
  // Without a path there is no segment to replace, so the maker throws instead of returning a key
  // for some other site.
  EXPECT_THROW(MakeMailboxMessage(42, ManyVersion{1}, ""), NoPathError);
}

TEST(ClientMessageTest, CommandNamesIgnoreCaseAndTheQueryHasNone) {
  EXPECT_EQ(ParseClientCommand("gatheraction"), ClientCommand::kGatherAction);
  EXPECT_EQ(ParseClientCommand("WAKEONLANFORWARD"), ClientCommand::kWakeOnLanForward);
  EXPECT_EQ(ParseClientCommand("PushNotification"), ClientCommand::kPushNotification);
  EXPECT_THROW(ParseClientCommand("Nope"), UnknownClientCommand);
  // Names must match whole: one trailing blank is enough for a refusal.
  EXPECT_THROW(ParseClientCommand("GatherAction "), UnknownClientCommand);
  EXPECT_THROW(ParseClientCommand(""), UnknownClientCommand);
  EXPECT_EQ(ClientCommandName(ClientCommand::kGatherHashMV), UText<UTF8>("GatherHashMV"));
  EXPECT_THROW(ClientCommandName(ClientCommand::kQuery), UnknownClientCommand);
  EXPECT_THROW(ClientCommandName(0), UnknownClientCommand);
  // Runs one past both ends of the byte range, so negative and oversized numbers are covered too.
  for (std::int32_t command = -1; command <= 256; ++command) {
    EXPECT_EQ(IsForceRefreshCommand(command), command == 4 || command == 14) << command;
  }
}

TEST(ClientMessageTest, SetsKeepOneOfMessagesThatDifferOnlyInTheirPushTexts) {
  ClientMessage push;
  push.command = ClientCommand::kPushNotification;
  push.argument1 = 4;
  push.argument2 = 3;
  push.pushNotifyType.emplace(UText<UTF8>("type"));
  push.pushNotifyPayload.emplace(UText<UTF8>("abc"));
  ClientMessage other = push;
  other.pushNotifyPayload.emplace(UText<UTF8>("xyz"));

  ClientMessage wake;
  wake.command = ClientCommand::kWakeOnLanForward;
  wake.subnet.emplace(UText<UTF8>("10.0.0.0/8"));
  ClientMessage wakeIPv6 = wake;
  wakeIPv6.subnet.emplace(UText<UTF8>("::/8"));
  ClientMessage wakeLonger = wake;
  wakeLonger.subnet.emplace(UText<UTF8>("10.0.0.0/9"));
  ClientMessage wakeWithPayload = wake;
  wakeWithPayload.payload.emplace(UText<UTF8>("AA"));

  // Seven entries leave five: push and other compare equal, and wake is listed twice. The first of
  // two equal messages stays, so push keeps the payload "abc".
  std::set<ClientMessage, ClientMessageLess> set{push,       other,           wake, wakeIPv6,
                                                 wakeLonger, wakeWithPayload, wake};
  EXPECT_EQ(set.size(), 5u);
  // Present before absent; IPv4 subnets before IPv6, then by prefix length.
  const ClientMessageLess less;
  EXPECT_TRUE(less(wakeWithPayload, wake));
  EXPECT_TRUE(less(wake, wakeLonger));
  // The IPv6 subnet has the shorter prefix, 8 against 9, and still comes later: family is compared
  // before length.
  EXPECT_TRUE(less(wakeLonger, wakeIPv6));
  ClientMessage noArgument = push;
  noArgument.argument1.reset();
  // This is the reverse of the standard ordering of optionals, where an empty one comes first.
  EXPECT_TRUE(less(push, noArgument));
  ClientMessage negative;
  negative.command = -1;
  // The command is compared as a signed number and before the arguments; as unsigned, -1 would be
  // the largest.
  EXPECT_TRUE(less(negative, push));
}

}  // namespace
