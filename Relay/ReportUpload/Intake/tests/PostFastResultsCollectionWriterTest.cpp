#include <gtest/gtest.h>

#include <string>

#include "Relay/ReportUpload/Buffer/Errors.h"
#include "Relay/ReportUpload/Intake/PostFastResultsCollectionWriter.h"
#include "Relay/ReportUpload/Buffer/QueryResultQueue.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/Relay/ReportUploadTestSupport.h"
#include "tests/fakes/ScratchDirectory.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"

namespace {

// Test locations with a query carbon copy directory and a counter of fast names.
class FastLocations : public TestFileLocations {
 public:
  using TestFileLocations::TestFileLocations;
  std::optional<FileLocation> GetQueryCarbonCopyDirectory() override { return copies; }
  FileLocation NextFastCollectionLocation() override {
    return FileLocation(BufferPath() + "/Fast/" + std::to_string(++names));
  }
  std::optional<FileLocation> copies;
  int names = 0;
};

void Send(DataReceiver& receiver, const std::string& bytes) {
  receiver.Begin();
  receiver.Write(bytes.data(), bytes.data() + bytes.size());
  receiver.End();
}

TEST(PostFastResultsCollectionWriterTest, QueuesEachEndedReportWithItsKind) {
  ScratchDirectory scratch;
  const ConfiguredBodySizeLimit bodyLimit;
  QueryResultQueue queue(bodyLimit);
  FastLocations locations(scratch.Path());
  locations.copies = scratch.Location("copies");
  std::filesystem::create_directories(scratch.Path("copies"));
  QueryResultQueue::Reservation reservation = queue.Reserve(1000);
  WriteRoom::Uncounted room;
  PostFastResultsCollectionWriter writer(reservation, room);
  Send(writer.OpenReport(locations, false), std::string("plain\0report", 12));
  Send(writer.OpenReport(locations, true), "##SC001 as is");
  DataReceiver& abandoned = writer.OpenReport(locations, false);
  abandoned.Begin();
  abandoned.Write("par", "par" + 3);

  QueryResultQueue::Entries queued = queue.Take(0);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued.front().kind, 0u);
  EXPECT_EQ(queued.front().text.Text().StdString(), std::string("plain\0report", 12));
  EXPECT_EQ(queued.back().kind, 1u);
  EXPECT_EQ(queued.back().text, UText<UTF8>("##SC001 as is"));
  // One copy, of the plain report, under the fast counter's first name; none of the others.
  writer.OpenReport(locations, true);  // drops the abandoned copy's temporary file
  EXPECT_EQ(FilesIn(scratch.Path("copies")),
            (std::map<std::string, std::string>{{"1", std::string("plain\0report", 12)}}));
  EXPECT_FALSE(std::filesystem::exists(locations.BufferPath() + "/Fast"));
}

// A report that outgrows the request's reservation (a body that inflates) takes more room while
// the queue has it; past that the write is refused before the bytes are kept, and nothing of the
// report is queued.
TEST(PostFastResultsCollectionWriterTest, AReportGrowsItsReservationWhileThereIsRoom) {
  ScratchDirectory scratch;
  const ConfiguredBodySizeLimit bodyLimit;
  QueryResultQueue queue(bodyLimit);
  ASSERT_TRUE(
      WriteConfigurationNumber(kClientSettings, "VYDRelay", "Query", "ResultsMemoryLimit", 1));
  FastLocations locations(scratch.Path());
  QueryResultQueue::Reservation reservation = queue.Reserve(100);
  WriteRoom::Uncounted room;
  PostFastResultsCollectionWriter writer(reservation, room);
  const std::string big(600000, 'b');
  Send(writer.OpenReport(locations, false), big);
  EXPECT_EQ(queue.TotalBytes(), 600084u);
  EXPECT_EQ(reservation.HeldBytes(), 0u);

  const QueryResultQueue::Reservation other = queue.Reserve(400000);
  DataReceiver& receiver = writer.OpenReport(locations, false);
  receiver.Begin();
  EXPECT_THROW(receiver.Write(big.data(), big.data() + 48500), QueryResultQueueFull);
  EXPECT_EQ(queue.TotalBytes(), 600084u);
  EXPECT_EQ(queue.ReservedBytesForTest(), 400000u);
}

}  // namespace
