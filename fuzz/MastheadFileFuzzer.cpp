// Masthead files as the relay reads them from sites and the client's folder: the signed content is
// read as a masthead (headers into the header set, parts located by the part locator), the signers
// judged by a policy that accepts every chain to the test root, and the operator list and
// description taken from their byte ranges. With the first byte odd the rest is the file as it
// stands; even, the rest (its line breaks made CR LF) is a masthead entity the target signs first.
// Every located range lies inside the file.
#include <cstdint>
#include <string>

#include "Relay/GatherService/Masthead/MastheadHeaderSetMaker.h"
#include "Relay/GatherService/Masthead/MastheadOperatorList.h"
#include "Relay/GatherService/Masthead/MastheadPartLocator.h"
#include "Relay/GatherService/Masthead/MastheadRecord.h"
#include "Relay/GatherService/Masthead/ReadSignedMastheadMessage.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/Text/Errors.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"
#include "fuzz/FuzzSignatures.h"
#include "fuzz/FuzzSupport.h"

namespace {

bool Inside(MastheadPartLocations::Range range, std::size_t size) {
  return range.begin <= size && range.end <= size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzAcceptEveryChainPolicy* const policy = new FuzzAcceptEveryChainPolicy;
  FuzzInput input(data, size);
  const bool asItStands = input.TakeByte() % 2 == 1;
  const std::string file = asItStands
                               ? std::string(input.Rest())
                               : FuzzSignedMessage(FuzzCanonicalLines(std::string(input.Rest())));
  MastheadRecord record;
  MastheadHeaderSetMaker headers(IgnoreDataReceiver::Instance());
  headers.SetOutput(record.headers, 2);
  MastheadPartLocator parts;
  parts.SetOutput(record.partLocations);
  const bool read = FuzzExpecting<NonDumpableException, DataOverflow, ConstDataCapacityExceeded,
                                  OpenSSLError>([&] {
    ReadSignedMastheadMessageFromRange(UText<UTF8>(file), headers, parts, record.Signatures(),
                                       *policy);
  });
  const MastheadPartLocations& at = record.partLocations;
  FUZZ_CHECK(Inside(at.picture, file.size()) && Inside(at.description, file.size()) &&
             Inside(at.operatorList, file.size()) &&
             Inside(at.encryptionCertificate, file.size()));
  if (read && at.operatorList.end > at.operatorList.begin) {
    ParseOperatorList(record, UText<UTF8>(file).View().substr(at.operatorList.begin,
                                                            at.operatorList.end -
                                                                at.operatorList.begin),
                      true);
  }
  record.DownloadHashAlgorithms();
  record.SignatureHashAlgorithms();
  record.FinishOmitSiteList();
  return 0;
}
