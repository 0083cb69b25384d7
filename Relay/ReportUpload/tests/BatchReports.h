#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "Relay/ReportUpload/PostResultsCollectionDirectoryWriter.h"
#include "Relay/ReportUpload/ReportDecoder.h"
#include "Relay/ReportUpload/tests/ReportUploadTestSupport.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileReader.h"

// The plain reports in a batch as the parent gets it: a stored container of a result archive
// whose sections are compressed containers of result archives, one section per report (or, for a
// report forwarded as it came, the report itself). Decoded in "outer" and "inner" of the work
// folder, which are emptied first; the state root is not changed, so that other threads may go on.
inline std::vector<std::string> ReportsInBatch(const std::string& batch,
                                               const std::string& workFolder) {
  std::filesystem::remove_all(workFolder + "/outer");
  std::filesystem::remove_all(workFolder + "/inner");
  std::filesystem::create_directories(workFolder);
  TestFileLocations outer(workFolder + "/outer");
  {
    ReportDecoder decoder(outer, ReportKeyList());
    PostResultsCollectionDirectoryWriter writer;
    ConstDataReader reader(batch);
    decoder.ProcessReport(writer, reader);
  }
  std::vector<std::string> reports = ContentsIn(outer.BufferPath());
  TestFileLocations inner(workFolder + "/inner");
  for (const std::string& container : ContentsIn(outer.BufferPath() + "/ForwardingBufferDir")) {
    ConstDataReader source(container);
    CompressedFileReader plain;
    plain.Open(source);
    ReportDecoder decoder(inner, ReportKeyList());
    PostResultsCollectionDirectoryWriter writer;
    decoder.ProcessReport(writer, plain);
  }
  for (const std::string& report : ContentsIn(inner.BufferPath())) {
    reports.push_back(report);
  }
  return reports;
}
