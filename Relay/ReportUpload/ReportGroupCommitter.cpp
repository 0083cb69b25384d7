#include "Relay/ReportUpload/ReportGroupCommitter.h"

#include <algorithm>
#include <exception>

#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/TemporaryFileGuard.h"

namespace {

class DiskCommitSteps final : public GroupCommitSteps {
 public:
  void WriteData(WindowsPlatform::FileWritingPath& file) override {
    file.WriteDataForFolderFlush();
  }
  void FlushFolder(const FileLocation& folder) override { ::FlushFolder(folder); }
};

}  // namespace

// One caller's file; lives on the caller's stack until `done`, which the committing thread sets
// last, under the lock.
struct ReportGroupCommitter::Member {
  WindowsPlatform::FileWritingPath* path;
  const FileLocation* temporary;
  const FileLocation* target;
  std::exception_ptr failure;
  bool moved = false;
  bool done = false;
};

ReportGroupCommitter::ReportGroupCommitter()
    : ownSteps_(std::make_unique<DiskCommitSteps>()), steps_(ownSteps_.get()) {}

ReportGroupCommitter::ReportGroupCommitter(GroupCommitSteps& steps) : steps_(&steps) {}

ReportGroupCommitter::~ReportGroupCommitter() = default;

void ReportGroupCommitter::Commit(WindowsPlatform::FileWritingPath& path,
                                  const FileLocation& temporary, const FileLocation& target) {
  Member self{&path, &temporary, &target, nullptr, false, false};
  std::unique_lock<std::mutex> hold(lock_);
  waiting_.push_back(&self);
  queued_.notify_all();
  ended_.wait(hold, [&] { return self.done || !committing_; });
  if (!self.done) {
    std::vector<Member*> group;
    group.swap(waiting_);
    committing_ = true;
    hold.unlock();
    CommitGroup(group);
    hold.lock();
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
  for (Member* member : group) {
    member->path->StartWritingData();  // the device takes them all at once, then each is waited for
  }
  for (Member* member : group) {
    try {
      steps_->WriteData(*member->path);
      member->path->Close();
      ForceMoveFileRetried(*member->temporary, *member->target);
      member->moved = true;
    } catch (...) {
      member->failure = std::current_exception();
      DiscardTemporaryFile(*member->path, *member->temporary);
    }
  }
  std::vector<FileLocation> folders;
  for (const Member* member : group) {
    if (member->moved) {
      const FileLocation folder = GetParentFileLocation(*member->target);
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
        folders.push_back(folder);
      }
    }
  }
  for (const FileLocation& folder : folders) {
    try {
      steps_->FlushFolder(folder);
    } catch (...) {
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
