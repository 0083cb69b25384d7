#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "Relay/ReportUpload/Uploads/PostFileOptionsManager.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

void SetNumber(const char* module, const char* variable, std::int32_t number) {
  ASSERT_TRUE(WriteConfigurationNumber(kClientSettings, "VYDRelay", module, variable, number));
}
void SetText(const char* module, const char* variable, const std::string& text) {
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", module, variable, text));
}

// Without settings every value is its default, in the units the callers use.
TEST(PostFileOptionsManagerTest, WithoutSettingsEveryValueIsItsDefault) {
  const ScratchDirectory scratch;
  const PostFileOptionsManager options;
  EXPECT_EQ(options.RequestTimeout(), 300'000'000);
  EXPECT_EQ(options.ChunkSize(), 0u);
  EXPECT_EQ(options.ThrottleBytesPerSecond(), 0u);
  EXPECT_EQ(options.ComputerFolderCount(), 100u);
  EXPECT_EQ(options.BufferDirectoryMaxCount(), 10000u);
  EXPECT_EQ(options.BufferDirectoryMaxSize(), 1073741824u);
  EXPECT_EQ(options.CompressedFileMaxSize(), 20971520u);
  EXPECT_FALSE(options.AllowConsoleUploads());
  EXPECT_EQ(UploadCleanupPeriod(), 259'200'000'000);
  // The default buffer directory lies under the state root, and is made when read.
  const FileLocation buffer = options.BufferDirectory();
  EXPECT_EQ(buffer.Text().StdString(),
            MachineStateRoot().Text().StdString() +
                "/Program Files/Tarvok Enterprise/VYD Server/UploadManagerData/BufferDir");
  EXPECT_TRUE(std::filesystem::is_directory(buffer.Text().StdString()));
}

// Settings are read at every call, except the time-out, fixed when the manager is made; 32-bit
// values are unsigned and products are 64-bit.
TEST(PostFileOptionsManagerTest, SettingsCountAtTheNextCallAndTheTimeOutAtTheNextStart) {
  const ScratchDirectory scratch;
  const PostFileOptionsManager options;
  SetNumber("PostFile", "TimeoutSeconds", 10);
  SetNumber("PostFile", "ThrottleKBPS", 1);
  SetNumber("UploadManager", "BufferDirectoryMaxCount", 5);
  SetNumber("UploadManager", "AllowConsoleUploads", 2);
  SetNumber("UploadManager", "CleanupHours", -1);
  EXPECT_EQ(options.RequestTimeout(), 300'000'000);
  EXPECT_EQ(PostFileOptionsManager().RequestTimeout(), 10'000'000);
  EXPECT_EQ(options.ThrottleBytesPerSecond(), 1024u);
  EXPECT_EQ(options.BufferDirectoryMaxCount(), 5u);
  EXPECT_TRUE(options.AllowConsoleUploads());
  // 4294967295 hours do not fit in 64 bits of microseconds: the longest period, not a negative
  // one that would prune every upload at once.
  EXPECT_EQ(UploadCleanupPeriod(), std::numeric_limits<std::int64_t>::max());
  SetNumber("UploadManager", "CleanupHours", 2562047);
  EXPECT_EQ(UploadCleanupPeriod(), 2562047LL * 3'600'000'000LL);
}

// A trailing backslash names the same folder; the upload folders are made inside the buffer
// directory and the server root; a file in the way fails the read.
TEST(PostFileOptionsManagerTest, PathsNameOneFolderAndAreMadeWithTheirParents) {
  const ScratchDirectory scratch;
  PostFileOptionsManager options;
  SetText("UploadManager", "BufferDirectory", "C:\\Data\\BufferDir\\");
  const FileLocation withSeparator = options.BufferDirectory();
  SetText("UploadManager", "BufferDirectory", "C:\\Data\\BufferDir");
  EXPECT_EQ(options.BufferDirectory().Text().StdString(), withSeparator.Text().StdString());
  EXPECT_EQ(options.BufferUploadDirectory().Text().StdString(),
            withSeparator.Text().StdString() + "/sha1");
  EXPECT_TRUE(std::filesystem::is_directory(withSeparator.Text().StdString() + "/sha1"));

  SetText("HTTPServer", "ServerRootPath", scratch.Path("root/www"));
  EXPECT_EQ(options.ConsoleUploadDirectory().Text().StdString(), scratch.Path("root/www/Uploads"));
  EXPECT_TRUE(std::filesystem::is_directory(scratch.Path("root/www/Uploads")));

  WriteFile(scratch.Path("file"), "x");
  SetText("UploadManager", "BufferDirectory", scratch.Path("file"));
  EXPECT_THROW(options.BufferDirectory(), FileFoundError);
}

}  // namespace
