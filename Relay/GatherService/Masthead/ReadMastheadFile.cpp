/*
 * Turns a masthead file into a verified record in one pass over bytes held in memory. The signed
 * message reader fills the headers and part locations of a fresh record and has the policy judge
 * the signers; after that the operator list and description are cut out of the same bytes by their
 * recorded ranges.
 */
#include "Relay/GatherService/Masthead/ReadMastheadFile.h"

#include <string>
#include <utility>

#include "Relay/GatherService/Masthead/MastheadHeaderSetMaker.h"
#include "Relay/GatherService/Masthead/MastheadOperatorList.h"
#include "Relay/GatherService/Masthead/MastheadPartLocator.h"
#include "Relay/GatherService/Masthead/MastheadRecord.h"
#include "Relay/GatherService/Masthead/MastheadSignaturePolicy.h"
#include "Relay/GatherService/Masthead/ReadSignedMastheadMessage.h"
#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"

namespace {

// The bytes of a part's range; empty for a range the bytes do not hold.
UText<UTF8> PartBytes(const std::string& bytes, MastheadPartLocations::Range range) {
  // With begin below end and end within the size, begin needs no check of its own. Of 100 bytes,
  // 90 to 100 is accepted and 90 to 101 gives empty text. The result points into `bytes`, which
  // must outlive it.
  if (range.end <= range.begin || range.end > bytes.size()) {
    return UText<UTF8>();
  }
  return UText<UTF8>(bytes.data() + range.begin, bytes.data() + range.end);
}

}  // namespace

void ReadMastheadFile(MastheadRecord& record, const FileLocation& location, std::uint32_t kinds,
                      RevocationStore& revocations) {
  std::string bytes;
  StringReceiver file(bytes);
  SendFileToReceiver(location, file);

  MastheadRecord fresh;
  MastheadSignaturePolicy policy(revocations);
  // Binds the header set while it is still empty; the reading below fills the same object before
  // the signers are judged, so `fresh` must stay in place until then.
  SignatureAcceptancePolicy& acceptance = policy.Prepare(fresh.headers, kinds);
  MastheadHeaderSetMaker headers(IgnoreDataReceiver::Instance());
  headers.SetOutput(fresh.headers, 2);
  MastheadPartLocator parts;
  parts.SetOutput(fresh.partLocations);
  ReadSignedMastheadMessageFromRange(UText<UTF8>(bytes), headers, parts, fresh.Signatures(),
                                     acceptance);

  fresh.operators.clear();
  if (!fresh.partLocations.operatorList.IsEmpty()) {
    ParseOperatorList(fresh, PartBytes(bytes, fresh.partLocations.operatorList), true);
  }
  fresh.description = PartBytes(bytes, fresh.partLocations.description);
  record = std::move(fresh);
}
