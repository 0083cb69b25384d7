/*
 * Ties a SQLite transaction to a scope: the constructor begins it, Commit ends it, and the
 * destructor rolls back whatever is still active.
 */
#include "Shared/Portable/Vantreel/SQLite/Transaction.h"

#include <sqlite3.h>

#include "Shared/Portable/Vantreel/SQLite/Database.h"

namespace SQLite {

Transaction::Transaction(sqlite3* connection, int kind) : connection_(connection), active_(true) {
  // When Exec raises here the destructor does not run, so the flag already set to true causes no
  // rollback.
  switch (kind) {
    case kDeferredTransaction:
      Exec(connection_, "begin deferred transaction");
      break;
    case kImmediateTransaction:
      Exec(connection_, "begin immediate transaction");
      break;
    case kExclusiveTransaction:
      Exec(connection_, "begin exclusive transaction");
      break;
    default:
      break;
  }
}

// Runs the rollback directly: it cannot raise, and its result is dropped.
Transaction::~Transaction() {
  if (active_) {
    sqlite3_exec(connection_, "rollback transaction", nullptr, nullptr, nullptr);
  }
}

void Transaction::Commit() {
  Exec(connection_, "commit transaction");
  // Reached only when the commit did not raise.
  active_ = false;
}

}  // namespace SQLite
