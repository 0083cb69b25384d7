#pragma once
#include <cstddef>
#include <cstdint>
#include <set>

// An ordered set of digest NIDs (the algorithms to compute in one pass, or those a signed message
// announces). 0 is never inserted. Threads: a plain value.
class HashAlgorithmSet {
 public:
  HashAlgorithmSet() = default;
  explicit HashAlgorithmSet(std::int32_t nid) { Add(nid); }
  HashAlgorithmSet(std::int32_t first, std::int32_t second) {
    Add(first);
    Add(second);
  }

  // Inserts the NID unless it is 0.
  void Add(std::int32_t nid) {
    if (nid != 0) {
      nids_.insert(nid);
    }
  }
  void Union(const HashAlgorithmSet& other) {
    nids_.insert(other.nids_.begin(), other.nids_.end());
  }
  bool Contains(std::int32_t nid) const { return nids_.count(nid) != 0; }
  void Clear() noexcept { nids_.clear(); }
  bool IsEmpty() const noexcept { return nids_.empty(); }
  std::size_t Size() const noexcept { return nids_.size(); }
  // In ascending order.
  std::set<std::int32_t>::const_iterator begin() const noexcept { return nids_.begin(); }
  std::set<std::int32_t>::const_iterator end() const noexcept { return nids_.end(); }

  friend bool operator==(const HashAlgorithmSet&, const HashAlgorithmSet&) = default;

 private:
  std::set<std::int32_t> nids_;
};
