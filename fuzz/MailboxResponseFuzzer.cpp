// Mailbox responses from the parent (MailboxResponse::Read, and MailboxResponseReceiver as the
// gather reads them: in blocks, bounded, only asked computers). Whatever the bytes: a read ends
// with one of the reader's documented failures or gives a response that writes out, reads back and
// writes out again to the same bytes. The first byte of the input chooses the block size and
// whether the receiver is bounded and asks for computers 1 to 3; the blocks never change the
// records, a bounded read keeps within its bound and an asking one takes nothing else.
#include <cstdint>
#include <set>
#include <string>

#include "Relay/Mailbox/Errors.h"
#include "Relay/Mailbox/MailboxResponse.h"
#include "Relay/Mailbox/MailboxResponseReceiver.h"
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
  if (size == 0) {
    return 0;
  }
  const std::uint8_t choice = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The gather's reading: blocks of 1 to 32 bytes, a bound of 64 KiB, computers 1 to 3.
  const std::set<std::uint64_t> asked = {1, 2, 3};
  const bool bounded = (choice & 0x20) != 0;
  const bool asking = (choice & 0x40) != 0;
  constexpr std::uint64_t kBound = 64 << 10;
  MailboxResponse blocked;
  MailboxResponseReceiver receiver(blocked, bounded ? kBound : UINT64_MAX,
                                   asking ? &asked : nullptr);
  const bool taken =
      FuzzExpecting<UnknownMailboxResponseVersion, NoMoreData, RequiredValueWouldOverflow,
                    FormatError, OpenSSLBadHashValueAlgorithm, MailboxAnswerTooLarge,
                    MailboxNotAsked, MailboxFileNotListed>(
          [&] { WriteInBlocks(receiver, bytes, 1 + (choice & 0x1F)); });
  FUZZ_CHECK(!bounded || receiver.MadeBytes() <= kBound);

  ConstDataReader reader(FuzzText(bytes));
  MailboxResponse response;
  if (!FuzzExpecting<UnknownMailboxResponseVersion, NoMoreData, RequiredValueWouldOverflow,
                     FormatError, OpenSSLBadHashValueAlgorithm>(
          [&] { response = MailboxResponse::Read(reader); })) {
    FUZZ_CHECK(!taken);
    return 0;
  }
  FUZZ_CHECK(response.version == 1 || response.version == 2);
  const std::string written = Written(response);
  if (taken) {
    FUZZ_CHECK(Written(blocked) == written);
    if (asking) {
      for (const MailboxRecord& mailbox : blocked.mailboxes) {
        FUZZ_CHECK(asked.contains(mailbox.computerID));
      }
    }
  }
  ConstDataReader again(FuzzText(written));
  const MailboxResponse reread = MailboxResponse::Read(again);
  FUZZ_CHECK(again.AtEnd());
  FUZZ_CHECK(reread.files.size() == response.files.size());
  FUZZ_CHECK(reread.mailboxes.size() == response.mailboxes.size());
  FUZZ_CHECK(Written(reread) == written);
  return 0;
}
