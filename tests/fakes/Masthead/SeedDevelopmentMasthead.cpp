// Seeds the state root of VYD_ROOT as `make run` runs the relay on it, each item only where it is
// missing: the storage paths of the machine settings (SeedStoragePaths), then the development
// masthead (DevelopmentMasthead.h) for the relay's configured port (its own masthead signed again
// when it names another port or cannot be read), and prints what it wrote.
// Exit status 0 on success, 2 with the reason and what to do on stderr otherwise.
#include <cstdio>
#include <exception>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"

int main() {
  const std::string root = MachineStateRoot().Text().StdString();
  // The relay started next says each bad setting and each unreadable line of the hive itself, on
  // its console and in its log: the seeder's own reads stay quiet, so that each is said once.
  FoundationLog::Install({[](UText<UTF8>) { return false; }, nullptr});
  try {
    std::string report = SeedStoragePaths();
    report += SeedDevelopmentMasthead(
        DevelopmentGatherURL(HTTPServerConfiguration::ReadPortNumber("VYDRelay")));
    std::fputs(report.c_str(), stdout);
    return 0;
  } catch (...) {
    std::fprintf(stderr,
                 "Cannot seed the state root %s: %s\n"
                 "Mend that and run it again; to begin afresh instead, remove %s (its settings, "
                 "databases and log go with it).\n",
                 root.c_str(), DescribeCurrentException().Text().StdString().c_str(), root.c_str());
    return 2;
  }
}
