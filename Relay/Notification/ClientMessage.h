#pragma once
#include <cstdint>
#include <optional>

#include "Shared/Portable/Vantreel/Data/ChecksumReceiver.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Values/IPSubnet.h"

class ManyVersion;
class OpenSSLHashValue;

// What a client is told by a notification: a command (ClientCommands.h) and the members that
// command uses; every other member is absent. Only commands 0 to 255 travel in JSON and datagrams
// (their low 8 or 32 bits). Copies are deep. Threads: a plain value.
struct ClientMessage {
  std::int32_t command = 0;
  // JSON member "arg1"; its meaning is the command's.
  std::optional<std::uint32_t> argument1;
  // JSON member "arg2".
  std::optional<std::uint32_t> argument2;
  // The subnet of a wake-on-LAN forward.
  std::optional<IPSubnet> subnet;
  // The Base64 text of the MAC addresses of a wake-on-LAN forward.
  std::optional<CopiedUString<UTF8>> payload;
  std::optional<CopiedUString<UTF8>> pushNotifyType;
  std::optional<CopiedUString<UTF8>> pushNotifyPayload;
};

// The strict order of sets of messages, where a message equal to one present is not added: by
// command (signed), then argument1, argument2, subnet and payload; a present member before an
// absent one, numbers numerically, subnets by address (IPv4 before IPv6, then the 16 bytes, then
// the zone) and then prefix length, texts by their bytes with a proper prefix first. The push texts
// take no part, so messages that differ only there are one element.
struct ClientMessageLess {
  bool operator()(const ClientMessage& a, const ClientMessage& b) const noexcept;
};
// The three-way form of ClientMessageLess: negative, 0 or positive.
int CompareClientMessages(const ClientMessage& a, const ClientMessage& b) noexcept;

// The message makers of the relay's own news; each sets only the members named.
// 13: argument1 ManyVersionCRC of the action site's many-version.
ClientMessage MakeGatherActionMVMessage(const ManyVersion& version);
// 16: argument1 ManyVersionCRC of the version, argument2 ComplementedCRC32 of the URL's bytes.
ClientMessage MakeGatherHashMVMessage(UText<UTF8> siteURL, const ManyVersion& version);
// 9: argument1 the version, argument2 ComplementedCRC32 of the URL's bytes.
ClientMessage MakeGatherHashMessage(UText<UTF8> siteURL, std::uint32_t version);
// 16 for a computer's mailbox site: argument1 ManyVersionCRC of the mailbox version, argument2
// ComplementedCRC32 of MailboxSiteURL(gatherURL, computerID). Raises NoPathError when the action
// site's gather URL has no path (as the empty text).
ClientMessage MakeMailboxMessage(std::uint64_t computerID, const ManyVersion& version,
                                 UText<UTF8> gatherURL);
// 8: argument1 the action ID.
ClientMessage MakeDownloadAvailableMessage(std::uint32_t actionID);
// 21: argument1 ComplementedCRC32 of the digest's bytes (its length, not its whole buffer).
ClientMessage MakeDownloadCRCMessage(const OpenSSLHashValue& digest);
// 23: argument1 the query ID, argument2 the second number.
ClientMessage MakeQueryMessage(std::uint32_t queryID, std::uint32_t secondNumber);
// 7, without arguments.
ClientMessage MakeRegisterMessage();
