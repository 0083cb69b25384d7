#pragma once
#include <cstdint>

class BufferTreeWalk;

// What a buffer counts outside its ledgers: what the last walk found, what came into the walked
// trees since that no finished walk saw (admitted: ended reservations' reports, an upload's bytes
// written into the tree, a container the forwarder made), and the reports that living requests
// published, which a walk or the admitted count may count too while the requests' holds count
// them (so they are left out here meanwhile).
// Threads: none; its owner's lock guards every call.
class BufferCounts {
 public:
  // A walk that began: its number among the walks begun.
  struct WalkStart {
    std::uint64_t number = 0;
  };

  // What was admitted so far is left to the walk that begins (it finds it, or it is gone); what is
  // admitted from now counts on whatever that walk finds. One walk at a time (the owner's scan
  // lock); a walk that fails leaves what it was given counted until one that ends.
  WalkStart BeginWalk() noexcept;
  // The walk that began at `start` found `walk`: its counts replace the last walk's, and what was
  // admitted before it began counts no more; what was admitted while it ran counts on, and what
  // Forget took off meanwhile stays off.
  void EndWalk(const WalkStart& start, const BufferTreeWalk& walk) noexcept;
  // The walks begun so far.
  std::uint64_t WalksBegun() const noexcept { return walksBegun_; }

  // Files and bytes now in the walked trees: counted until a walk that begins later.
  void Admit(std::uint64_t files, std::uint64_t bytes) noexcept;
  // A living request published a report of `bytes` into the walked trees: admitted, and left out
  // while the request holds it.
  void Publish(std::uint64_t bytes) noexcept;
  // Requests no longer hold `files` published reports of `bytes` (their addresses keep them, the
  // buffer's own count has them, or they were withdrawn).
  void Unpublish(std::uint64_t files, std::uint64_t bytes) noexcept;
  // Files that left the walked trees: off the last walk's counts first, then what was admitted
  // before the running walk began, then what was admitted since (never what a walk found before
  // an admission that came later: a report published while a walk runs stays counted).
  void Forget(std::uint64_t files, std::uint64_t bytes) noexcept;

  // What is counted here less the reports living requests hold and what addresses keep of what
  // they posted (`kept`, counted in the ledgers).
  std::uint64_t OutsideFiles(std::uint64_t keptFiles) const noexcept;
  std::uint64_t OutsideBytes(std::uint64_t keptBytes) const noexcept;
  std::uint64_t PartialFiles() const noexcept { return partialFiles_; }

 private:
  std::uint64_t walksBegun_ = 0;
  std::uint64_t walkedFiles_ = 0;
  std::uint64_t walkedBytes_ = 0;
  std::uint64_t partialFiles_ = 0;
  // Admitted before the running walk began (left to it), and since.
  std::uint64_t earlierFiles_ = 0;
  std::uint64_t earlierBytes_ = 0;
  std::uint64_t admittedFiles_ = 0;
  std::uint64_t admittedBytes_ = 0;
  std::uint64_t publishedFiles_ = 0;
  std::uint64_t publishedBytes_ = 0;
};
