// The download whitelist file: lines that admins edit, each compiled as an expression, and a URL
// matched against them. The input is the URL, a zero byte and the file. Load lets out only the
// file layer's failures and the conversion's; Matches raises nothing.
#include <string>

#include "Relay/Downloads/Manager/DownloadWhitelist.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Text/CharacterSetResult.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzScratchDirectory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::string url(input.TakeUntil('\0'));
  const std::string path = FuzzScratchDirectory() + "/DownloadWhitelist.txt";
  WriteFuzzFile(path, input.Rest());

  DownloadWhitelist whitelist(CharacterSetNames("US-ASCII", "US-ASCII"));
  FuzzExpecting<FileIOError, CharacterSetResult>([&] { whitelist.Load(FileLocation(path)); });
  whitelist.Matches(UText<UTF8>(url));
  whitelist.Clear();
  FUZZ_CHECK(!whitelist.Matches(UText<UTF8>(url)));
  return 0;
}
