// Signed messages from parents and sites (mastheads, file lists, custom-site content): the bytes
// read as one message through SignedMessageMaker into a verification state, whose signers are
// then judged under a policy that accepts every chain to the test root. With the first byte odd
// the rest is the message as it stands; even, the rest (its line breaks made CR LF) is an entity
// that the target signs first, and then the message must be accepted with the entity as content.
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/TransferMessage.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignatureVerificationState.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignedMessageMaker.h"
#include "fuzz/FuzzSignatures.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzAcceptEveryChainPolicy* const policy = new FuzzAcceptEveryChainPolicy;
  FuzzInput input(data, size);
  const bool asItStands = input.TakeByte() % 2 == 1;
  const std::string rest = asItStands ? std::string(input.Rest())
                                      : FuzzCanonicalLines(std::string(input.Rest()));
  const std::string message = asItStands ? rest : FuzzSignedMessage(rest);
  SignatureVerificationState state;
  FuzzSignedBytes content;
  const bool accepted =
      FuzzExpecting<NoAuthorizedSignature, InvalidMIMEData, DataOverflow, OpenSSLError>([&] {
        SignedMessageMaker maker(state, content, policy->Revocations());
        ConstDataReader reader(message);
        TransferMessage(reader, maker);
        state.AuthorizeSigners(*policy);
        state.RequireAcceptedSignature();
      });
  if (!asItStands) {
    FUZZ_CHECK(accepted);
    FUZZ_CHECK(content.bytes == rest);
  }
  return 0;
}
