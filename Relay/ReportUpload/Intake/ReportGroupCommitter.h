#pragma once
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "Relay/ReportUpload/Intake/GroupCommitSteps.h"
#include "Shared/Portable/Vantreel/Files/FileCommitter.h"

// Makes the report files of concurrent requests durable together (group commit), on any Linux file
// system. A writer whose temporary file is complete calls Commit, which returns once the file's
// data and its name under the target are both durable. Commits run one after the other; a caller
// commits when no commit is under way and its file is not done, runs commits until its own file
// is done, then hands over to a caller still waiting, one whose file is not moved yet first. Each
// caller closes its own file, and finds the target's folder and the volumes it needs, before it
// queues (on its own thread: a failure there deletes its temporary file and reaches it alone), so
// that the commits hold only the flushes and the moves. Two ways to flush (CommitFlush):
//   kVolume (kReportCommitFlush, the relay's): a commit 1. takes each file that arrived since the
//     previous commit began (the new group); 2. flushes the volumes of the new group's temporary
//     files and the volumes of the folders that the previous commit moved names into
//     (FlushVolume: one device flush for all the data and all the names of the volume), which
//     makes the new group's data and the previous group's names durable, and the previous group's
//     callers return then, before step 3; 3. moves each file of the new group onto its target;
//     their names become durable by step 2 of the next commit, which runs even if no new file
//     arrives (a file alone takes two commits). One flush per volume per commit, but each waits
//     for everything else written on the volume.
//   kFiles: the caller also flushes its own file's data (FlushData) before it queues, so the files
//     of a group flush at once on their callers' threads. A commit then moves each file of its
//     group onto its target and flushes each folder that names moved into, once (FlushFolder);
//     every caller of the group returns after that one commit. A commit waits for what its group
//     wrote, never for other writers of the volume, but each file costs a flush.
// A move is one rename; only a rename that fails goes on to ForceMoveFileRetried, which looks at
// both items, retries, and raises the failure that fits.
// Either way a name is only ever moved onto data already durable: after a crash at any moment a
// target holds its complete file or the file is not there; and a caller returns only after a
// flush that began after its move. Failures: a failure of a file (its data flush, its close, its
// move) deletes that temporary file and touches no other file. A folder flush that fails fails
// every file of the group moved into that folder; a volume flush that fails cannot name the file
// whose data or name was lost, so it fails every file of the new group written on that volume
// (each deleted) and every file of the previous group moved onto that volume. Files that failed
// after their move keep their targets replaced. A file's Commit never returns before its data and
// its name were flushed.
// Ownership: borrows the steps (when given), which must outlive it; the files stay the callers'.
// Threads: any number of callers; the committing one is one of them, and runs the steps while the
// others wait. Destroyed only when no Commit runs.
class ReportGroupCommitter : public FileCommitter {
 public:
  // With the disk's own steps.
  explicit ReportGroupCommitter(CommitFlush flush = kReportCommitFlush);
  explicit ReportGroupCommitter(GroupCommitSteps& steps, CommitFlush flush = kReportCommitFlush);
  ~ReportGroupCommitter() override;
  ReportGroupCommitter(const ReportGroupCommitter&) = delete;
  ReportGroupCommitter& operator=(const ReportGroupCommitter&) = delete;

  void Commit(WindowsPlatform::FileWritingPath& path, const FileLocation& temporary,
              const FileLocation& target) override;

  // Waits until `count` callers wait for a commit to end. Tests only.
  void WaitUntilWaitingForTest(std::size_t count);

 private:
  struct Member;
  // One commit of `group` by kFiles; each failure is kept in its members.
  void CommitFiles(const std::vector<Member*>& group) noexcept;
  // Step 2 of kVolume for `group` and `moved` (the previous commit's moves); each failure is kept
  // in its members.
  void FlushVolumes(const std::vector<Member*>& group, const std::vector<Member*>& moved) noexcept;
  // Step 3 of kVolume: moves each member of `group` that has not failed, marking those whose name
  // waits for the next commit's flush; each failure is kept in its member.
  void MoveGroup(const std::vector<Member*>& group) noexcept;

  std::unique_ptr<GroupCommitSteps> ownSteps_;
  GroupCommitSteps* steps_;
  const CommitFlush flush_;
  std::mutex lock_;
  std::condition_variable queued_;  // a caller queued (for WaitUntilWaitingForTest)
  // Guarded by lock_: the callers waiting for the next commit, those whose files the last commit
  // moved by kVolume (their names wait for the next flush), and whether a commit is under way.
  std::vector<Member*> waiting_;
  std::vector<Member*> moved_;
  bool committing_ = false;
};
