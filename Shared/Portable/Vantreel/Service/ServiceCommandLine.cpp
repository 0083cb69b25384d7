/*
 * Scans the arguments once, left to right, into a ServiceCommandLine. The switches --version and
 * -d return at once, while the other actions overwrite each other: "-i -s" yields kStart, "-i -d
 * -u" yields kRunInConsole.
 */
#include "Shared/Portable/Vantreel/Service/ServiceCommandLine.h"

#include <cstring>

ServiceCommandLine ParseServiceCommandLine(int argc, const char* const* argv) {
  ServiceCommandLine line;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (std::strcmp(argument, "--version") == 0) {
      line.action = ServiceAction::kVersion;
      return line;
    }
    if (std::strlen(argument) != 2 || argument[0] != '-') {
      continue;
    }
    switch (argument[1]) {
      case 'd':
        line.action = ServiceAction::kRunInConsole;
        return line;
      case 'i':
        line.action = ServiceAction::kInstall;
        break;
      case 'u':
        line.action = ServiceAction::kUninstall;
        break;
      case 's':
        line.action = ServiceAction::kStart;
        break;
      case 'e':
        line.action = ServiceAction::kStop;
        break;
      case 'l':
        if (i + 1 < argc) {
          // Advancing i consumes the value, so an account named "-d" is not taken for a switch.
          line.account = argv[++i];
        }
        break;
      case 'p':
        if (i + 1 < argc) {
          // The password itself is skipped, never stored.
          ++i;
          line.passwordGiven = true;
        }
        break;
      default:
        break;
    }
  }
  return line;
}
