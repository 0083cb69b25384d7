/*
 * Reads masthead messages in two ways: with the signature verified, or for a few header values
 * without that check. The verified way pushes the message through a chain of makers into the
 * caller's receivers and then has the policy judge the signers. The unverified way collects the
 * headers into a local MastheadHeaders, from which the small functions at the end pick the FIPS
 * flag or the two character sets.
 */
#include "Relay/GatherService/Masthead/ReadSignedMastheadMessage.h"

#include "Relay/GatherService/Masthead/MastheadHeaderSetMaker.h"
#include "Relay/GatherService/Masthead/MastheadHeaders.h"
#include "Relay/GatherService/Masthead/MastheadMaker.h"
#include "Relay/GatherService/Masthead/UnverifiedMastheadHeader.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Data/MessageMaker.h"
#include "Shared/Portable/Vantreel/Data/TransferMessage.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignatureAcceptancePolicy.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignatureVerificationState.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignedMessageMaker.h"

namespace {

MastheadHeaders UnverifiedHeaders(DataReader& message) {
  MastheadHeaders headers;
  MastheadHeaderSetMaker maker(IgnoreDataReceiver::Instance());
  // The same supported version, 2, that ReadMastheadFile passes for the verified reading.
  maker.SetOutput(headers, 2);
  ReadUnverifiedMastheadHeaders(message, maker);
  return headers;
}

MastheadHeaders UnverifiedHeaders(const FileLocation& masthead) {
  WindowsPlatform::FileReadingPath path(masthead);
  FileReader reader(path, 0);
  return UnverifiedHeaders(reader);
}

}  // namespace

// Headers and parts reach the caller's receivers while the message is still being read, before the
// signers are judged. When this raises, what they collected comes from a masthead that was not
// accepted and must be discarded.
void ReadSignedMastheadMessage(DataReader& message, MastheadHeaderReceiver& headers,
                               MessageReceiver& parts, SignatureVerificationState& state,
                               SignatureAcceptancePolicy& policy) {
  // Built from the inside out, as each maker feeds the one before it: signed message, then
  // content, then masthead.
  MastheadMaker masthead(headers, parts);
  MessageMaker content(masthead);
  SignedMessageMaker signedMessage(state, content, policy.Revocations());
  TransferMessage(message, signedMessage);
  // Must follow the transfer, which gives the state its signers and fills the headers a masthead
  // policy compares with their certificates.
  state.AuthorizeSigners(policy);
  state.RequireAcceptedSignature();
}

void ReadSignedMastheadMessageFromRange(UText<UTF8> message, MastheadHeaderReceiver& headers,
                                        MessageReceiver& parts, SignatureVerificationState& state,
                                        SignatureAcceptancePolicy& policy) {
  ConstDataReader reader(message.begin(), message.end());
  ReadSignedMastheadMessage(reader, headers, parts, state, policy);
}

bool ReadMastheadFlagUnverified(DataReader& message) {
  return UnverifiedHeaders(message).requireFIPS != 0;
}

bool ReadMastheadFlagUnverified(const FileLocation& masthead) {
  return UnverifiedHeaders(masthead).requireFIPS != 0;
}

void ReadMastheadEncodingUnverified(DataReader& message, CopiedUString<UTF8>& pmfCharset,
                                    CopiedUString<UTF8>& reportCharset) {
  // One reading supplies both texts. They are assigned after it has finished, so a reading that
  // raises leaves the caller's values as they were.
  const MastheadHeaders headers = UnverifiedHeaders(message);
  pmfCharset = headers.pmfCharset.Text();
  reportCharset = headers.reportCharset.Text();
}

void ReadMastheadEncodingUnverified(const FileLocation& masthead, CopiedUString<UTF8>& pmfCharset,
                                    CopiedUString<UTF8>& reportCharset) {
  const MastheadHeaders headers = UnverifiedHeaders(masthead);
  pmfCharset = headers.pmfCharset.Text();
  reportCharset = headers.reportCharset.Text();
}
