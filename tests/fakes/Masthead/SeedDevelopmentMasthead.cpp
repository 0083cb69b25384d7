// Seeds the state root of VYD_ROOT with the development masthead (DevelopmentMasthead.h), each
// item only where it is missing, and prints what it wrote. `make run` calls it before the relay.
// Exit status 0 on success, 2 with the reason on stderr otherwise.
#include <cstdio>
#include <exception>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"

int main() {
  try {
    const std::string report = SeedDevelopmentMasthead();
    std::fputs(report.c_str(), stdout);
    return 0;
  } catch (...) {
    std::fprintf(stderr, "Cannot seed the development masthead: %s\n",
                 DescribeCurrentException().Text().StdString().c_str());
    return 2;
  }
}
