/*
 * Walks a registered path one name at a time, keeping a queue of names still to resolve and the
 * link-free path reached so far. Each name is examined with lstat, the folder holding it is
 * checked, and a link puts the names of its target at the front of the queue. When the queue is
 * empty, the file reached is checked itself. Every refusal is raised as one exception type, which
 * RefusalOfPluginProgram turns into an optional text.
 */
#include "Relay/Downloads/Plugins/CheckedPluginProgram.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

#include "Relay/Downloads/Plugins/Errors.h"

namespace {

// Links followed in one resolution, as the kernel allows.
constexpr int kMaxLinks = 40;

// Compares with the effective user, not the real one.
bool IsTrustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

bool IsWritableByOthers(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

[[noreturn]] void Refuse(const std::string& reason) {
  throw PluginProgramRefused(UText<UTF8>(reason));
}

// Reads errno, so call it straight after the failed call, before another one can overwrite it.
std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// The names of a path in order, empty names and "." dropped.
void PushNames(std::string_view path, std::deque<std::string>& names) {
  // Collected first and then inserted as a block, which keeps their order ahead of what is
  // waiting: with "c" queued, a link to "a/b" gives a, b, c. The names are copied, so the caller's
  // buffer may go away afterwards. ".." is kept for the caller to handle.
  std::vector<std::string> found;
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view name = path.substr(begin, end - begin);
    if (!name.empty() && name != ".") {
      found.emplace_back(name);
    }
    begin = end + 1;
  }
  names.insert(names.begin(), found.begin(), found.end());
}

std::string ParentOf(const std::string& folder) {
  const std::size_t slash = folder.rfind('/');
  // "/a/b" gives "/a", while "/a" and "/" both give "/", so ".." never climbs above the root.
  return slash == 0 || slash == std::string::npos ? std::string("/") : folder.substr(0, slash);
}

std::string Child(const std::string& folder, const std::string& name) {
  std::string child = folder;
  if (child != "/") {
    child.push_back('/');
  }
  child.append(name);
  return child;
}

// The folder, reached without links, whose entry `entry` (already lstat'ed) is looked up: nobody
// but root and the relay's account may change what the name leads to.
void CheckFolder(const std::string& folder, const struct stat& entry) {
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) {
    Refuse(SystemError("folder " + folder + " cannot be examined"));
  }
  if (!IsTrustedOwner(status.st_uid)) {
    Refuse("folder " + folder + " is not owned by root or the relay's account");
  }
  // The entry's owner is that of the link itself when the name is a link, since the caller used
  // lstat. With mode 1777, an entry owned by root passes and one owned by another account is
  // refused.
  const bool protectsEntry = (status.st_mode & S_ISVTX) != 0 && IsTrustedOwner(entry.st_uid);
  if (IsWritableByOthers(status.st_mode) && !protectsEntry) {
    Refuse("folder " + folder + " is writable by group or others");
  }
}

}  // namespace

CheckedPluginProgram CheckedPluginProgram::Check(UText<UTF8> registered) {
  const std::string_view text = registered.View();
  if (text.empty() || text.front() != '/') {
    Refuse("not an absolute path");
  }
  // The system calls below stop at the first NUL and would examine a shorter path than the text
  // given.
  if (text.find('\0') != std::string_view::npos) {
    Refuse("cannot be resolved: a NUL byte in the path");
  }
  std::deque<std::string> names;
  PushNames(text, names);
  std::string current = "/";
  int links = 0;
  // On each round current is absolute and free of links, and the folders used for lookups so far
  // have passed CheckFolder.
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == "..") {
      // Cutting off the last name is correct only because current holds no links: if /a/l leads to
      // /x/y, then /a/l/.. is /x, not /a.
      current = ParentOf(current);
      continue;
    }
    const std::string next = Child(current, name);
    struct stat entry {};
    if (::lstat(next.c_str(), &entry) != 0) {
      Refuse(SystemError("cannot be resolved: " + next));
    }
    // Must come before the entry is used, for a link as well as for a plain name.
    CheckFolder(current, entry);
    if (!S_ISLNK(entry.st_mode)) {
      current = next;
      continue;
    }
    // The 40th link is still followed and the 41st refused, which also ends a cycle of links.
    if (++links > kMaxLinks) {
      Refuse("too many links");
    }
    // The two spare bytes reveal a target that grew after lstat: for a size of 5 the buffer holds
    // 7, and a read that fills all 7 may be cut short, so it is refused.
    std::vector<char> target(static_cast<std::size_t>(entry.st_size) + 2);
    const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
      Refuse(length < 0 ? SystemError("cannot be resolved: " + next)
                        : "cannot be resolved: " + next + " changed while it was read");
    }
    const std::string_view leads(target.data(), static_cast<std::size_t>(length));
    // A relative target continues from current, which is still the folder holding the link.
    if (leads.starts_with('/')) {
      current.assign(1, '/');
    }
    PushNames(leads, names);
  }
  struct stat file {};
  if (::stat(current.c_str(), &file) != 0) {
    Refuse(SystemError("cannot be examined"));
  }
  // A path such as "/" leaves no names to walk and is refused here as a folder.
  if (!S_ISREG(file.st_mode)) {
    Refuse("not a regular file");
  }
  // One execute bit of the three is enough.
  if ((file.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    Refuse("not executable");
  }
  if (!IsTrustedOwner(file.st_uid)) {
    Refuse("not owned by root or the relay's account");
  }
  if (IsWritableByOthers(file.st_mode)) {
    Refuse("writable by group or others");
  }
  return CheckedPluginProgram(FileLocation(UText<UTF8>(current)));
}

std::optional<std::string> RefusalOfPluginProgram(UText<UTF8> registered) {
  try {
    // Only the refusal matters, so the result is dropped; exceptions of other types pass through
    // to the caller.
    CheckedPluginProgram::Check(registered);
  } catch (const PluginProgramRefused& refused) {
    return refused.Message().StdString();
  }
  return std::nullopt;
}
