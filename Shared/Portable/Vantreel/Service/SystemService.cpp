/*
 * Fills in the wrapper's own state-root check where the options bring none, then hands the command
 * line to a service that lives for this call.
 */
#include "Shared/Portable/Vantreel/Service/SystemService.h"

int SystemService::Run(int argc, const char* const* argv, CNTService::Options options) const {
  if (options.stateRoot == nullptr) {
    options.stateRoot = stateRoot_;
  }
  MyNTService service(serviceName_, displayName_, run_, stop_, options);
  return service.ProcessCommandLine(argc, argv);
}
