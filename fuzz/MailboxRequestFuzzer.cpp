// Mailbox requests from child relays and clients (MailboxRequest::FromJSON of a parsed body). A
// request read writes out as JSON that reads back as the same request and writes the same text.
#include <cstdint>
#include <string>

#include "Relay/Mailbox/Errors.h"
#include "Relay/Mailbox/MailboxRequest.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/JSON/ParseJSON.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The body size limit is a setting: read it from a scratch root, never the machine's.
  static_cast<void>(FuzzScratchDirectory());
  ConstDataReader reader(reinterpret_cast<const char*>(data),
                         reinterpret_cast<const char*>(data) + size);
  MailboxRequest request;
  if (!FuzzExpecting<InvalidJSON, NoJSONValue, DataOverflow, NoSuchJSONValue, JSONTypeMismatch,
                     NumeralTooLarge, UnknownMailboxRequestVersion>(
          [&] { request = MailboxRequest::FromJSON(ParseJSON(reader)); })) {
    return 0;
  }
  FUZZ_CHECK(request.version == 1);
  const ConfiguredBodySizeLimit bodyLimit;
  const std::string text = MailboxRequest::ToJSON(request, bodyLimit).Text().StdString();
  ConstDataReader again{UText<UTF8>(text)};
  const MailboxRequest read = MailboxRequest::FromJSON(ParseJSON(again));
  FUZZ_CHECK(read.actionSiteEpoch == request.actionSiteEpoch);
  FUZZ_CHECK(read.mailboxVersions.size() == request.mailboxVersions.size());
  FUZZ_CHECK(read.clientVersions.size() == request.clientVersions.size());
  for (std::size_t index = 0; index < read.mailboxVersions.size(); ++index) {
    FUZZ_CHECK(read.mailboxVersions[index].computerID == request.mailboxVersions[index].computerID);
    FUZZ_CHECK(read.mailboxVersions[index].version == request.mailboxVersions[index].version);
  }
  FUZZ_CHECK(MailboxRequest::ToJSON(read, bodyLimit).Text().StdString() == text);
  return 0;
}
