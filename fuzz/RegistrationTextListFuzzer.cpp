// Legacy text registration lists, read once at start-up: a file either reads as registrations, its
// unreadable lines counted and skipped, or fails with the decoder's documented failures; every
// registration is kept under its own ComputerID.
#include <map>
#include <string>

#include "Relay/ClientRegister/LegacyRegistration.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/CharacterSetResult.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzScratchDirectory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = FuzzScratchDirectory() + "/registrationlist.txt";
  WriteFuzzFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
  std::map<std::uint64_t, LegacyRegistration> registrations;
  std::size_t invalidLines = 0;
  if (!FuzzExpecting<CharacterSetResult, ExpectedFileEncodingMismatch>(
          [&] { registrations = ParseRegistrationTextList(FileLocation(path), &invalidLines); })) {
    return 0;
  }
  for (const auto& [computerID, registration] : registrations) {
    FUZZ_CHECK(registration.computerID == computerID);
    FUZZ_CHECK(registration.address.IsValid());
  }
  return 0;
}
