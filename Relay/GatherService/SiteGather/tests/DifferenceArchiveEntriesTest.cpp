/*
 * Checks which archive entry names pass as differences of each kind, and that a stop can end an
 * extraction partway. The name test runs one table against both kinds. The extraction test writes
 * a single archive, unpacks it whole with an interruptor that just counts its checks, then unpacks
 * it again with one that throws at the third check.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "Relay/GatherService/SiteGather/DifferenceArchiveEntries.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Formats/ArchiveWriter.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

TEST(DifferenceArchiveEntriesTest, OnlyDifferenceNamesOfTheKindPass) {
  const std::string sha = "2219fecb861ae82ba2706e49a065c8d155e9f2a6";
  struct Case {
    std::string name;
    bool integral;
    bool manyVersion;
  };
  // No name here passes for both kinds. The near misses each break one rule: sha.substr(1) leaves
  // 39 digits, while the "g" row keeps the length at 40 but is not hexadecimal.
  const Case cases[] = {
      {"__diffsite41", true, false},
      {"__diffsite0", true, false},
      {"__diffsite", false, false},
      {"__diffsite41x", false, false},
      {"__DIFFSITE41", false, false},
      {"__sdirlist", false, false},
      {"__mdirlist_" + sha, false, false},
      {"__alldiffs", false, false},
      {"__diffsite_" + sha + "_to_" + sha, false, true},
      {"__diffsite_" + sha + "_to_" + sha.substr(1), false, false},
      {"__diffsite_" + sha + "_TO_" + sha, false, false},
      {"__diffsite_" + sha.substr(0, 39) + "g_to_" + sha, false, false},
      {"__diffsite_" + sha + "_to_" + sha + "/x", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDifferenceEntryName(UText<UTF8>(c.name), DifferenceEntryNames::kIntegral),
              c.integral);
    EXPECT_EQ(IsDifferenceEntryName(UText<UTF8>(c.name), DifferenceEntryNames::kManyVersion),
              c.manyVersion);
  }
}

// Asks for a stop at its n-th check.
class StopAtCheck : public Interruptor {
 public:
  // The count is raised before it is compared, so the first check is number 1 and an n of 0 never
  // stops anything.
  explicit StopAtCheck(int n) : n_(n) {}
  void CheckForStop() override {
    if (++checks_ == n_) {
      throw StopRequest();
    }
  }
  int Checks() const { return checks_; }

 private:
  int n_;
  int checks_ = 0;
};

// A large archive is extracted read by read, so a stop asked for in its middle ends it there.
TEST(DifferenceArchiveEntriesTest, ExtractionSeesAStopBetweenReads) {
  ScratchDirectory scratch;
  // Random bytes hardly compress, so the archive stays large enough to need many reads; the fixed
  // seed gives the same bytes on each run.
  std::string bytes(512 * 1024, '\0');
  std::mt19937 random(7);
  for (char& c : bytes) {
    c = static_cast<char>(random());
  }
  {
    WindowsPlatform::FileWritingPath output(scratch.Location("archive"),
                                            WindowsPlatform::FileWritingPath::CreateOrTruncateTag());
    WriteRoom::Uncounted room;
    ArchiveWriter writer(output, false, false, room);
    writer.BeginFile("big", 0, bytes.size()).Write(bytes.data(), bytes.data() + bytes.size());
    writer.Finish();
    output.Close();
  }
  std::filesystem::create_directories(scratch.Path("whole"));
  StopAtCheck never(0);
  WriteRoom::Uncounted room;
  ExtractArchiveWatchingStop(scratch.Location("archive"), scratch.Location("whole"), {}, room,
                             never);
  EXPECT_EQ(ReadFile(scratch.Path("whole/big")), bytes);
  // More than four checks in a full run prove that the third one falls before the end of the
  // extraction.
  ASSERT_GT(never.Checks(), 4);

  std::filesystem::create_directories(scratch.Path("cut"));
  StopAtCheck third(3);
  EXPECT_THROW(
      ExtractArchiveWatchingStop(scratch.Location("archive"), scratch.Location("cut"), {}, room,
                                 third),
      StopRequest);
  // Exactly three: the extraction did not poll again after the throw.
  EXPECT_EQ(third.Checks(), 3);
}

}  // namespace
