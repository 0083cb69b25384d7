/*
 * Composes the systemd unit's text and location and checks the account and state root it will
 * name. The account test and the ownership walk both rest on one user ID lookup, and the advice
 * only puts the walk's finding into words. Environment, account database and disk are read afresh
 * at each call, so answers can change between calls. Text is composed without validation, which is
 * the caller's part.
 */
#include "Shared/Portable/Vantreel/Service/SystemdUnit.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

// The items of a state root looked at for another account's: a root of a deployment's mirror may
// hold millions, and the first few thousand are those the relay opens at its start.
constexpr std::size_t kMostStateRootItemsLooked = 10000;

// One value of a unit line, escaped for systemd's command-line and environment parsing.
std::string UnitValue(UText<UTF8> value) {
  // Quotes are added around the whole value only when a blank or quote occurs, so /opt/my
  // relay/50% becomes "/opt/my relay/50%%", while a lone backslash is doubled without quoting.
  bool quote = false;
  std::string escaped;
  for (const char c : value) {
    switch (c) {
      case '%':
        escaped += "%%";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      case '"':
        escaped += "\\\"";
        quote = true;
        break;
      case ' ':
      case '\'':
        escaped += c;
        quote = true;
        break;
      default:
        escaped += c;
        break;
    }
  }
  return quote ? "\"" + escaped + "\"" : escaped;
}

}  // namespace

FileLocation SystemdUnitLocation() {
  const char* directory = std::getenv("VYD_SYSTEMD_DIR");
  // A variable that is set but empty counts as unset.
  if (directory == nullptr || *directory == '\0') {
    directory = "/etc/systemd/system";
  }
  return FileLocation(FileLocation(directory), kSystemdUnitName);
}

bool IsValidSystemdValue(UText<UTF8> value) noexcept {
  for (const char c : value) {
    // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
    // negative there, fall below 0x20 and be refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return false;
    }
  }
  return true;
}

std::optional<std::uint32_t> AccountUserID(UText<UTF8> user) {
  const std::string name = user.StdString();
  // An embedded null would cut the name short in c_str(), and another account could be looked up.
  if (name.empty() || name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  // Ten digits hold the largest 32-bit ID and keep stoull from overflowing. Longer digit strings
  // go to the database as names.
  if (name.size() <= 10 &&
      std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    const unsigned long long id = std::stoull(name);
    // The top value is refused because it equals (uid_t)-1, which system calls take as "no ID":
    // 4294967294 passes, 4294967295 does not.
    return id < 0xFFFFFFFFull ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(id))
                              : std::nullopt;
  }
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // An unknown name is reported as success with a null entry, so both the status and the pointer
  // are tested.
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(found->pw_uid);
}

bool IsKnownAccount(UText<UTF8> user) { return AccountUserID(user).has_value(); }

std::optional<std::string> StateRootItemNotOwnedBy(UText<UTF8> user, UText<UTF8> stateRoot) {
  const std::optional<std::uint32_t> id = AccountUserID(user);
  // Root can use files whoever owns them, and an unknown account leaves no ID to compare with.
  if (!id.has_value() || *id == 0) {
    return std::nullopt;
  }
  const std::filesystem::path root(stateRoot.StdString());
  const auto foreign = [&](const std::filesystem::path& path) {
    struct stat entry {};
    // lstat judges a link by its own owner, not its target's. An item that cannot be read, perhaps
    // removed meanwhile, does not count as foreign.
    return ::lstat(path.c_str(), &entry) == 0 && entry.st_uid != *id;
  };
  std::error_code failed;
  if (!std::filesystem::is_directory(root, failed)) {
    return std::nullopt;
  }
  if (foreign(root)) {
    return root.string();
  }
  std::size_t looked = 0;
  // The error-code forms keep the walk from throwing on file system errors: one ends the loop, and
  // the answer is then none. Folders without read permission are skipped, though their own owner
  // is still compared.
  for (std::filesystem::recursive_directory_iterator it(
           root, std::filesystem::directory_options::skip_permission_denied, failed);
       !failed && it != std::filesystem::recursive_directory_iterator() &&
       looked < kMostStateRootItemsLooked;
       it.increment(failed), ++looked) {
    if (foreign(it->path())) {
      return it->path().string();
    }
  }
  return std::nullopt;
}

std::optional<std::string> StateRootOwnershipAdvice(UText<UTF8> user, UText<UTF8> stateRoot) {
  const std::optional<std::string> foreign = StateRootItemNotOwnedBy(user, stateRoot);
  if (!foreign.has_value()) {
    return std::nullopt;
  }
  return "The account " + user.StdString() + " cannot use the state root " +
         stateRoot.StdString() + " (" + *foreign +
         " is not its own): give it the root with chown -R " + user.StdString() + " " +
         stateRoot.StdString();
}

std::string OwnAccountName() {
  const uid_t id = ::geteuid();
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(id, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(id);
}

CopiedUString<UTF8> SystemdUnitText(UText<UTF8> displayName, UText<UTF8> executablePath,
                                    UText<UTF8> stateRoot, UText<UTF8> user) {
  // The variable's name is joined to the root before escaping because systemd expects quotes
  // around the whole assignment: a root of /srv/my relay gives Environment="VYD_ROOT=/srv/my
  // relay".
  std::string environment = "VYD_ROOT=";
  environment.append(stateRoot.begin(), stateRoot.end());
  std::string text = "[Unit]\nDescription=";
  text.append(displayName.begin(), displayName.end());
  // With Type=notify systemd holds the unit in "activating" until the process reports READY=1.
  text += "\n\n[Service]\nType=notify\nExecStart=" + UnitValue(executablePath) +
          "\nEnvironment=" + UnitValue(UText<UTF8>(environment)) + "\nUser=" + UnitValue(user) +
          "\nUMask=0077\nRestart=on-failure\n\n[Install]\n"
          "WantedBy=multi-user.target\n";
  return CopiedUString<UTF8>(text);
}
