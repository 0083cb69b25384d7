#pragma once
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the mailbox formats. Readers and the database also pass on the failures of what they
// use: NoMoreData, RequiredValueWouldOverflow and FormatError of the binary fields, the JSON
// accessors' JSONTypeMismatch, NoSuchJSONValue and NumeralTooLarge, the hash values'
// OpenSSLBadHashValueAlgorithm, HTTPBodySizeLimitReached, SQLite::Error and the file errors.
// The format classes carry no data; their message is the class name.

// A mailbox request whose "version" is not 1.
class UnknownMailboxRequestVersion : public DebuggableException {};
// A mailbox response whose version byte is neither 1 nor 2.
class UnknownMailboxResponseVersion : public DebuggableException {};
// A directory list asked for a computer that has no mailbox.
class NoSuchMailbox : public DebuggableException {};
// A mailbox file downloaded from the parent whose sha1 is not the one its mailbox names.
class MailboxFileHashMismatch : public DebuggableException {};
// The gather found the parent's URL ("ParentRelayURL" of "ClientRegister") empty: "parent relay
// URL is not set".
class ParentRelayURLNotSet : public NonDumpableExceptionPL {
 public:
  ParentRelayURLNotSet() : NonDumpableExceptionPL(UText<UTF8>("parent relay URL is not set")) {}
};
