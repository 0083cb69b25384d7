#pragma once
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// The service's command line. A switch counts only when it is exactly two characters, "-" and one
// of the lower-case letters below, or exactly "--version"; every other argument is ignored ("-D",
// "/d", "-dd", "--d").
//   --version  print the version at once; later arguments are not examined
//   -d  run in the console at once; later arguments are not examined
//   -i  install, -u remove, -s start, -e stop the installed service (the last one given wins)
//   -l  the next argument is the account of the installation
//   -p  the next argument is a password: refused, a systemd service needs none
// A trailing -l or -p without an argument is ignored.
enum class ServiceAction {
  kRunService,
  kRunInConsole,
  kInstall,
  kUninstall,
  kStart,
  kStop,
  kVersion
};

struct ServiceCommandLine {
  ServiceAction action = ServiceAction::kRunService;
  CopiedUString<UTF8> account;
  bool passwordGiven = false;
};

ServiceCommandLine ParseServiceCommandLine(int argc, const char* const* argv);
