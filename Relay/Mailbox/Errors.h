#pragma once
#include <cstdint>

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
// A parent's mailbox answer whose records would hold more than the answer's bound: "The mailbox
// answer passed its limit of {limit} bytes in the records made of it".
class MailboxAnswerTooLarge : public NonDumpableExceptionPL {
 public:
  explicit MailboxAnswerTooLarge(std::uint64_t limitBytes);
};
// A parent's mailbox answer holding the mailbox of a computer that was not asked for: "The parent
// answered with the mailbox of computer {id}, which was not asked for".
class MailboxNotAsked : public NonDumpableExceptionPL {
 public:
  explicit MailboxNotAsked(std::uint64_t computerID);
};
// A parent's mailbox answer holding a file that none of its mailboxes lists: "The parent answered
// with mailbox file {id}, which no mailbox asked for lists".
class MailboxFileNotListed : public NonDumpableExceptionPL {
 public:
  explicit MailboxFileNotListed(std::uint64_t fileID);
};
