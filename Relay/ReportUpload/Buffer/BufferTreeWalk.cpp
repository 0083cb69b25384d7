/*
 * Takes a count of a buffer's files by listing its folders once, in the constructor, which leaves
 * totals, sorted keys and the files marked with a poster. The flat folder and both trees go
 * through the same per-file step, so they count alike. A plain helper reuses the tree part for a
 * single directory, and a stateless walker object offers the full walk behind a replaceable
 * interface.
 */
#include "Relay/ReportUpload/Buffer/BufferTreeWalk.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "Relay/ReportUpload/Buffer/BufferTreeWalker.h"
#include "Relay/ReportUpload/Buffer/PosterNameMark.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/PathComponents.h"

BufferTreeWalk::BufferTreeWalk(const FileLocation& first, const FileLocation& second,
                               const FileLocation& flat, bool collectKeys)
    : collectKeys_(collectKeys) {
  if (!flat.IsEmpty()) {
    // Listed before the trees, so a file moved from here into a tree meanwhile may count twice but
    // is not missed.
    for (FileLoop loop(flat); loop.HasMore(); loop.Next()) {
      if (!loop.Current().IsDirectory()) {
        CountFile(loop.Current());
      }
    }
  }
  CountTree(first);
  // A second tree inside the first was walked with it, and walking it again would count its files
  // twice.
  if (!second.IsEmpty() && !LocationIsWithin(first, second)) {
    CountTree(second);
  }
  // Found searches by halves and needs this order, so it must follow the last counted file.
  std::sort(keys_.begin(), keys_.end());
}

std::uint64_t BufferTreeWalk::KeyOf(const FileLocation& file) noexcept {
  const std::uint64_t key = std::hash<std::string_view>()(file.Text().View());
  // Zero is the default of a Marked key, so a hash of 0 becomes 1 to stay apart from it.
  return key == 0 ? 1 : key;
}

bool BufferTreeWalk::Found(std::uint64_t key) const noexcept {
  return std::binary_search(keys_.begin(), keys_.end(), key);
}

void BufferTreeWalk::CountFile(const FileItem& item) {
  ++files_;
  bytes_ += item.Size();
  const UText<UTF8> name = item.NameText();
  if (!name.IsEmpty() && *name.begin() == '_') {
    ++partialFiles_;
  }
  if (collectKeys_) {
    keys_.push_back(KeyOf(item.Location()));
  }
  if (const std::optional<ClientAddressKey> poster = PosterNameMark::In(name.View())) {
    marked_.push_back({item.Location(), KeyOf(item.Location()), item.Size(), *poster});
  }
}

void BufferTreeWalk::CountTree(const FileLocation& directory) {
  std::vector<FileLocation> pending{directory};
  while (!pending.empty()) {
    const FileLocation folder = std::move(pending.back());
    pending.pop_back();
    for (FileLoop loop(folder); loop.HasMore(); loop.Next()) {
      const FileItem& item = loop.Current();
      if (item.IsDirectory()) {
        // A linked directory is neither entered nor counted as a file.
        if ((item.Attributes() & FileAttributes::kReparsePoint) == 0) {
          pending.push_back(item.Location());
        }
        continue;
      }
      CountFile(item);
    }
  }
}

void CountDirectoryTree(const FileLocation& directory, std::uint64_t& files, std::uint64_t& bytes,
                        std::uint64_t& partialFiles) {
  BufferTreeWalk walk;
  walk.CountTree(directory);
  // Added only after the walk ended, so a walk that raises leaves the caller's totals as they
  // were.
  files += walk.Files();
  bytes += walk.Bytes();
  partialFiles += walk.PartialFiles();
}

namespace {

class DiskTreeWalker final : public BufferTreeWalker {
 public:
  BufferTreeWalk Walk(const FileLocation& first, const FileLocation& second,
                      const FileLocation& flat, bool collectKeys) override {
    return BufferTreeWalk(first, second, flat, collectKeys);
  }
};

}  // namespace

BufferTreeWalker& BufferTreeWalker::OnDisk() noexcept {
  static DiskTreeWalker walker;
  return walker;
}
