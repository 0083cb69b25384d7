#pragma once
#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// A download plug-in program that passed the checks, named by the path that was checked: the
// registered path with every link resolved. That path, not the registered one, is what
// DownloadPluginProcess starts, so a link repointed after the check is never followed again.
// The check resolves the registered path name by name, following links as the kernel does (at
// most 40), and asks of every folder that a name is looked up in that it is owned by root or the
// relay's effective user and writable by neither group nor others: only then can nobody else
// repoint a link or replace a folder or the program on the way. A folder writable by others that
// has the sticky bit (the shared temporary folder) passes when the entry looked up in it is owned
// by root or the relay's user, as nobody else may rename or remove that entry. The program itself
// must be a regular file with an execute bit, owned likewise and writable by neither group nor
// others.
// Ownership: holds its path. Threads: stateless; the callers' thread.
class CheckedPluginProgram {
 public:
  // Raises PluginProgramRefused saying why: "not an absolute path", "cannot be resolved: ...",
  // "too many links", "folder {f} is not owned by root or the relay's account", "folder {f} is
  // writable by group or others", "not a regular file", "not executable", "not owned by root or
  // the relay's account", "writable by group or others".
  static CheckedPluginProgram Check(UText<UTF8> registered);

  // The path that was checked, every link resolved: what is started.
  const FileLocation& Path() const noexcept { return path_; }

 private:
  explicit CheckedPluginProgram(FileLocation path) : path_(std::move(path)) {}
  FileLocation path_;
};

// Why the registered path may not run as a plug-in (CheckedPluginProgram::Check's reason), or none
// when it may.
std::optional<std::string> RefusalOfPluginProgram(UText<UTF8> registered);
