#include "Relay/ReportUpload/Intake/ReportGroupCommitter.h"

#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <exception>

#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/TemporaryFileGuard.h"

namespace {

class DiskCommitSteps final : public GroupCommitSteps {
 public:
  void FlushData(WindowsPlatform::FileWritingPath& path) override { path.FlushData(); }
  void FlushFolder(const FileLocation& folder) override { ::FlushFolder(folder); }
  std::uint64_t VolumeOf(const FileLocation& item) override { return ::VolumeOf(item); }
  void FlushVolume(const FileLocation& item) override { ::FlushVolume(item); }
};

// Moves a temporary file onto its target by one rename, which is all a move takes unless it
// fails; then by ForceMoveFileRetried, which looks at both items and raises what fits.
void MoveOnto(const FileLocation& temporary, const FileLocation& target) {
  if (::rename(temporary.NativePath().begin(), target.NativePath().begin()) != 0) {
    ForceMoveFileRetried(temporary, target);
  }
}

// A volume to flush, and an item on it to name it by.
struct VolumeFlush {
  std::uint64_t volume;
  const FileLocation* item;
};

void AddFlush(std::vector<VolumeFlush>& flushes, std::uint64_t volume, const FileLocation& item) {
  if (std::none_of(flushes.begin(), flushes.end(),
                   [&](const VolumeFlush& flush) { return flush.volume == volume; })) {
    flushes.push_back({volume, &item});
  }
}

}  // namespace

// One caller's file; lives on the caller's stack until `done`, which the committing thread sets
// last, under the lock, before it wakes the caller.
struct ReportGroupCommitter::Member {
  Member(WindowsPlatform::FileWritingPath& filePath, const FileLocation& temporaryFile,
         const FileLocation& targetFile)
      : path(&filePath), temporary(&temporaryFile), target(&targetFile) {}

  WindowsPlatform::FileWritingPath* path;
  const FileLocation* temporary;
  const FileLocation* target;
  std::exception_ptr failure;
  // Found by the caller before it queues: the target's folder and, for kVolume, the volumes of
  // the temporary file and of that folder.
  std::uint64_t volume = 0;
  FileLocation folder;
  std::uint64_t folderVolume = 0;
  bool moved = false;
  bool nameWaits = false;  // moved by kVolume: its name is made durable by the next commit
  bool done = false;
  // Wakes this caller alone: when its file is done, or to take over the commits.
  std::condition_variable wake;

  // Keeps the failure being handled and deletes the temporary file. Before the move only.
  void Fail() noexcept {
    failure = std::current_exception();
    DiscardTemporaryFile(*path, *temporary);
  }
};

ReportGroupCommitter::ReportGroupCommitter(CommitFlush flush)
    : ownSteps_(std::make_unique<DiskCommitSteps>()), steps_(ownSteps_.get()), flush_(flush) {}

ReportGroupCommitter::ReportGroupCommitter(GroupCommitSteps& steps, CommitFlush flush)
    : steps_(&steps), flush_(flush) {}

ReportGroupCommitter::~ReportGroupCommitter() = default;

void ReportGroupCommitter::Commit(WindowsPlatform::FileWritingPath& path,
                                  const FileLocation& temporary, const FileLocation& target) {
  Member self(path, temporary, target);
  // What a file needs before its group's commit is done here, on its own caller's thread, so that
  // the commits, which run one after the other, hold only the flushes and the moves.
  try {
    if (flush_ == CommitFlush::kFiles) {
      steps_->FlushData(path);
    }
    path.Close();
    self.folder = GetParentFileLocation(target);
    if (flush_ == CommitFlush::kVolume) {
      self.volume = steps_->VolumeOf(temporary);
      self.folderVolume = steps_->VolumeOf(self.folder);
    }
  } catch (...) {
    DiscardTemporaryFile(path, temporary);
    throw;
  }
  std::unique_lock<std::mutex> hold(lock_);
  waiting_.push_back(&self);
  queued_.notify_all();
  for (;;) {
    self.wake.wait(hold, [&] { return self.done || !committing_; });
    if (self.done) {
      break;
    }
    std::vector<Member*> group;
    group.swap(waiting_);
    std::vector<Member*> moved;
    moved.swap(moved_);
    committing_ = true;
    hold.unlock();
    const auto finish = [](Member& member) {
      member.done = true;
      member.wake.notify_one();
    };
    if (flush_ == CommitFlush::kFiles) {
      CommitFiles(group);
    } else {
      FlushVolumes(group, moved);
      // Their names are durable: their callers return while this commit moves the new group.
      hold.lock();
      for (Member* member : moved) {
        finish(*member);
      }
      hold.unlock();
      MoveGroup(group);
    }
    hold.lock();
    committing_ = false;
    for (Member* member : group) {
      if (member->nameWaits) {
        moved_.push_back(member);
      } else {
        finish(*member);
      }
    }
    if (self.done) {
      // This caller leaves: one still waiting takes over, first one whose file is not moved yet,
      // which runs the next two commits (its group's and its name's) before it hands over again.
      if (!waiting_.empty()) {
        waiting_.front()->wake.notify_one();
      } else if (!moved_.empty()) {
        moved_.front()->wake.notify_one();
      }
    }
  }
  hold.unlock();
  if (self.failure) {
    std::rethrow_exception(self.failure);
  }
}

void ReportGroupCommitter::CommitFiles(const std::vector<Member*>& group) noexcept {
  std::vector<const FileLocation*> folders;
  for (Member* member : group) {
    try {
      MoveOnto(*member->temporary, *member->target);
      member->moved = true;
    } catch (...) {
      member->Fail();
      continue;
    }
    if (std::none_of(folders.begin(), folders.end(),
                     [&](const FileLocation* folder) { return *folder == member->folder; })) {
      folders.push_back(&member->folder);
    }
  }
  for (const FileLocation* folder : folders) {
    try {
      steps_->FlushFolder(*folder);
    } catch (...) {
      for (Member* member : group) {
        if (member->moved && !member->failure && member->folder == *folder) {
          member->failure = std::current_exception();
        }
      }
    }
  }
}

void ReportGroupCommitter::FlushVolumes(const std::vector<Member*>& group,
                                        const std::vector<Member*>& moved) noexcept {
  std::vector<VolumeFlush> flushes;
  for (Member* member : group) {
    AddFlush(flushes, member->volume, *member->temporary);
  }
  for (Member* member : moved) {
    AddFlush(flushes, member->folderVolume, member->folder);
  }
  for (const VolumeFlush& flush : flushes) {
    try {
      steps_->FlushVolume(*flush.item);
    } catch (...) {
      for (Member* member : group) {
        if (!member->failure && member->volume == flush.volume) {
          member->Fail();
        }
      }
      for (Member* member : moved) {
        if (!member->failure && member->folderVolume == flush.volume) {
          member->failure = std::current_exception();
        }
      }
    }
  }
}

void ReportGroupCommitter::MoveGroup(const std::vector<Member*>& group) noexcept {
  for (Member* member : group) {
    if (member->failure) {
      continue;
    }
    try {
      MoveOnto(*member->temporary, *member->target);
      member->moved = true;
      member->nameWaits = true;
    } catch (...) {
      member->Fail();
    }
  }
}

void ReportGroupCommitter::WaitUntilWaitingForTest(std::size_t count) {
  std::unique_lock<std::mutex> hold(lock_);
  queued_.wait(hold, [&] { return waiting_.size() >= count; });
}
