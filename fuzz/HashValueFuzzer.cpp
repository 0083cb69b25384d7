// Hash values from peers: the JSON object of a download or notification ({"algorithm", "value"},
// ReadHashValue) and the binary form kept in state files (OpenSSLHashValue::ReadBinary). The first
// byte chooses the form. A value read either way writes back into a form that reads as the same
// value.
#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/DataWriter.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/JSON/ParseJSON.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "fuzz/FuzzSupport.h"

namespace {

class StringWriter : public DataWriter {
 public:
  void Write(const char* begin, const char* end) override { bytes.append(begin, end); }
  std::string bytes;
};

// The value written in binary form reads back as itself.
void CheckBinaryRoundTrip(const OpenSSLHashValue& value) {
  StringWriter writer;
  value.WriteBinary(writer);
  ConstDataReader reader(writer.bytes);
  const OpenSSLHashValue again = OpenSSLHashValue::ReadBinary(reader);
  FUZZ_CHECK(again.AlgorithmNID() == value.AlgorithmNID());
  FUZZ_CHECK(again.Bytes() == value.Bytes());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (InitializeOpenSSL(false), true);
  (void)started;
  FuzzInput input(data, size);
  const bool binary = input.TakeByte() % 2 == 1;
  const std::string_view rest = input.Rest();
  ConstDataReader reader(rest.data(), rest.data() + rest.size());
  if (binary) {
    FuzzExpecting<FormatError, OpenSSLBadHashValueAlgorithm, NoMoreData>(
        [&] { CheckBinaryRoundTrip(OpenSSLHashValue::ReadBinary(reader)); });
    return 0;
  }
  FuzzExpecting<InvalidJSON, NoJSONValue, DataOverflow, NoSuchJSONValue, JSONTypeMismatch,
                InvalidHexDigit, OpenSSLBadHashValueAlgorithm>([&] {
    const OpenSSLHashValue value = ReadHashValue(ParseJSON(reader));
    FUZZ_CHECK(value.AlgorithmNID() != 0);
    if (!value.IsEmpty()) {
      FUZZ_CHECK(HashValueFromHex(value.ToHex(), value.AlgorithmNID()) == value);
    }
    CheckBinaryRoundTrip(value);
  });
  return 0;
}
