#pragma once

// What the work on "registrationlist.db" tells of itself where a failure matters: before each step
// of the first-version conversion (PrepareRegistrationDatabase), and in a commit of registrations
// once its rows are written, before its transaction commits (RelayRegistrationList). A failure
// raised there fails that step or commit as a failing statement would: the transaction rolls back.
// The relay gives none; tests hold or fail the work through it. Each function does nothing unless
// overridden.
// Ownership: borrowed by what it is given to, which it outlives. Threads: the thread that does the
// work (start-up for the conversion; the scheduler's or the caller's for a commit).
class RegistrationDatabaseWatcher {
 public:
  virtual ~RegistrationDatabaseWatcher() = default;
  // Step `step` (1 to 4) of the conversion is about to run.
  virtual void BeforeMigrationStep(int step) { static_cast<void>(step); }
  virtual void BeforeCommit() {}
};
