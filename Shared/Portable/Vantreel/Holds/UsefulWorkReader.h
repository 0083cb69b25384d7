#pragma once
#include <functional>
#include <utility>

#include "Shared/Portable/Vantreel/Data/DataReader.h"

// Reads a request body for a request that holds a share of a resource: before each read it asks
// whether the request's hold did no useful work for the ledger's window (HoldLedger::IsUseless, in
// the resource's own words), and raises HoldEnded (Errors.h) when it did none, so that a body that
// keeps coming but stores nothing (sections that hold nothing, deflate blocks that inflate to
// nothing) ends and gives back what it held.
// Ownership: borrows the body, which must outlive it. Threads: the request's.
class UsefulWorkReader : public DataReader {
 public:
  UsefulWorkReader(DataReader& body, std::function<bool()> isUseless)
      : body_(body), isUseless_(std::move(isUseless)) {}

  void Rewind() override { body_.Rewind(); }
  bool AtEnd() override { return body_.AtEnd(); }
  void ReadSome(MutableByteRange& range) override;

 private:
  DataReader& body_;
  const std::function<bool()> isUseless_;
};
