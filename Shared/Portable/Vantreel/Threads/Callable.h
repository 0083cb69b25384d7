#pragma once

// The base of every thread body: Thread, ThreadGroup and BackgroundWorker run a body's Run on the
// new thread. Only the form without arguments and result exists (Callable<> is
// Callable<void (*)(void)>). An exception that leaves Run ends the process, so a body catches what
// it can handle (per step, logging it) or is a CallableFunction. Ownership: whoever started the
// thread owns the body, which must outlive the thread.
template <class Signature = void (*)(void)>
class Callable;

template <>
class Callable<void (*)(void)> {
 public:
  virtual ~Callable() = default;
  virtual void Run() = 0;
};
