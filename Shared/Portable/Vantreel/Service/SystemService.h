#pragma once
#include <functional>

#include "Shared/Portable/Vantreel/Service/MyNTService.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// The relay's service wrapper: its names, its run and stop callbacks and what its state root must
// hold (none: nothing is checked). Run builds the service for the duration of one command-line
// action (MyNTService, CNTService) and answers the process exit status; the run callback gets the
// console's lines in the console run only. The check must outlive the wrapper.
// Threads: the calling thread.
class SystemService {
 public:
  SystemService(UText<UTF8> serviceName, UText<UTF8> displayName, MyNTService::RunCallback run,
                std::function<void()> stop, const StateRootCheck* stateRoot = nullptr)
      : serviceName_(serviceName),
        displayName_(displayName),
        run_(std::move(run)),
        stop_(std::move(stop)),
        stateRoot_(stateRoot) {}
  virtual ~SystemService() = default;

  // The options' state-root check, when they give none, is the wrapper's.
  int Run(int argc, const char* const* argv,
          CNTService::Options options = CNTService::Options()) const;

 private:
  CopiedUString<UTF8> serviceName_;
  CopiedUString<UTF8> displayName_;
  MyNTService::RunCallback run_;
  std::function<void()> stop_;
  const StateRootCheck* stateRoot_;
};
