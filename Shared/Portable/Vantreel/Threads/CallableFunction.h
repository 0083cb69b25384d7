#pragma once
#include <functional>

#include "Shared/Portable/Vantreel/Threads/Callable.h"

// A thread body that calls a function object (a bound call). Run never lets an exception out: one
// that leaves the function is written as a critical line through FoundationLog with its
// DescribeCurrentException text, and the thread then ends normally. An empty function fails that
// way with "call to empty boost::function". Threads: runs on the thread it was started on.
class CallableFunction : public Callable<> {
 public:
  explicit CallableFunction(std::function<void()> function) : function_(std::move(function)) {}
  void Run() override;

 private:
  std::function<void()> function_;
};
