// "plugin_*" files that anyone able to write into the gather inbox may drop: only the JSON failures
// and NumeralTooLarge leave the reader, and what it answers is consistent with its kind.
#include <cstdint>
#include <string_view>

#include "Relay/Downloads/Plugins/DownloadPluginProcess.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "fuzz/FuzzStreams.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  DownloadPluginMessage message;
  const bool read = FuzzExpecting<InvalidJSON, NoJSONValue, JSONTypeMismatch, NoSuchJSONValue,
                                  DataOverflow, NumeralTooLarge>([&] {
    ConstDataReader reader(FuzzText(bytes));
    message = ReadDownloadPluginMessage(reader);
  });
  if (read) {
    FUZZ_CHECK(message.kind <= DownloadPluginMessage::kStatus);
    FUZZ_CHECK(message.kind == DownloadPluginMessage::kStatus || message.statuses.empty());
    FUZZ_CHECK(message.kind == DownloadPluginMessage::kAdd || !message.location.has_value());
  }
  return 0;
}
