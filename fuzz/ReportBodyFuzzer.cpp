// Posted report bodies (ReportDecoder::ProcessReport), handed to a writer that keeps the reports
// in memory. The first byte chooses whether the relay holds a key (the test PKI's recipient) and
// how many bytes each read gives; the rest is the body. Only the failures that decoding documents
// may leave it, every report is given one Begin, its bytes and at most one End, and a body that is
// none of the wrapped kinds is published as one plain report, unchanged. What need not change
// between inputs is made once per process: the setting it writes, the report folders and the
// decryption key, which each input's list refers to again instead of duplicating it. Reports never
// reach a disk (PostResultsCollectionDirectoryWriter's own tests cover storing them), so an input
// costs no file syncs.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "Relay/ReportUpload/Intake/PostResultsWriter.h"
#include "Relay/ReportUpload/Intake/ReportDecoder.h"
#include "Relay/ReportUpload/Store/ReportKeyPair.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateAndKey.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/Errors.h"
#include "fuzz/FuzzSupport.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/Relay/ReportUploadTestSupport.h"

namespace {

// A reader that gives at most `step` bytes per ReadSome.
class SteppingReader : public ConstDataReader {
 public:
  SteppingReader(const std::string& bytes, std::size_t step)
      : ConstDataReader(bytes), step_(step) {}
  DataReader& ReadExactly(char* begin, char* end) override {
    return DataReader::ReadExactly(begin, end);
  }
  void ReadSome(MutableByteRange& range) override {
    MutableByteRange part(range.position,
                          range.position + std::min<std::size_t>(range.Length(), step_));
    ConstDataReader::ReadSome(part);
    range.position = part.position;
  }

 private:
  std::size_t step_;
};

bool IsWrapped(const std::string& body) {
  for (const std::string& tag : {std::string("##SE001", 8), std::string("##SC001", 8),
                                 std::string("##SN001", 8), std::string("PRFILE:")}) {
    if (body.compare(0, tag.size(), tag) == 0) {
      return true;
    }
  }
  return false;
}

// One report as decoding gave it.
struct HeldReport {
  bool forwardAsIs = false;
  bool begun = false;
  bool ended = false;
  std::string bytes;
};

// Keeps each report in memory and checks the order of the calls it gets.
class MemoryReportWriter : public PostResultsWriter {
 public:
  DataReceiver& OpenReport(PostResultsFileLocations&, bool forwardAsIs) override {
    reports_.push_back(HeldReport{forwardAsIs, false, false, {}});
    return *this;
  }
  void Begin() override {
    FUZZ_CHECK(!reports_.empty() && !reports_.back().begun);
    reports_.back().begun = true;
  }
  void Write(const char* begin, const char* end) override {
    FUZZ_CHECK(!reports_.empty() && reports_.back().begun && !reports_.back().ended);
    reports_.back().bytes.append(begin, end);
  }
  void End() override {
    FUZZ_CHECK(!reports_.empty() && reports_.back().begun && !reports_.back().ended);
    reports_.back().ended = true;
  }

  // The reports that reached their End.
  std::vector<HeldReport> Published() const {
    std::vector<HeldReport> published;
    std::copy_if(reports_.begin(), reports_.end(), std::back_inserter(published),
                 [](const HeldReport& report) { return report.ended; });
    return published;
  }

 private:
  std::vector<HeldReport> reports_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TestFileLocations locations(FuzzScratchDirectory() + "/reports");
  // The relay's key, duplicated once.
  static const SharedCertificateAndKey key(ReportKeyPair(TestPKI::Instance().Encryption()));
  FuzzInput input(data, size);
  const std::uint8_t choice = input.TakeByte();
  const std::string body(input.Rest());
  ReportKeyList keys;
  if (choice % 2 == 1) {
    keys.Add(SharedCertificateAndKey(key));
  }
  // What one request may inflate, kept small so that a run stays fast.
  constexpr std::uint64_t kInflationBudget = 1u << 20;
  ReportDecoder decoder(locations, std::move(keys), kInflationBudget);
  MemoryReportWriter writer;
  SteppingReader reader(body, 1 + choice / 2 % 16);
  const bool decoded =
      FuzzExpecting<NoMoreData, FormatError, FileStartingBytesNotRecognized, ZlibError,
                    UntrustedByteLimitExceeded, ASN1Decode_Failed, PKCS7DataDecodeFailed,
                    BIOReadFailed>([&] { decoder.ProcessReport(writer, reader); });
  if (decoded && !IsWrapped(body)) {
    const std::vector<HeldReport> published = writer.Published();
    FUZZ_CHECK(published.size() == 1 && !published[0].forwardAsIs && published[0].bytes == body);
  }
  return 0;
}
