// The action-site masthead as start-up reads it before anything is verified: a multipart/signed
// message whose signed content's "x-vyd-require-fips-cryptography" header decides FIPS mode and
// whose "x-vyd-pmf-charset" and "x-vyd-report-charset" headers name character sets. The input is
// the file's bytes. Read whole and read one byte at a time, the answers are the same.
#include <string>

#include "Relay/GatherService/Masthead/ReadSignedMastheadMessage.h"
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
    whole = ReadMastheadFlagUnverified(reader);
  });
  const bool piecewiseRead = FuzzExpecting<NotASignedMessage, InvalidMIMEData>([&] {
    ByteByByteReader reader(text);
    piecewise = ReadMastheadFlagUnverified(reader);
  });
  FUZZ_CHECK(wholeRead == piecewiseRead);
  FUZZ_CHECK(whole == piecewise);

  CopiedUString<UTF8> wholeTexts[2];
  CopiedUString<UTF8> piecewiseTexts[2];
  const bool wholeTextsRead = FuzzExpecting<NotASignedMessage, InvalidMIMEData>([&] {
    ConstDataReader reader(text);
    ReadMastheadEncodingUnverified(reader, wholeTexts[0], wholeTexts[1]);
  });
  const bool piecewiseTextsRead = FuzzExpecting<NotASignedMessage, InvalidMIMEData>([&] {
    ByteByByteReader reader(text);
    ReadMastheadEncodingUnverified(reader, piecewiseTexts[0], piecewiseTexts[1]);
  });
  FUZZ_CHECK(wholeTextsRead == piecewiseTextsRead && wholeTextsRead == wholeRead);
  FUZZ_CHECK(wholeTexts[0].Text() == piecewiseTexts[0].Text());
  FUZZ_CHECK(wholeTexts[1].Text() == piecewiseTexts[1].Text());
  return 0;
}
