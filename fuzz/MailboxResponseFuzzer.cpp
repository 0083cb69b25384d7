// Mailbox responses from the parent (MailboxResponse::Read). Whatever the bytes: a read ends with
// one of the reader's documented failures or gives a response that writes out, reads back and
// writes out again to the same bytes.
#include <cstdint>
#include <string>

#include "Relay/Mailbox/Errors.h"
#include "Relay/Mailbox/MailboxResponse.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "fuzz/FuzzStreams.h"

namespace {

std::string Written(const MailboxResponse& response) {
  std::string bytes;
  StringReceiver output(bytes);
  MailboxResponse::Write(output, response);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ConstDataReader reader(FuzzText(bytes));
  MailboxResponse response;
  if (!FuzzExpecting<UnknownMailboxResponseVersion, NoMoreData, RequiredValueWouldOverflow,
                     FormatError, OpenSSLBadHashValueAlgorithm>(
          [&] { response = MailboxResponse::Read(reader); })) {
    return 0;
  }
  FUZZ_CHECK(response.version == 1 || response.version == 2);
  const std::string written = Written(response);
  ConstDataReader again(FuzzText(written));
  const MailboxResponse reread = MailboxResponse::Read(again);
  FUZZ_CHECK(again.AtEnd());
  FUZZ_CHECK(reread.files.size() == response.files.size());
  FUZZ_CHECK(reread.mailboxes.size() == response.mailboxes.size());
  FUZZ_CHECK(Written(reread) == written);
  return 0;
}
