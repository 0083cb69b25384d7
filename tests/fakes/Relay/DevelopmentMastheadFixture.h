#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogManager.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/TrustAnchors.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScratchDirectory.h"

// A scratch root seeded with the development masthead (anchors, registrar names, the client's
// "ActionSite.apmm"); the test writes other mastheads signed by the development signer. Critical
// lines are recorded.
struct DevelopmentMastheadFixture : ::testing::Test {
  DevelopmentMastheadFixture() {
    EXPECT_TRUE(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                         "StoragePath", "client"));
    SeedDevelopmentMasthead();
    pki = DevelopmentPKI::LoadOrCreate(scratch.Path("development-pki"));
    LogManager::Instance().Start();
    LogManager::Instance().AddWriter(log);
  }
  ~DevelopmentMastheadFixture() override {
    LogManager::Instance().Stop();
    LogManager::Instance().RemoveWriter(log);
  }

  std::string ActionSiteFile() {
    return GetClientStorageLocation().Text().StdString() + "/ActionSite.apmm";
  }
  // Writes the masthead with the development headers and `more` at the path, with a last-write
  // time of its own (a process-wide counter, so that no two writes look alike).
  void WriteMasthead(const std::string& path, const std::string& more = "",
                     const std::string& gatherURL = kDevelopmentGatherURL) {
    WriteSigned(path, DevelopmentMastheadText(pki, DevelopmentMastheadHeaders(gatherURL) + more));
  }
  void WriteSigned(const std::string& path, const std::string& text) {
    static int writes = 0;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, text);
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++writes));
  }
  // The critical lines so far (flushed while the manager runs on).
  std::vector<std::string> Lines() {
    LogManager::Instance().Flush();
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines()) {
      lines.push_back(line.substr(line.find('|', line.find('|') + 1) + 1));
    }
    return lines;
  }

  ScratchDirectory scratch;
  DevelopmentPKI pki;
  RecordingLogWriter log{{kCriticalChannel}};
};
