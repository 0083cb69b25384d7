/*
 * Runs the download status writers and name look-ups against known values and compares the text
 * they give. Each writer works on a real XMLWriter over a memory buffer, and a helper cuts the
 * content of the one element back out. Values cast from numbers outside the tables have to end in
 * an exception, not in some text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Relay/Downloads/Targets/Errors.h"
#include "Relay/Downloads/Status/DownloadMirrorActionStatus.h"
#include "Relay/Downloads/Status/DownloadStatusWriters.h"
#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"
#include "Shared/Portable/Vantreel/Exceptions/Errors.h"
#include "Shared/Portable/Vantreel/XML/XMLWriter.h"

namespace {

// The text that the writer puts into a lone element <e>.
std::string Written(const std::function<void(XMLWriter&)>& write) {
  UStringBuilder<UTF8> output;
  XMLWriter writer(output, 2);
  writer.StartDocument(false);
  writer.StartElement("e");
  write(writer);
  writer.EndDocument(true);
  const std::string text = output.Text().StdString();
  // The 3 steps over "<e>" itself: in "<e>NEW</e>" the cut starts at the N and runs up to "</e>".
  const std::size_t open = text.find("<e>") + 3;
  return text.substr(open, text.find("</e>") - open);
}

TEST(DownloadStatusWritersTest, NamesAndNumbersAreWrittenExactly) {
  // The expected text also labels the trace of its case. 4294967295 is the largest 32-bit unsigned
  // value, so a writer that went through a signed type would show up here.
  const struct {
    std::function<void(XMLWriter&)> write;
    std::string text;
  } cases[] = {
      {[](XMLWriter& w) {
         WriteDownloadMirrorActionStatus(w, DownloadMirrorActionStatus::kFailed);
       },
       "Failed"},
      {[](XMLWriter& w) {
         WriteDownloadMirrorActionStatus(w, DownloadMirrorActionStatus::kInProgress);
       },
       "InProgress"},
      {[](XMLWriter& w) {
         WriteDownloadMirrorActionStatus(w, DownloadMirrorActionStatus::kPending);
       },
       "Pending"},
      {[](XMLWriter& w) { WriteDownloadError(w, DownloadError::kDownloadWhitelistFailure); },
       "DownloadWhitelistFailure"},
      {[](XMLWriter& w) { WriteDownloadError(w, DownloadError::kRemovedFromCache); },
       "RemovedFromCache"},
      {[](XMLWriter& w) { WriteDownloadError(w, DownloadError::kGeneric); }, "Generic"},
      {[](XMLWriter& w) { WriteDownloadStateStatus(w, DownloadStateStatus::kRequestSubmitted); },
       "REQUEST_SUBMITTED"},
      {[](XMLWriter& w) { WriteDownloadStateStatus(w, DownloadStateStatus::kNew); }, "NEW"},
      {[](XMLWriter& w) { WriteDownloadNumber(w, 0); }, "0"},
      {[](XMLWriter& w) { WriteDownloadNumber(w, 4294967295u); }, "4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Written(c.write), c.text);
  }
}

TEST(DownloadStatusWritersTest, ValuesOutsideTheirTablesAreRefused) {
  // Gives the message of the RequirementFailure that the body raises. A body that returns normally
  // gives "no failure", which lacks the expected ending and so fails the check.
  const auto requirement = [](const std::function<void()>& body) {
    try {
      body();
    } catch (const RequirementFailure& failure) {
      return failure.Message().StdString();
    }
    return std::string("no failure");
  };
  EXPECT_THAT(requirement([] { DownloadMirrorActionStatusName(DownloadMirrorActionStatus(4)); }),
              ::testing::EndsWith("(false)"));
  EXPECT_THAT(requirement([] { DownloadErrorName(DownloadError(3)); }),
              ::testing::EndsWith("(false)"));
  // This writer refuses with an exception type of its own, which leaves Written before there is
  // any text to cut.
  EXPECT_THROW(Written([](XMLWriter& w) { WriteDownloadStateStatus(w, DownloadStateStatus(7)); }),
               InvalidDownloadStateStatus);
}

}  // namespace
