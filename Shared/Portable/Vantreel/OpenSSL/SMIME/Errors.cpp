/*
 * Composes the messages of failures that carry details.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/Errors.h"

#include <typeinfo>
#include <utility>

#include "Shared/Portable/Vantreel/Text/FormatText.h"

NoAuthorizedDigestAlgorithm::NoAuthorizedDigestAlgorithm(UText<UTF8> digestName)
    : NonDumpableExceptionPL(
          FormatText("Digest Algorithm \"{name}\" not allowed or invalid", digestName)) {}

// The message reads the members, since the parameters are already moved from; this relies on path_
// and cause_ being declared before message_.
TrustAnchorsUnreadable::TrustAnchorsUnreadable(std::string path, std::string cause,
                                               std::uint32_t code)
    : CreateX509Failed(typeid(TrustAnchorsUnreadable)),
      path_(std::move(path)),
      cause_(std::move(cause)),
      message_("Cannot read the trust anchors: " +
               (path_.empty() ? cause_ : path_ + " " + cause_)),
      code_(code) {}
