/*
 * Commits the files of concurrent callers in groups, so that they share disk flushes. Each caller
 * queues a Member; one of them takes the whole waiting group, runs CommitGroup without the lock,
 * then marks all its members done and wakes the others. CommitGroup closes the files, flushes
 * their volumes, moves them onto their targets and flushes the target folders, in that order. A
 * failure is kept in the member it concerns, and that member's own caller rethrows it.
 */
#include "Relay/ReportUpload/ReportGroupCommitter.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/TemporaryFileGuard.h"

namespace {

class DiskCommitSteps final : public GroupCommitSteps {
 public:
  // The leading :: is needed: without it the name would find this method again and call itself
  // without end.
  std::uint64_t VolumeOf(const FileLocation& item) override { return ::VolumeOf(item); }
  void FlushVolume(const FileLocation& item) override { ::FlushVolume(item); }
  void FlushFolder(const FileLocation& folder) override { ::FlushFolder(folder); }
};

bool Holds(const std::vector<std::uint64_t>& volumes, std::uint64_t volume) {
  return std::find(volumes.begin(), volumes.end(), volume) != volumes.end();
}

}  // namespace

// One caller's file; lives on the caller's stack until `done`, which the committing thread sets
// last, under the lock.
struct ReportGroupCommitter::Member {
  WindowsPlatform::FileWritingPath* path;
  const FileLocation* temporary;
  const FileLocation* target;
  std::exception_ptr failure;
  std::uint64_t volume = 0;  // of the temporary file
  bool moved = false;
  bool done = false;
};

ReportGroupCommitter::ReportGroupCommitter()
    : ownSteps_(std::make_unique<DiskCommitSteps>()), steps_(ownSteps_.get()) {}

ReportGroupCommitter::ReportGroupCommitter(GroupCommitSteps& steps) : steps_(&steps) {}

ReportGroupCommitter::~ReportGroupCommitter() = default;

void ReportGroupCommitter::Commit(WindowsPlatform::FileWritingPath& path,
                                  const FileLocation& temporary, const FileLocation& target) {
  Member self{&path, &temporary, &target, nullptr, 0, false, false};
  std::unique_lock<std::mutex> hold(lock_);
  waiting_.push_back(&self);
  queued_.notify_all();
  // Callers that arrive during a commit gather in waiting_. When it ends, the first to wake takes
  // them all as the next group, and the rest wait on until that group is done.
  ended_.wait(hold, [&] { return self.done || !committing_; });
  if (!self.done) {
    std::vector<Member*> group;
    group.swap(waiting_);
    committing_ = true;
    hold.unlock();
    CommitGroup(group);
    hold.lock();
    // committing_ and the done marks change under one hold of the lock. Otherwise a waiter could
    // see no commit under way while its own file, already out of waiting_, was not marked done.
    committing_ = false;
    for (Member* member : group) {
      member->done = true;
    }
    ended_.notify_all();
  }
  hold.unlock();
  if (self.failure) {
    std::rethrow_exception(self.failure);
  }
}

void ReportGroupCommitter::CommitGroup(const std::vector<Member*>& group) noexcept {
  // Must be called from a catch block, as it stores the exception being handled.
  const auto fail = [](Member& member) {
    member.failure = std::current_exception();
    DiscardTemporaryFile(*member.path, *member.temporary);
  };
  for (Member* member : group) {
    try {
      member->path->Close();
      member->volume = steps_->VolumeOf(*member->temporary);
    } catch (...) {
      fail(*member);
    }
  }
  std::vector<std::uint64_t> flushed;
  for (Member* member : group) {
    if (member->failure || Holds(flushed, member->volume)) {
      continue;
    }
    // Noted before the flush, so a volume whose flush fails is not tried again for the next
    // member; the handler fails all its remaining members at once.
    flushed.push_back(member->volume);
    try {
      steps_->FlushVolume(*member->temporary);
    } catch (...) {
      for (Member* other : group) {
        if (!other->failure && other->volume == member->volume) {
          fail(*other);
        }
      }
    }
  }
  std::vector<FileLocation> folders;
  for (Member* member : group) {
    if (member->failure) {
      continue;
    }
    try {
      // Moved only after the volume flush, so that a target name does not appear before its data
      // is durable.
      ForceMoveFileRetried(*member->temporary, *member->target);
      member->moved = true;
    } catch (...) {
      fail(*member);
      continue;
    }
    const FileLocation folder = GetParentFileLocation(*member->target);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(folder);
    }
  }
  for (const FileLocation& folder : folders) {
    try {
      const std::uint64_t volume = steps_->VolumeOf(folder);
      // The first flushes covered the volumes of the temporary files; a target folder on another
      // volume needs that volume flushed too.
      if (!Holds(flushed, volume)) {
        steps_->FlushVolume(folder);
        flushed.push_back(volume);
      }
      steps_->FlushFolder(folder);
    } catch (...) {
      // These files already have their target names, so there is no temporary file to discard; the
      // callers get the error and the targets stay.
      for (Member* member : group) {
        if (member->moved && GetParentFileLocation(*member->target) == folder) {
          member->failure = std::current_exception();
        }
      }
    }
  }
}

void ReportGroupCommitter::WaitUntilWaitingForTest(std::size_t count) {
  std::unique_lock<std::mutex> hold(lock_);
  queued_.wait(hold, [&] { return waiting_.size() >= count; });
}
