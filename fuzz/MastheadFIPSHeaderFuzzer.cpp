// The action-site masthead as start-up reads it before anything is verified: a multipart/signed
// message whose signed content's "x-vyd-require-fips-cryptography" header decides FIPS mode and
// whose "x-plomet-site-gather-url" header names the action site. The input is the file's bytes.
// Read whole and read one byte at a time, the answers are the same.
#include <string>

#include "Relay/GatherService/Masthead/MastheadFIPSStandIn.h"
#include "Relay/GatherService/Masthead/UnverifiedMastheadHeader.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "fuzz/FuzzSupport.h"

namespace {

// Hands out the text one byte per read.
class ByteByByteReader : public DataReader {
 public:
  explicit ByteByByteReader(UText<UTF8> text) : text_(text), next_(text.begin()) {}
  void Rewind() override { next_ = text_.begin(); }
  bool AtEnd() override { return next_ == text_.end(); }
  void ReadSome(MutableByteRange& range) override {
    if (next_ != text_.end() && !range.IsFull()) {
      *range.position++ = *next_++;
    }
  }

 private:
  UText<UTF8> text_;
  const char* next_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UText<UTF8> text(reinterpret_cast<const char*>(data),
                         reinterpret_cast<const char*>(data) + size);
  bool whole = false;
  bool piecewise = false;
  const bool wholeRead = FuzzExpecting<NotASignedMessage, InvalidMIMEData>([&] {
    ConstDataReader reader(text);
    whole = ReadMastheadRequiresFIPSHeader(reader);
  });
  const bool piecewiseRead = FuzzExpecting<NotASignedMessage, InvalidMIMEData>([&] {
    ByteByByteReader reader(text);
    piecewise = ReadMastheadRequiresFIPSHeader(reader);
  });
  FUZZ_CHECK(wholeRead == piecewiseRead);
  FUZZ_CHECK(whole == piecewise);

  std::string wholeURL;
  std::string piecewiseURL;
  const bool wholeURLRead = FuzzExpecting<NotASignedMessage, InvalidMIMEData>([&] {
    ConstDataReader reader(text);
    StringReceiver url(wholeURL);
    ReadUnverifiedMastheadHeader(reader, "x-plomet-site-gather-url", url);
  });
  const bool piecewiseURLRead = FuzzExpecting<NotASignedMessage, InvalidMIMEData>([&] {
    ByteByByteReader reader(text);
    StringReceiver url(piecewiseURL);
    ReadUnverifiedMastheadHeader(reader, "x-plomet-site-gather-url", url);
  });
  FUZZ_CHECK(wholeURLRead == piecewiseURLRead && wholeURLRead == wholeRead);
  FUZZ_CHECK(wholeURL == piecewiseURL);
  return 0;
}
