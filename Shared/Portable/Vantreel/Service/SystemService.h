#pragma once
#include <functional>

#include "Shared/Portable/Vantreel/Service/MyNTService.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// The relay's service wrapper: its names and its run and stop callbacks. Run builds the service for
// the duration of one command-line action (MyNTService, CNTService) and answers the action's
// result, the process exit status; the run callback gets the console's lines in the console run
// only. Threads: the calling thread.
class SystemService {
 public:
  SystemService(UText<UTF8> serviceName, UText<UTF8> displayName, MyNTService::RunCallback run,
                std::function<void()> stop)
      : serviceName_(serviceName),
        displayName_(displayName),
        run_(std::move(run)),
        stop_(std::move(stop)) {}
  virtual ~SystemService() = default;

  int Run(int argc, const char* const* argv,
          CNTService::Options options = CNTService::Options()) const;

 private:
  CopiedUString<UTF8> serviceName_;
  CopiedUString<UTF8> displayName_;
  MyNTService::RunCallback run_;
  std::function<void()> stop_;
};
