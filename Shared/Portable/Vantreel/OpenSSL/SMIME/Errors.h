#pragma once
#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of signed and encrypted content. The refusal of a whole message is NoAuthorizedSignature
// or NoVerifiedSignature (OpenSSL/Errors.h), holding the last of the failures below as its cause;
// NotASignedMessage is in HTTP/MIME/Errors.h; failing libcrypto calls raise the OpenSSLError
// family. None of these carries data but NoAuthorizedDigestAlgorithm, so each message is the class
// name. Refusals of a peer's content are expected failures; the others mark a caller's defect.

// A signer used a digest that the signature list of AuthorizedDigestAlgorithms does not allow:
// "Digest Algorithm "md5" not allowed or invalid".
class NoAuthorizedDigestAlgorithm : public NonDumpableExceptionPL {
 public:
  explicit NoAuthorizedDigestAlgorithm(UText<UTF8> digestName);
};
// A signer's chain is not 3 or 4 certificates long, or its site certificate is not the site
// certificate of one of the masthead's accepted chains.
class CertificateNotAuthorizedToPublish : public NonDumpableDebuggableException {};
// A file-list policy was used before SetMastheadSignatures.
class NoMastheadSignatureAvailable : public DebuggableException {};
// A file list is signed by a certificate whose "Type:" is another role than "Administrator".
class FileListSignatureAuthorizationDenied : public NonDumpableDebuggableException {};
// A custom-site signer holds neither the owner nor (where allowed) the user role of the site.
class CustomSiteCertificateChainIsUnauthorized : public NonDumpableDebuggableException {};
// A signer's "VYD Action Authorized" attribute says FALSE (or is absent where it must be present).
class ActionAuthorizationDenied : public NonDumpableDebuggableException {};
// The action authorization of a missing signer info was asked for.
class GetVYDActionAuthorizationFailed : public DebuggableException {};
// None of the caller's certificates is a recipient of an encrypted file.
class NoMatchingRecipient : public NonDumpableDebuggableException {};
// The deployment's trust anchors cannot be read (TrustAnchors.h): a CreateX509Failed, as every
// reader of certificates the deployment supplies raises, and an expected failure that says which
// file and why. Path() is the file tried, empty when the setting names none; Cause() completes
// "the trust anchors {path} ..." ("cannot be read (No such file or directory)", "is a folder",
// "holds no PEM certificate", "holds 3 certificates, not the 4 ...") or, without a path, says
// that the setting is not set. The message: "Cannot read the trust anchors: {path} {cause}", or
// "Cannot read the trust anchors: {cause}" without a path. Code() is the errno value of a file
// that could not be read, else 0.
class TrustAnchorsUnreadable : public CreateX509Failed, public NonDumpableException {
 public:
  TrustAnchorsUnreadable(std::string path, std::string cause, std::uint32_t code = 0);
  std::uint32_t Code() const noexcept { return code_; }
  const char* what() const noexcept override { return message_.c_str(); }
  UText<UTF8> Message() const override { return UText<UTF8>(message_); }
  const std::string& Path() const noexcept { return path_; }
  const std::string& Cause() const noexcept { return cause_; }

 private:
  std::string path_;
  std::string cause_;
  std::string message_;
  std::uint32_t code_;
};
