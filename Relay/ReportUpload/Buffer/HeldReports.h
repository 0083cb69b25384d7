#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"

// The report files that requests under way published (plain reports and forward-as-is
// containers): the report forwarder passes over them until their request ended, so that a body
// refused part-way can take back what it stored before any of it went up, and its sender's retry
// of the whole body is the only copy that reaches the parent. A request holds each file before it
// moves it into place (so the forwarder never finds it unheld) and releases every file it held
// when it ends, after taking them back on a refusal. Files are told apart by their full path.
// Ownership: the run's report forwarding owns it (ReportForwarding.h) and hands it to the report
// forwarder and, through the post-results plug-in, to each request's writer; both borrow it.
// Threads: any.
class HeldReports {
 public:
  void Hold(const FileLocation& report);
  void Release(const FileLocation& report) noexcept;
  bool IsHeld(const FileLocation& report) const;

 private:
  // Looked up by view, so that a release copies nothing.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const noexcept {
      return std::hash<std::string_view>()(path);
    }
  };
  MutexGuarded<std::unordered_set<std::string, PathHash, std::equal_to<>>> files_;
};
