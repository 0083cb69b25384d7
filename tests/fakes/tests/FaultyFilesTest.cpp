/*
 * Exercises the fault guards on real files in a scratch folder: a deletion, a rename or a read
 * that is made to fail. A guard's scope is the time its fault is armed, so each test constructs
 * one, drives the file calls through it and compares the error code. The fixture builds the folder
 * anew for every test, which leaves each test free to move or delete its files.
 */
#include "tests/fakes/FaultyFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/TreeOperations.h"
#include "tests/fakes/Errors.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the bytes are flushed and the file closed before the function
// returns.
void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path) << bytes; }

// The armed file is named through a linked folder; the calls name it by its real folder, or by a
// descriptor of that folder and the bare name.
class FaultyFilesTest : public testing::Test {
 protected:
  // The members are initialised before this body runs, so armed_ is formed while neither the link
  // nor the file exists yet; the guards are made later, in the tests.
  FaultyFilesTest() {
    fs::create_directory(scratch_.Path("real"));
    fs::create_directory_symlink(scratch_.Path("real"), scratch_.Path("link"));
    WriteFile(scratch_.Path("real/armed"), "armed");
    WriteFile(scratch_.Path("real/other"), "other");
  }

  // Must stay declared before armed_, which is initialised from it.
  ScratchDirectory scratch_;
  const FileLocation armed_ = scratch_.Location("link/armed");
};

// An exception of another type is not caught here and fails the test itself.
template <class Call>
void ExpectFileError(Call call, int code) {
  try {
    call();
    ADD_FAILURE() << "nothing thrown";
  } catch (const FileIOError& e) {
    EXPECT_EQ(e.Code(), static_cast<std::uint32_t>(code));
  }
}

TEST_F(FaultyFilesTest, DeletionsFailForTheArmedFileAloneAndOnlyWhileArmed) {
  {
    const FailingDeletions failing(armed_);
    ExpectFileError([&] { DeleteFileItemChecked(scratch_.Location("real/armed")); }, EACCES);
    ExpectFileError([&] { DeleteTreeChecked(scratch_.Location("real")); }, EACCES);
    EXPECT_TRUE(fs::exists(scratch_.Path("real/armed")));

    // The removal of a folder by the armed name is no deletion of the file.
    fs::remove(scratch_.Path("real/armed"));
    fs::create_directory(scratch_.Path("real/armed"));
    const int folder = open(scratch_.Path("real").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    // AT_REMOVEDIR makes unlinkat act as rmdir, so it must pass although folder and name match the
    // armed file.
    EXPECT_EQ(unlinkat(folder, "armed", AT_REMOVEDIR), 0);
    close(folder);
    // Puts a file back under the armed name, so that the deletion after the block shows the fault
    // ended with the guard.
    WriteFile(scratch_.Path("real/armed"), "armed");
  }
  DeleteTreeChecked(scratch_.Location("real"));
  EXPECT_FALSE(fs::exists(scratch_.Path("real")));
}

// A move's rename counts, whether plain or not replacing; an exchange neither counts nor fails.
TEST_F(FaultyFilesTest, RenamesFailOnceAfterThePassingOnesAndExchangesAreLeftAlone) {
  const std::string a = scratch_.Path("real/armed");
  const std::string b = scratch_.Path("real/other");
  const std::string c = scratch_.Path("real/moved");
  // One rename passes before the fault: the exchange is not counted, a to c passes, c to a fails
  // with EXDEV, and the repeat of it passes.
  const RenameAcrossDevices acrossDevices(1);
  EXPECT_EQ(renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
  EXPECT_EQ(rename(a.c_str(), c.c_str()), 0);
  errno = 0;
  EXPECT_EQ(renameat2(AT_FDCWD, c.c_str(), AT_FDCWD, a.c_str(), RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EXDEV);
  // The failed rename left the file in place, which the last rename needs.
  EXPECT_TRUE(fs::exists(c));
  EXPECT_EQ(rename(c.c_str(), a.c_str()), 0);
}

TEST_F(FaultyFilesTest, ReadsFailThroughTheArmedFileAlone) {
  const FailingReads failing(armed_);
  // Five bytes are the whole of either file, "armed" or "other".
  char bytes[5];
  for (const char* name : {"real/armed", "real/other"}) {
    SCOPED_TRACE(name);
    WindowsPlatform::FileReadingPath path;
    path.Open(scratch_.Location(name), false);
    FileReader reader(path, 0);
    if (std::string(name) == "real/armed") {
      ExpectFileError([&] { reader.ReadExactly(bytes, bytes + sizeof bytes); }, EIO);
    } else {
      reader.ReadExactly(bytes, bytes + sizeof bytes);
      EXPECT_EQ(std::string(bytes, sizeof bytes), "other");
    }
  }
}

// Two guards of one kind would disarm each other's fault.
TEST_F(FaultyFilesTest, ASecondGuardOfAKindRaisesAndLeavesTheFirstArmed) {
  const FailingDeletions failing(armed_);
  EXPECT_THROW(FailingDeletions{scratch_.Location("real/other")}, TestFixtureError);
  const FailingReads reads(armed_);  // another kind
  // Still fails after the refused guard, while the file that guard named can be deleted.
  ExpectFileError([&] { DeleteFileItemChecked(armed_); }, EACCES);
  DeleteFileItemChecked(scratch_.Location("real/other"));
}

}  // namespace
