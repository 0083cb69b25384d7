#pragma once
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "Relay/ReportUpload/GroupCommitSteps.h"
#include "Shared/Portable/Vantreel/Files/FileCommitter.h"

// Makes the report files of concurrent requests durable together (group commit), on any Linux file
// system. A writer whose temporary file is complete calls Commit. When no commit is under way, that
// thread commits at once every file waiting, its own among them; otherwise it waits, and the first
// waiter to find the commit over commits everything that arrived meanwhile. A file alone therefore
// waits for one commit and for no other file, and under load one commit serves every file written
// while the previous one ran. A commit:
// 1. closes each file and flushes the volume of the temporary files once (FlushVolume: one device
//    flush for the data of the whole group, however many files);
// 2. moves each file onto its target (ForceMoveFileRetried);
// 3. flushes each target folder once (FlushFolder), which makes the names durable; a folder on a
//    volume that step 1 did not flush (the move copied the file across volumes) has that volume
//    flushed first;
// then every caller of the group returns, or raises its own file's failure: a failure of a file in
// step 1 or 2 deletes that temporary file and touches no other file; a volume flush that fails in
// step 1 cannot name the file whose data was lost, so it fails every file of that volume, each
// deleted; a failure of step 3 reaches every file moved into that folder, whose targets stay
// replaced. A file's Commit never returns before its data and its folder were flushed.
// Ownership: borrows the steps (when given), which must outlive it; the files stay the callers'.
// Threads: any number of callers; the committing one is one of them, and runs the steps while the
// others wait. Destroyed only when no Commit runs.
class ReportGroupCommitter : public FileCommitter {
 public:
  // With the disk's own steps.
  ReportGroupCommitter();
  explicit ReportGroupCommitter(GroupCommitSteps& steps);
  ~ReportGroupCommitter() override;
  ReportGroupCommitter(const ReportGroupCommitter&) = delete;
  ReportGroupCommitter& operator=(const ReportGroupCommitter&) = delete;

  void Commit(WindowsPlatform::FileWritingPath& path, const FileLocation& temporary,
              const FileLocation& target) override;

  // Waits until `count` callers wait for a commit to end. Tests only.
  void WaitUntilWaitingForTest(std::size_t count);

 private:
  struct Member;
  // Steps 1 to 3 for the group; each failure is kept in its members.
  void CommitGroup(const std::vector<Member*>& group) noexcept;

  std::unique_ptr<GroupCommitSteps> ownSteps_;
  GroupCommitSteps* steps_;
  std::mutex lock_;
  std::condition_variable ended_;   // a commit ended
  std::condition_variable queued_;  // a caller queued (for WaitUntilWaitingForTest)
  // Guarded by lock_: the callers waiting for the next commit, and whether one is under way.
  std::vector<Member*> waiting_;
  bool committing_ = false;
};
