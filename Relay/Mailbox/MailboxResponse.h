#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Relay/ClientRegister/MailboxVersionItem.h"
#include "Shared/Portable/Vantreel/Data/Pair.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

class DataReader;
class DataReceiver;

// The description of one action file, shared by every mailbox that lists it.
struct MailboxFileRecord {
  std::uint64_t fileID = 0;
  // The digest of the file's content; sha1 (NID 64) in everything the relay stores.
  OpenSSLHashValue sha1;
  // Name and value pairs in their received order; the relay only reproduces them in directory
  // lists.
  std::vector<Pair<CopiedUString<UTF8>, CopiedUString<UTF8>>> attributes;
};

// One file entry of a mailbox: a key into the response's files, and per-computer bytes (sent
// Base64-encoded in the directory list; may be empty).
struct MailboxComputerFile {
  std::uint64_t fileID = 0;
  std::string encryptedData;
};

// One computer's mailbox.
struct MailboxRecord {
  std::uint64_t computerID = 0;
  ManyVersion version;
  // The signing time; the database keeps whole seconds.
  Time timestamp = 0;
  // The encrypted digest of the directory list's PKCS#7 signer (MailboxSignature.h); may be empty.
  std::string signature;
  // The NID of the digest used with the signature.
  std::int32_t signatureAlgorithm = 64;
  // The number of the signing certificate, which names its file and URL (MailboxStorage.h).
  std::uint32_t certificate = 0;
  // The files of the mailbox in their received order.
  std::vector<MailboxComputerFile> files;
};

// Files by FileID, in ascending order.
using MailboxFileTable = std::map<std::uint64_t, MailboxFileRecord>;

// A mailbox response: the mailboxes a relay sends to a child (or receives from its parent) and the
// files they refer to. Threads: a plain value.
//
// The binary form, little-endian (u32, u64; "bytes" is a u32 length and the bytes):
//   version byte (1 or 2); no-epoch flag byte (any non-zero: no epoch); when the flag is 0 the
//   epoch (8 bytes, signed microseconds); u32 file count; per file in ascending FileID order: u64
//   key, u64 FileID, the digest's binary form (OpenSSLHashValue::WriteBinary), u32 attribute
//   count, each attribute as name bytes and value bytes; u32 mailbox count; per mailbox: u64
//   ComputerID, the binary many-version, the Timestamp (8 bytes), Signature bytes, in version 2
//   only the SignatureAlgorithm (u32 of the signed NID), u32 Certificate, u32 file count and per
//   file u64 FileID and EncryptedData bytes.
struct MailboxResponse {
  // 1 or 2; whoever builds a response decides (the database sets 1 when every mailbox uses sha1).
  std::uint8_t version = 2;
  std::optional<Time> actionSiteEpoch;
  MailboxFileTable files;
  std::vector<MailboxRecord> mailboxes;

  // Version 2, no epoch, nothing in it.
  MailboxResponse() = default;
  // The same with the epoch.
  explicit MailboxResponse(Time epoch) : actionSiteEpoch(epoch) {}

  // Begin, the binary form, End. A file whose digest has no algorithm raises OpenSSLNoAlgorithm;
  // the receiver's failures pass through.
  static void Write(DataReceiver& output, const MailboxResponse& response);
  // The response of a binary body, read in blocks by MailboxResponseReceiver without a bound (the
  // gather reads its parent's answer through the receiver itself, bounded). The reader may be read
  // past the response's last byte. UnknownMailboxResponseVersion for a version byte but 1 or 2;
  // NoMoreData when the body ends inside a field; RequiredValueWouldOverflow for a many-version
  // count above 128 or a length of 0xFFFFFFFF; FormatError for a digest longer than 64 bytes and
  // OpenSSLBadHashValueAlgorithm for a bad NID. A version 1 body gives every mailbox
  // SignatureAlgorithm 64. A key given twice keeps the later entry. Nothing is reserved from a
  // count in the body: entries are kept as they arrive, so a count the body does not back fails
  // with NoMoreData after at most the body's own bytes.
  static MailboxResponse Read(DataReader& reader);
};

// Each computer's ComputerID and the Version of its last mailbox in the list (the one a commit
// keeps), once, in the order of those last mailboxes: a response that gives a computer many times
// turns into no more items than it has computers.
std::vector<MailboxVersionItem> VersionsOfMailboxes(const std::vector<MailboxRecord>& mailboxes);
