/*
 * Walks a directory with readdir and stops at entries whose name is accepted and whose details can
 * be found. Open resets the search and moves to the first such entry, and Next moves to the
 * following one. Both use SkipRejected, which closes the search at the end. A directory that
 * cannot be opened looks like an empty one.
 */
#include "Shared/Portable/Vantreel/Files/DirectorySearch.h"

#include <dirent.h>

#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileNamePattern.h"

struct DirectorySearch::Stream {
  explicit Stream(DIR* opened) noexcept : directory(opened) {}
  ~Stream() { closedir(directory); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  DIR* directory;
};

DirectorySearch::DirectorySearch() noexcept = default;

DirectorySearch::DirectorySearch(const FileLocation& directory, UText<UTF8> pattern) {
  Open(directory, pattern, false);
}

DirectorySearch::~DirectorySearch() = default;

void DirectorySearch::Open(const FileLocation& directory, UText<UTF8> pattern, bool validateNames) {
  // Sets done_, so the early returns below leave a finished search.
  Close();
  skipped_ = 0;
  validate_ = validateNames;
  directory_ = directory;
  pattern_ = pattern.IsEmpty() ? UText<UTF8>("*.*") : pattern;
  if (directory_.IsEmpty()) {
    return;
  }
  DIR* opened = opendir(directory_.NativePath().begin());
  if (opened == nullptr) {
    return;
  }
  stream_ = std::make_unique<Stream>(opened);
  SkipRejected();
}

void DirectorySearch::Next() {
  if (!done_) {
    SkipRejected();
  }
}

void DirectorySearch::Close() noexcept {
  stream_.reset();
  done_ = true;
  entry_ = FileItem();
}

void DirectorySearch::SkipRejected() {
  while (stream_ != nullptr) {
    const dirent* found = readdir(stream_->directory);
    if (found == nullptr) {
      break;  // the end of the directory, or a failure: the walk ends quietly
    }
    const UText<UTF8> name(found->d_name);
    // The name is tested first, so Find runs only for accepted names.
    if (Accept(name) && entry_.Find(FileLocation(directory_, name))) {
      done_ = false;
      return;
    }
  }
  Close();
}

bool DirectorySearch::Accept(UText<UTF8> name) {
  if (name.IsEmpty() || name == UText<UTF8>(".") || name == UText<UTF8>("..")) {
    return false;
  }
  // Checked before the pattern, so skipped_ also counts illegal names that the pattern would not
  // match.
  if (validate_ && ContainsIllegalFileNameCharacter(name)) {
    ++skipped_;
    return false;
  }
  return MatchesFileNamePattern(pattern_, name);
}
