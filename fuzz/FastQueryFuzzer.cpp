// Fast questions inside notifications from the parent (ReadFastQuery). A question read writes
// back, with its target list, into an object that reads as the same question.
#include <cstdint>
#include <string>

#include "Relay/ReportUpload/FastQuery/FastQuery.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/JSON/JSONWriter.h"
#include "Shared/Portable/Vantreel/JSON/ParseJSON.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "fuzz/FuzzSupport.h"

namespace {

// Returns the question as JSON text. WriteFastQuery runs between the writer's Begin and End, so
// its output lands inside the one object they delimit, which ReadFastQuery can take again.
std::string Written(const FastQuery& query) {
  UStringBuilder<UTF8> output;
  JSONWriter writer(output);
  writer.Begin();
  WriteFastQuery(writer, query);
  writer.End();
  return output.Text().StdString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ConstDataReader reader(reinterpret_cast<const char*>(data),
                         reinterpret_cast<const char*>(data) + size);
  // A listed exception leaves the lambda at once, so the checks below run only for input that was
  // read as a question.
  FuzzExpecting<InvalidJSON, NoJSONValue, DataOverflow, NoSuchJSONValue, JSONTypeMismatch,
                NumeralTooLarge>([&] {
    const FastQuery query = ReadFastQuery(ParseJSON(reader));
    // Without this, the comparison of targetIds at the end would also hold for two absent lists.
    FUZZ_CHECK(query.targetIds.has_value());
    const std::string text = Written(query);
    // Braces are needed: with parentheses this would declare a function taking a parameter named
    // text.
    ConstDataReader again{UText<UTF8>(text)};
    const FastQuery read = ReadFastQuery(ParseJSON(again));
    FUZZ_CHECK(read.queryId == query.queryId && read.operatorId == query.operatorId);
    FUZZ_CHECK(read.queryBody.Text() == query.queryBody.Text());
    FUZZ_CHECK(read.targetIds == query.targetIds);
  });
  return 0;
}
