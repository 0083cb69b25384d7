/*
 * Exercises an object that answers the gather URL of a masthead file and keeps the text until the
 * file's last-write time or size changes. The fixture sets the write time by hand, so a test can
 * alter the time, the size, both or neither and see from the answer whether the file was read
 * again. Further tests cover an absent file, an unsigned one, and the process-wide function that
 * finds the file through the StoragePath setting.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Relay/GatherService/Masthead/Errors.h"
#include "Relay/GatherService/Masthead/MastheadGatherURLStandIn.h"
#include "Relay/GatherService/Masthead/tests/MastheadTestSupport.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

std::string GatherURLHeader(const std::string& url) {
  return "x-plomet-site-gather-url: " + url + "\r\n";
}

class MastheadGatherURLStandInTest : public ::testing::Test {
 protected:
  // Writes the masthead and gives it the last-write time `second` seconds after a fixed moment, so
  // that a test decides whether the file looks changed.
  void WriteMasthead(const std::string& contentHeaders, std::int64_t second) {
    // The time is set after the writing, because writing the file would replace it with the
    // current time.
    WriteFile(file.Text().StdString(), Masthead(contentHeaders));
    FileItem(file).SetLastWriteTime((1'700'000'000 + second) * kMicrosecondsPerSecond);
  }

  ScratchDirectory scratch;
  FileLocation file = scratch.Location("ActionSite.apmm");
  MastheadGatherURLStandIn standIn{[this] { return file; }};
};

// The steps depend on each other, since one object keeps its answer from step to step. A changed
// answer therefore shows that the change of time or size was noticed.
TEST_F(MastheadGatherURLStandInTest, AnswersTheSignedContentsGatherURL) {
  WriteMasthead("x-other: 1\r\n" + GatherURLHeader("http://root.test:52311/sites/actionsite"), 0);
  EXPECT_EQ(standIn.GetGatherURL().Text(), UText<UTF8>("http://root.test:52311/sites/actionsite"));

  // Replaced by a masthead of the same size: its time tells it apart.
  WriteMasthead(GatherURLHeader("http://root.test:52311/sites/actionsitf") + "x-other: 1\r\n", 1);
  EXPECT_EQ(standIn.GetGatherURL().Text(), UText<UTF8>("http://root.test:52311/sites/actionsitf"));

  // Replaced at the same time: its size tells it apart.
  WriteMasthead(GatherURLHeader("  http://other.test/sites/actionsite \t") +
                    GatherURLHeader("http://later.test/sites/actionsite"),
                1);
  // With two gather URL headers the later one is answered.
  EXPECT_EQ(standIn.GetGatherURL().Text(), UText<UTF8>("http://later.test/sites/actionsite"));

  WriteMasthead(GatherURLHeader("  http://other.test/sites/actionsite \t"), 2);
  // The blanks and the tab around the value are not part of the answer.
  EXPECT_EQ(standIn.GetGatherURL().Text(), UText<UTF8>("http://other.test/sites/actionsite"));

  WriteMasthead("x-other: 1\r\n", 3);
  EXPECT_EQ(standIn.GetGatherURL().Text(), UText<UTF8>(""));
}

// The second masthead differs only in the case of "ROOT", so its size is unchanged and its time is
// set to the same moment. The old lower-case text in the answer shows that the new content was not
// read.
TEST_F(MastheadGatherURLStandInTest, ReadsTheFileOnlyWhenItChanged) {
  WriteMasthead(GatherURLHeader("http://root.test:52311/sites/actionsite"), 0);
  EXPECT_EQ(standIn.GetGatherURL().Text(), UText<UTF8>("http://root.test:52311/sites/actionsite"));
  // The same time and size: the text kept is answered, the file not read.
  WriteMasthead(GatherURLHeader("http://ROOT.test:52311/sites/actionsite"), 0);
  EXPECT_EQ(standIn.GetGatherURL().Text(), UText<UTF8>("http://root.test:52311/sites/actionsite"));
}

TEST_F(MastheadGatherURLStandInTest, AnswersNothingWithoutAFileAndRetriesAfterAFailure) {
  EXPECT_EQ(standIn.GetGatherURL().Text(), UText<UTF8>(""));
  WriteMasthead(GatherURLHeader("http://root.test:52311/sites/actionsite"), 0);
  EXPECT_EQ(standIn.GetGatherURL().Text(), UText<UTF8>("http://root.test:52311/sites/actionsite"));
  std::filesystem::remove(file.Text().StdString());
  // The kept URL is not answered once the file is gone.
  EXPECT_EQ(standIn.GetGatherURL().Text(), UText<UTF8>(""));

  // The header alone, without the signed message around it, is refused with an exception and not
  // read as a masthead.
  WriteFile(file.Text().StdString(), GatherURLHeader("http://unsigned.test/sites/actionsite"));
  EXPECT_THROW(standIn.GetGatherURL(), NotASignedMessage);
  // The failure does not stick: as soon as a signed masthead is back, the same object answers its
  // URL.
  WriteMasthead(GatherURLHeader("http://root.test:52311/sites/actionsite"), 0);
  EXPECT_EQ(standIn.GetGatherURL().Text(), UText<UTF8>("http://root.test:52311/sites/actionsite"));
}

// The process's stand-in reads the action-site masthead in the client's storage folder.
TEST(GetGatherURLStandInTest, ReadsTheActionSiteMasthead) {
  const ScratchDirectory scratch;
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                       "StoragePath", "client"));
  // A storage folder that does not exist yet gives an empty answer, not an exception.
  EXPECT_EQ(GetGatherURLStandIn().Text(), UText<UTF8>(""));
  std::filesystem::create_directories(scratch.Path("client"));
  WriteFile(scratch.Path("client/ActionSite.apmm"),
            Masthead(GatherURLHeader("http://root.test:52311/sites/actionsite")));
  EXPECT_EQ(GetGatherURLStandIn().Text(), UText<UTF8>("http://root.test:52311/sites/actionsite"));
  // A URL was answered just before, yet clearing the setting raises. The location is thus looked
  // up again and the kept text does not hide the missing setting.
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                       "StoragePath", ""));
  EXPECT_THROW(GetGatherURLStandIn(), UnknownMastheadLocation);
}

}  // namespace
