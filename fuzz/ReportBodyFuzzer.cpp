// Posted report bodies (ReportDecoder::ProcessReport) on a scratch root, stored by the collection
// writer. The first byte chooses whether the relay holds a key (the test PKI's recipient) and how
// many bytes each read gives; the rest is the body. Only the failures that decoding documents may
// leave it, and a body that is none of the wrapped kinds is stored as one plain report, unchanged.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "Relay/ReportUpload/PostResultsCollectionDirectoryWriter.h"
#include "Relay/ReportUpload/ReportGroupCommitter.h"
#include "Relay/ReportUpload/ReportDecoder.h"
#include "Relay/ReportUpload/ReportKeyPair.h"
#include "Relay/ReportUpload/tests/ReportUploadTestSupport.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/Errors.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "fuzz/FuzzSupport.h"
#include "tests/fakes/PKI/TestPKI.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool configured = [] {
    FuzzScratchDirectory();
    // What one request may inflate, kept small so that a run stays fast.
    return WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer", "BodySizeLimit",
                                    "1");
  }();
  FUZZ_CHECK(configured);
  FuzzInput input(data, size);
  const std::uint8_t choice = input.TakeByte();
  const std::string body(input.Rest());
  ReportKeyList keys;
  if (choice % 2 == 1) {
    keys.Add(ReportKeyPair(TestPKI::Instance().Encryption()));
  }
  const std::string root = FuzzScratchDirectory() + "/reports";
  std::filesystem::remove_all(root);
  {
    TestFileLocations locations(root);
    ReportDecoder decoder(locations, keys);
    ReportGroupCommitter committer;
    PostResultsCollectionDirectoryWriter writer(committer);
    SteppingReader reader(body, 1 + choice / 2 % 16);
    const bool decoded =
        FuzzExpecting<NoMoreData, FormatError, FileStartingBytesNotRecognized, ZlibError,
                      UntrustedByteLimitExceeded, ASN1Decode_Failed, PKCS7DataDecodeFailed,
                      BIOReadFailed>([&] { decoder.ProcessReport(writer, reader); });
    if (decoded && !IsWrapped(body)) {
      FUZZ_CHECK(ContentsIn(locations.BufferPath()) == std::vector<std::string>{body});
    }
  }
  FUZZ_CHECK(ContentsIn(root + "/BufferDir/TemporaryDir").empty());
  return 0;
}
