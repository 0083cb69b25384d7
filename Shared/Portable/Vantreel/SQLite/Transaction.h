#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/SQLite/Errors.h"

namespace SQLite {

// Kinds of Transaction.
inline constexpr int kDeferredTransaction = 0;   // "begin deferred transaction"
inline constexpr int kImmediateTransaction = 1;  // "begin immediate transaction"
inline constexpr int kExclusiveTransaction = 2;  // "begin exclusive transaction"

// A scoped transaction on a connection (borrowed; it must outlive the transaction). Construction
// begins it, raising SQLite::Error when the begin fails (nothing is rolled back then); another kind
// than 0-2 begins nothing and is still active. Commit ends it; a transaction that is still active
// when destroyed, also after a Commit that raised, is rolled back and the rollback's failures are
// dropped.
// A transaction that writes begins with kImmediateTransaction: it takes the write lock at once,
// waiting in the busy handler while another connection holds it. A deferred transaction that has
// read and then writes fails at once with "database is locked (SQLite error 0-5)" when another
// connection holds the write lock, without waiting; use kDeferredTransaction only to read.
// Threads: the thread of the connection.
class Transaction {
 public:
  Transaction(sqlite3* connection, int kind);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Runs "commit transaction" and only then stops being active; a failing commit raises and leaves
  // the transaction active, so its destructor rolls back.
  void Commit();
  bool IsActive() const noexcept { return active_; }

 private:
  sqlite3* connection_;
  bool active_;
};

}  // namespace SQLite
