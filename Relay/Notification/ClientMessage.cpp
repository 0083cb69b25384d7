/*
 * Gives client messages a total order and builds the messages the relay sends on its own account.
 * The order compares one member after another and stops at the first difference, with small
 * helpers that reduce each comparison to -1, 0 or 1. The makers start from a message holding only
 * its command and fill in the arguments, shortening versions, URLs and digests to 32-bit checksums
 * so that they fit.
 */
#include "Relay/Notification/ClientMessage.h"

#include <cstring>

#include "Relay/SiteNames/GatherSiteURL.h"
#include "Relay/Notification/ClientCommands.h"
#include "Shared/Portable/Vantreel/Data/ChecksumReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

namespace {

// A present value before an absent one, then the values' own order.
template <class T, class Compare>
int CompareOptional(const std::optional<T>& a, const std::optional<T>& b, Compare compare) {
  if (a.has_value() != b.has_value()) {
    return a.has_value() ? -1 : 1;
  }
  // Both are present or both absent here, so testing one is enough; two absent values are equal.
  return a.has_value() ? compare(*a, *b) : 0;
}

template <class T>
int CompareNumbers(T a, T b) {
  // Compared rather than subtracted, because unsigned subtraction wraps: 1 - 2 would give
  // 4294967295 and look greater.
  return a < b ? -1 : (a > b ? 1 : 0);
}

int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

int CompareTexts(const CopiedUString<UTF8>& a, const CopiedUString<UTF8>& b) {
  return Sign(CompareText(a.Text(), b.Text()));
}

int CompareSubnets(const IPSubnet& a, const IPSubnet& b) {
  const IPAddress& x = a.Address();
  const IPAddress& y = b.Address();
  if (const int family = CompareNumbers(x.Family(), y.Family()); family != 0) {
    return family;
  }
  if (const int bytes = std::memcmp(x.AddressBytes().data(), y.AddressBytes().data(), 16);
      bytes != 0) {
    return Sign(bytes);
  }
  if (const int zone = CompareText(x.Zone(), y.Zone()); zone != 0) {
    return Sign(zone);
  }
  return CompareNumbers(a.PrefixLength(), b.PrefixLength());
}

ClientMessage MessageOf(std::int32_t command) {
  // The arguments stay absent, which the order and the JSON form keep distinct from a present 0.
  ClientMessage message;
  message.command = command;
  return message;
}

}  // namespace

int CompareClientMessages(const ClientMessage& a, const ClientMessage& b) noexcept {
  if (const int c = CompareNumbers(a.command, b.command); c != 0) {
    return c;
  }
  // The template argument must be spelled out, since the compiler cannot deduce Compare from the
  // bare name of a function template.
  if (const int c = CompareOptional(a.argument1, b.argument1, CompareNumbers<std::uint32_t>);
      c != 0) {
    return c;
  }
  if (const int c = CompareOptional(a.argument2, b.argument2, CompareNumbers<std::uint32_t>);
      c != 0) {
    return c;
  }
  if (const int c = CompareOptional(a.subnet, b.subnet, CompareSubnets); c != 0) {
    return c;
  }
  return CompareOptional(a.payload, b.payload, CompareTexts);
}

// Equal messages give false both ways round, as the strict order of a std::set requires.
bool ClientMessageLess::operator()(const ClientMessage& a, const ClientMessage& b) const noexcept {
  return CompareClientMessages(a, b) < 0;
}

ClientMessage MakeGatherActionMVMessage(const ManyVersion& version) {
  ClientMessage message = MessageOf(ClientCommand::kGatherActionMV);
  message.argument1 = ManyVersionCRC(version);
  return message;
}

ClientMessage MakeGatherHashMVMessage(UText<UTF8> siteURL, const ManyVersion& version) {
  ClientMessage message = MessageOf(ClientCommand::kGatherHashMV);
  message.argument1 = ManyVersionCRC(version);
  // Must stay the same checksum of the same URL text as in MakeGatherHashMessage:
  // ClientNotificationBatch uses argument2 as its key to let messages 9 and 16 of one site replace
  // each other.
  message.argument2 = ComplementedCRC32(siteURL);
  return message;
}

ClientMessage MakeGatherHashMessage(UText<UTF8> siteURL, std::uint32_t version) {
  ClientMessage message = MessageOf(ClientCommand::kGatherHash);
  message.argument1 = version;
  message.argument2 = ComplementedCRC32(siteURL);
  return message;
}

ClientMessage MakeMailboxMessage(std::uint64_t computerID, const ManyVersion& version,
                                 UText<UTF8> gatherURL) {
  // The computer ID goes into the URL and so reaches the client only through the checksum in
  // argument2.
  return MakeGatherHashMVMessage(MailboxSiteURL(gatherURL, computerID), version);
}

ClientMessage MakeDownloadAvailableMessage(std::uint32_t actionID) {
  ClientMessage message = MessageOf(ClientCommand::kDownloadAvailable);
  message.argument1 = actionID;
  return message;
}

ClientMessage MakeDownloadCRCMessage(const OpenSSLHashValue& digest) {
  ClientMessage message = MessageOf(ClientCommand::kDownloadCRC);
  message.argument1 = ComplementedCRC32(digest.Bytes());
  return message;
}

ClientMessage MakeQueryMessage(std::uint32_t queryID, std::uint32_t secondNumber) {
  ClientMessage message = MessageOf(ClientCommand::kQuery);
  message.argument1 = queryID;
  message.argument2 = secondNumber;
  return message;
}

ClientMessage MakeRegisterMessage() { return MessageOf(ClientCommand::kRegister); }
