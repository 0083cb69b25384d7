#pragma once
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

// An account other than root and the test's own, by name and ID. Debian's base accounts always
// include at least two of these, so none means a broken machine.
struct OtherAccount {
  std::string name;
  std::uint32_t uid = 0;
};

inline std::optional<OtherAccount> FindOtherAccount() {
  for (const char* name : {"nobody", "daemon", "bin"}) {
    if (const passwd* entry = ::getpwnam(name);
        entry != nullptr && entry->pw_uid != 0 && entry->pw_uid != ::geteuid()) {
      return OtherAccount{name, entry->pw_uid};
    }
  }
  return std::nullopt;
}

// Gives the file to another account, as a file that account dropped into one of the relay's
// folders would be. Only root can: false, with the file left as it is, for any other user or when
// the machine has no other account.
inline bool GiveToOtherAccount(const std::string& path) {
  const std::optional<OtherAccount> other = FindOtherAccount();
  return ::geteuid() == 0 && other &&
         ::chown(path.c_str(), other->uid, static_cast<gid_t>(-1)) == 0;
}
