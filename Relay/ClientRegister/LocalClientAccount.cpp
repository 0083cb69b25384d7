/*
 * Matches the owner of a loopback connection against the accepted accounts. The connection check
 * first gets an owner's user ID, from the supplied lookup or from the loopback peer, and then
 * hands it to the account check, which tries the fixed IDs before it resolves the configured
 * names. When no owner can be found, the answer is false.
 */
#include "Relay/ClientRegister/LocalClientAccount.h"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "Relay/ClientRegister/PeerAccountLookup.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "Shared/Portable/Vantreel/Platform/LoopbackPeerUID.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

namespace {

// The user ID of the account name, none when no account has it.
std::optional<std::uint32_t> AccountUID(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwnam_r returns 0 with a null result when no entry matches, so both tests are needed. An
  // error, such as an entry too large for the buffer, also ends as no account.
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
}

}  // namespace

bool IsLocalClientAccount(std::uint32_t uid) {
  if (uid == 0 || uid == ::geteuid()) {
    return true;
  }
  CopiedUString<UTF8> accounts;
  ReadConfigurationString(kClientSettings, "VYDRelay", "Comm", "LocalClientAccounts", accounts);
  for (const UText<UTF8> name : SplitTextAt(accounts, ";", true)) {
    // An empty optional equals no number, so an unresolved name simply fails to match.
    if (AccountUID(name.StdString()) == uid) {
      return true;
    }
  }
  return false;
}

bool IsLocalClientConnection(int socket, PeerAccountLookup* accounts) {
  try {
    if (accounts != nullptr) {
      const std::optional<std::uint32_t> owner = accounts->PeerAccount(socket);
      return owner && IsLocalClientAccount(*owner);
    }
    // This process's descriptors are looked through only for an owner that would be accepted.
    const std::optional<LoopbackPeerSocket> peer = LoopbackPeer(socket);
    return peer && IsLocalClientAccount(peer->uid) && !IsSocketOfThisProcess(peer->inode);
  } catch (const SocketError&) {
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "Unable to identify the local peer: "
                                << DescribeCurrentException().Text();
    }
    return false;
  }
}
