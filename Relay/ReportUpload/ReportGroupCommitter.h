#pragma once
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "Relay/ReportUpload/GroupCommitSteps.h"
#include "Shared/Portable/Vantreel/Files/FileCommitter.h"

// Makes the report files of concurrent requests durable together (group commit), on any Linux file
// system. A writer whose temporary file is complete calls Commit, which returns once the file's
// data and its name under the target are both durable. Commits run one after the other, each
// flushing every volume it touches once (FlushVolume: one device flush for all the data and all
// the names of the volume, however many files). A commit:
// 1. closes each file that arrived since the previous commit began (the new group);
// 2. flushes the volumes of the new group's temporary files and the volumes of the folders that
//    the previous commit moved names into; this makes the new group's data durable and the
//    previous group's names durable, and the previous group's callers return;
// 3. moves each file of the new group onto its target (ForceMoveFileRetried); their names become
//    durable by step 2 of the next commit, which runs even if no new file arrives.
// A name is therefore only ever moved onto data already durable: after a crash at any moment a
// target holds its complete file or the file is not there; and a caller returns only after a
// flush that began after its move. Under load each commit needs one flush per volume where the
// write-then-move order alone would need two.
// A caller commits when no commit is under way and its file is not done; it runs commits until
// its own file is done, then hands over to any caller still waiting (a file alone is committed by
// its own caller in two commits). Failures: a failure of a file in step 1 or 3 deletes that
// temporary file and touches no other file; a volume flush that fails cannot name the file whose
// data or name was lost, so it fails every file of the new group written on that volume (each
// deleted) and every file of the previous group moved onto that volume (whose targets stay
// replaced). A file's Commit never returns before its data and its name were flushed.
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
  // Steps 1 to 3 for `group`, finishing `moved` (the previous commit's moves); each failure is
  // kept in its members, and each member of `group` it moved is marked so.
  void CommitGroup(const std::vector<Member*>& group, const std::vector<Member*>& moved) noexcept;

  std::unique_ptr<GroupCommitSteps> ownSteps_;
  GroupCommitSteps* steps_;
  std::mutex lock_;
  std::condition_variable queued_;  // a caller queued (for WaitUntilWaitingForTest)
  // Guarded by lock_: the callers waiting for the next commit, those whose files the last commit
  // moved (their names wait for the next flush), and whether a commit is under way.
  std::vector<Member*> waiting_;
  std::vector<Member*> moved_;
  bool committing_ = false;
};
