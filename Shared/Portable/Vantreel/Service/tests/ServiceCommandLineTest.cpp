/*
 * Runs a table of command lines through ParseServiceCommandLine and compares the action, the
 * account and the password mark with those expected. The loop puts a program name in front of each
 * row's arguments, as main receives them, and traces the row's name so that a failure shows which
 * row broke. Unknown arguments are passed over, a later action switch replaces an earlier one, and
 * "-d" or "--version" ends the scan.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Service/ServiceCommandLine.h"

namespace {

struct CommandLineCase {
  const char* name;
  std::vector<const char*> arguments;
  ServiceAction action;
  // Empty when "-l" is absent or has no argument after it.
  const char* account;
  // Set only when an argument follows "-p". That argument is used up: in "-p -d -i" the "-d" is
  // the password, so the scan goes on and "-i" installs.
  bool passwordGiven;
};

const CommandLineCase kCases[] = {
    {"NoSwitchRunsTheService", {}, ServiceAction::kRunService, "", false},
    {"UpperCaseIgnored", {"-D"}, ServiceAction::kRunService, "", false},
    {"SlashIgnored", {"/d"}, ServiceAction::kRunService, "", false},
    {"LongerIgnored", {"-dd"}, ServiceAction::kRunService, "", false},
    {"DoubleDashIgnored", {"--d"}, ServiceAction::kRunService, "", false},
    {"ConsoleStopsTheScan", {"-d", "-i"}, ServiceAction::kRunInConsole, "", false},
    {"ConsoleAfterAnAction", {"-i", "-d"}, ServiceAction::kRunInConsole, "", false},
    {"LastActionWinsRemove", {"-i", "-u"}, ServiceAction::kUninstall, "", false},
    {"LastActionWinsInstall", {"-u", "-i"}, ServiceAction::kInstall, "", false},
    {"StartAndStop", {"-e", "x", "-s"}, ServiceAction::kStart, "", false},
    {"AccountTakesTheNextArgument", {"-l", "relay", "-i"}, ServiceAction::kInstall, "relay", false},
    {"AccountArgumentIsNotASwitch", {"-l", "-i"}, ServiceAction::kRunService, "-i", false},
    {"PasswordIsConsumedAndMarked", {"-p", "-d", "-i"}, ServiceAction::kInstall, "", true},
    {"TrailingAccountIgnored", {"-i", "-l"}, ServiceAction::kInstall, "", false},
    {"TrailingPasswordIgnored", {"-p"}, ServiceAction::kRunService, "", false},
    {"VersionStopsTheScan", {"--version", "-d"}, ServiceAction::kVersion, "", false},
    {"VersionAfterAnAction", {"-i", "--version"}, ServiceAction::kVersion, "", false},
    {"ShortVersionIgnored", {"-v"}, ServiceAction::kRunService, "", false},
};

TEST(ServiceCommandLineTest, OnlyExactTwoCharacterSwitchesCount) {
  for (const CommandLineCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<const char*> argv = {"VYDRelay"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const ServiceCommandLine line =
        ParseServiceCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(line.action, c.action);
    EXPECT_EQ(line.account.Text().StdString(), c.account);
    EXPECT_EQ(line.passwordGiven, c.passwordGiven);
  }
}

}  // namespace
