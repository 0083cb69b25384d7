#pragma once
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the masthead's location, reading and verification.

// The local client's storage path (HKEY_LOCAL_MACHINE
// "Software\Tarvok\DididaririRaderi\GlobalOptions" "StoragePath") is absent or empty, so the
// action-site masthead cannot be found.
class UnknownMastheadLocation : public NonDumpableDebuggableException {};

// A message read as a masthead is neither multipart/related with the masthead "type" nor
// multipart/signed around one.
class NotAMasthead : public NonDumpableDebuggableException {};

// No chain check of the acceptable masthead kinds accepted a signer's chain (kept as the
// verification state's rejection, the cause of NoAuthorizedSignature).
class UnacceptableMastheadType : public NonDumpableDebuggableException {};

// A masthead has no "Encryption-Certificate" part.
class NoEncryptionCertificateFound : public NonDumpableDebuggableException {};

// MastheadRegistry::Get of a gather URL that no registered masthead has.
class MastheadDoesNotExistException : public NonDumpableExceptionPL {
 public:
  MastheadDoesNotExistException()
      : NonDumpableExceptionPL(UText<UTF8>("A masthead was requested which does not exist.")) {}
};

// No masthead in the registry or in the searched folders has the gather URL of the site.
class NoMastheadMatchesURL : public NonDumpableDebuggableException {};
