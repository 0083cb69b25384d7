#pragma once

struct FastQuery;

// Where the fast queries of the parent's news are kept for the clients to fetch. The relay's
// QueryStore implements it.
// Ownership: borrowed; the owner outlives every user. Threads: any thread at once.
class FastQuerySink {
 public:
  virtual ~FastQuerySink() = default;
  // True when the query is new (and kept).
  virtual bool Add(const FastQuery& query) = 0;
};
