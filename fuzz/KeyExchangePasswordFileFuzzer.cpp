// The key-exchange password file an administrator writes (UpdatePasswordFileText): any text gives
// a file of whole lines; what it writes needs no further change; a consumed password is gone; and
// a password that matched a line matches nothing in the text left. The first byte chooses whether
// a password is presented, the bytes up to the first 0 are that password, the rest is the file.
#include <string>

#include "Relay/ClientRegister/PlugIns/KeyExchangePasswordFile.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (InitializeOpenSSL(false), true);
  (void)started;
  FuzzInput input(data, size);
  const bool presented = (input.TakeByte() & 1) != 0;
  const std::string_view password = input.TakeUntil('\0');
  const std::string_view file = input.Rest();
  const UText<UTF8> fileText(file.data(), file.data() + file.size());
  const std::optional<UText<UTF8>> given =
      presented ? std::optional<UText<UTF8>>(UText<UTF8>(password.data(),
                                                         password.data() + password.size()))
                : std::nullopt;
  PasswordFileUpdate update;
  FuzzExpecting<>([&] { update = UpdatePasswordFileText(fileText, given); });
  FUZZ_CHECK(update.text.empty() || update.text.back() == '\n');
  FUZZ_CHECK(update.changed == (update.text != file));
  FUZZ_CHECK(!update.matched || presented);
  const PasswordFileUpdate settled = UpdatePasswordFileText(UText<UTF8>(update.text), std::nullopt);
  FUZZ_CHECK(!settled.changed);
  if (update.matched) {
    FUZZ_CHECK(!UpdatePasswordFileText(UText<UTF8>(update.text), given).matched);
  }
  return 0;
}
