/*
 * Turns the bytes of a mailbox response into records with a state machine that can pause between
 * any two bytes. Write collects one field at a time, fixed fields in field_ and length-prefixed
 * ones in text_, and hands a complete one to FieldDone, LengthDone or BytesDone, which store it
 * and name the next step. The Next functions count down the files, attributes, mailboxes and
 * entries still to come. What the records hold is charged to made_ before its storage is made, and
 * the subtractions from limitBytes_ rely on made_ staying within it. Begin comes first and End
 * last.
 */
#include "Relay/Mailbox/MailboxResponseReceiver.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "Relay/Mailbox/Errors.h"
#include "Shared/Portable/Vantreel/Data/BinaryFields.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"

namespace {

// What a version 1 mailbox gets as its signature algorithm, because that version has no field for
// it.
constexpr std::int32_t kSHA1NID = 64;
// A digest that starts with this word goes on with its length, its bytes and its NID; any other
// first word is the length itself.
constexpr std::uint32_t kLongDigestMarker = 0xFFFFFFFF;
// With 4 bytes each for the marker, the length and the NID, the longest digest takes 76 of
// field_'s 513 bytes.
constexpr std::uint32_t kMostDigestBytes = 64;
// What the heap adds to each block it hands out, and a map node to its value.
constexpr std::uint64_t kBlockBytes = 16;
constexpr std::uint64_t kNodeBytes = 32;

std::uint32_t UInt32At(const char* field) {
  std::uint32_t value = 0;
  ReadLittleEndian32(ConstByteRange(field, field + 4), value);
  return value;
}

std::uint64_t UInt64At(const char* field) {
  std::uint64_t value = 0;
  ReadLittleEndian64(ConstByteRange(field, field + 8), value);
  return value;
}

}  // namespace

MailboxResponseReceiver::MailboxResponseReceiver(MailboxResponse& response,
                                                 std::uint64_t limitBytes,
                                                 const std::set<std::uint64_t>* asked)
    : response_(response), limitBytes_(limitBytes), asked_(asked) {}

void MailboxResponseReceiver::Begin() {
  response_ = MailboxResponse();
  made_ = 0;
  text_ = std::string();
  Expect(Step::kVersion, 1);
}

void MailboxResponseReceiver::Write(const char* begin, const char* end) {
  // Each turn takes what the current field still needs; a field complete without more input (a
  // length of 0, a count of 0) is handled at once.
  for (;;) {
    if (step_ == Step::kDone) {
      return;
    }
    if (inBytes_) {
      if (bytesLeft_ == 0) {
        // Cleared before BytesDone sets up the next field; left set, it would send that field's
        // bytes into text_.
        inBytes_ = false;
        BytesDone();
        continue;
      }
      if (begin == end) {
        return;
      }
      const std::size_t taken =
          std::min(static_cast<std::size_t>(bytesLeft_), static_cast<std::size_t>(end - begin));
      GrowText(taken);
      text_.append(begin, taken);
      begin += taken;
      bytesLeft_ -= static_cast<std::uint32_t>(taken);
      continue;
    }
    if (have_ < need_) {
      if (begin == end) {
        return;
      }
      const std::size_t taken = std::min(need_ - have_, static_cast<std::size_t>(end - begin));
      std::memcpy(field_ + have_, begin, taken);
      have_ += taken;
      begin += taken;
      continue;
    }
    if (lengthPending_) {
      LengthDone();
    } else {
      FieldDone();
    }
  }
}

// The shortest whole response is 10 bytes: the version, a set no-epoch flag and two counts of 0.
void MailboxResponseReceiver::End() {
  if (step_ != Step::kDone) {
    throw NoMoreData();
  }
  if (asked_ != nullptr) {
    CheckListed();
  }
}

// Starts the next field at the front of field_, giving up the one before.
void MailboxResponseReceiver::Expect(Step step, std::size_t bytes) {
  have_ = 0;
  Continue(step, bytes);
}

// Keeps the bytes already in field_, so that a digest or a many-version ends up there whole and
// its own reader can parse it from the first byte. A 20-byte digest with the marker grows from 4
// to 8 to 32 bytes.
void MailboxResponseReceiver::Continue(Step step, std::size_t bytes) {
  step_ = step;
  need_ = have_ + bytes;
  lengthPending_ = false;
}

void MailboxResponseReceiver::ExpectBytes(Step step) {
  Expect(step, 4);
  lengthPending_ = true;
}

void MailboxResponseReceiver::LengthDone() {
  lengthPending_ = false;
  const std::uint32_t length = UInt32At(field_);
  if (length == 0xFFFFFFFF) {
    throw RequiredValueWouldOverflow();
  }
  // A field that cannot fit is refused before any of it is kept.
  if (length > limitBytes_ - made_) {
    throw MailboxAnswerTooLarge(limitBytes_);
  }
  // Clearing keeps the capacity, which is already counted, so a later text that fits it costs no
  // new charge.
  text_.clear();
  bytesTotal_ = length;
  bytesLeft_ = length;
  inBytes_ = true;
}

void MailboxResponseReceiver::FieldDone() {
  switch (step_) {
    case Step::kVersion: {
      const std::uint8_t version = static_cast<std::uint8_t>(field_[0]);
      if (version != 1 && version != 2) {
        throw UnknownMailboxResponseVersion();
      }
      response_.version = version;
      Expect(Step::kEpochFlag, 1);
      return;
    }
    case Step::kEpochFlag:
      if (field_[0] == 0) {
        Expect(Step::kEpoch, 8);
      } else {
        response_.actionSiteEpoch.reset();
        Expect(Step::kFileCount, 4);
      }
      return;
    case Step::kEpoch:
      response_.actionSiteEpoch = static_cast<Time>(UInt64At(field_));
      Expect(Step::kFileCount, 4);
      return;
    case Step::kFileCount:
      filesLeft_ = UInt32At(field_);
      NextFile();
      return;
    case Step::kFileKey:
      // The map is keyed by this value; the record's own FileID follows as a separate field.
      fileKey_ = UInt64At(field_);
      file_ = MailboxFileRecord();
      Expect(Step::kFileID, 8);
      return;
    case Step::kFileID:
      file_.fileID = UInt64At(field_);
      Expect(Step::kDigestHead, 4);
      return;
    case Step::kDigestHead: {
      const std::uint32_t first = UInt32At(field_);
      if (first == kLongDigestMarker) {
        Continue(Step::kDigestLength, 4);
        return;
      }
      if (first > kMostDigestBytes) {
        throw FormatError();
      }
      Continue(Step::kDigest, first);
      return;
    }
    case Step::kDigestLength: {
      const std::uint32_t length = UInt32At(field_ + 4);
      if (length > kMostDigestBytes) {
        throw FormatError();
      }
      // The digest, then its NID.
      Continue(Step::kDigest, length + 4);
      return;
    }
    case Step::kDigest: {
      ConstDataReader digest(field_, field_ + have_);
      file_.sha1 = OpenSSLHashValue::ReadBinary(digest);
      Expect(Step::kAttributeCount, 4);
      return;
    }
    case Step::kAttributeCount:
      attributesLeft_ = UInt32At(field_);
      NextAttribute();
      return;
    case Step::kMailboxCount:
      mailboxesLeft_ = UInt32At(field_);
      NextMailbox();
      return;
    case Step::kComputerID: {
      const std::uint64_t computerID = UInt64At(field_);
      // Refused before the mailbox's other fields are read, so nothing of it is kept.
      if (asked_ != nullptr && !asked_->contains(computerID)) {
        throw MailboxNotAsked(computerID);
      }
      mailbox_ = MailboxRecord();
      mailbox_.computerID = computerID;
      Expect(Step::kVersionCount, 1);
      return;
    }
    case Step::kVersionCount: {
      const std::size_t count = static_cast<std::uint8_t>(field_[0]);
      if (count > ManyVersion::kComponents) {
        throw RequiredValueWouldOverflow();
      }
      // A count of 0 adds no bytes, and the field is the count byte alone; 128 adds 512 and fills
      // field_ exactly. The check above therefore also keeps Write's copy inside the buffer.
      Continue(Step::kVersionComponents, 4 * count);
      return;
    }
    case Step::kVersionComponents: {
      ConstDataReader version(field_, field_ + have_);
      ReadManyVersion(version, mailbox_.version);
      Expect(Step::kTimestamp, 8);
      return;
    }
    case Step::kTimestamp:
      mailbox_.timestamp = static_cast<Time>(UInt64At(field_));
      ExpectBytes(Step::kSignature);
      return;
    case Step::kAlgorithm:
      mailbox_.signatureAlgorithm = static_cast<std::int32_t>(UInt32At(field_));
      Expect(Step::kCertificate, 4);
      return;
    case Step::kCertificate:
      mailbox_.certificate = UInt32At(field_);
      Expect(Step::kComputerFileCount, 4);
      return;
    case Step::kComputerFileCount:
      entriesLeft_ = UInt32At(field_);
      NextEntry();
      return;
    case Step::kComputerFileID:
      entry_ = MailboxComputerFile();
      entry_.fileID = UInt64At(field_);
      ExpectBytes(Step::kEncryptedData);
      return;
    case Step::kAttributeName:
    case Step::kAttributeValue:
    case Step::kSignature:
    case Step::kEncryptedData:
    case Step::kDone:
      return;
  }
}

// Attribute texts are copied out of text_, whose buffer then serves the next one; the signature
// and the encrypted data take over the string itself.
void MailboxResponseReceiver::BytesDone() {
  switch (step_) {
    case Step::kAttributeName:
      attributeName_ = CopyText();
      ExpectBytes(Step::kAttributeValue);
      return;
    case Step::kAttributeValue: {
      CopiedUString<UTF8> value = CopyText();
      GrowFor(file_.attributes);
      file_.attributes.push_back({std::move(attributeName_), std::move(value)});
      attributeName_ = CopiedUString<UTF8>();
      NextAttribute();
      return;
    }
    case Step::kSignature:
      // The bytes change hands with the storage already counted.
      mailbox_.signature = std::move(text_);
      // A moved-from string has no defined content, so the next field starts from a fresh one.
      text_ = std::string();
      if (response_.version == 2) {
        Expect(Step::kAlgorithm, 4);
      } else {
        mailbox_.signatureAlgorithm = kSHA1NID;
        Expect(Step::kCertificate, 4);
      }
      return;
    case Step::kEncryptedData:
      entry_.encryptedData = std::move(text_);
      text_ = std::string();
      GrowFor(mailbox_.files);
      mailbox_.files.push_back(std::move(entry_));
      NextEntry();
      return;
    default:
      return;
  }
}

// Like the other Next functions it only sets up a field and returns to Write's loop, so a long
// response does not deepen the stack.
void MailboxResponseReceiver::NextFile() {
  if (filesLeft_ == 0) {
    Expect(Step::kMailboxCount, 4);
    return;
  }
  --filesLeft_;
  Expect(Step::kFileKey, 8);
}

void MailboxResponseReceiver::NextAttribute() {
  if (attributesLeft_ != 0) {
    --attributesLeft_;
    ExpectBytes(Step::kAttributeName);
    return;
  }
  // A key given twice keeps the later entry, in the node the first one made.
  if (!response_.files.contains(fileKey_)) {
    // Only a new key adds a node. What an overwritten file held stays counted, as made_ does not
    // go down while a response is read.
    Charge(sizeof(MailboxFileTable::value_type) + kNodeBytes + kBlockBytes);
  }
  response_.files.insert_or_assign(fileKey_, std::move(file_));
  file_ = MailboxFileRecord();
  NextFile();
}

void MailboxResponseReceiver::NextMailbox() {
  if (mailboxesLeft_ == 0) {
    // No field is expected any more: Write returns at once from here on, and End accepts the
    // response.
    step_ = Step::kDone;
    return;
  }
  --mailboxesLeft_;
  Expect(Step::kComputerID, 8);
}

void MailboxResponseReceiver::NextEntry() {
  if (entriesLeft_ != 0) {
    --entriesLeft_;
    Expect(Step::kComputerFileID, 8);
    return;
  }
  GrowFor(response_.mailboxes);
  response_.mailboxes.push_back(std::move(mailbox_));
  mailbox_ = MailboxRecord();
  NextMailbox();
}

// Runs from End because the files come before the mailboxes that list them. Sorting the listed IDs
// once makes each lookup a binary search. The check goes one way: a listed FileID that has no file
// in the response passes.
void MailboxResponseReceiver::CheckListed() const {
  std::vector<std::uint64_t> listed;
  for (const MailboxRecord& mailbox : response_.mailboxes) {
    for (const MailboxComputerFile& entry : mailbox.files) {
      listed.push_back(entry.fileID);
    }
  }
  std::sort(listed.begin(), listed.end());
  for (const auto& [key, file] : response_.files) {
    if (!std::binary_search(listed.begin(), listed.end(), key)) {
      throw MailboxFileNotListed(key);
    }
  }
}

// Comparing with what is left cannot overflow, as made_ + bytes could. With a limit of 1000 and
// 900 made, 100 more pass and 101 are refused.
void MailboxResponseReceiver::Charge(std::uint64_t bytes) {
  if (bytes > limitBytes_ - made_) {
    throw MailboxAnswerTooLarge(limitBytes_);
  }
  made_ += bytes;
}

// Capacities asked for go 1, 2, 4, 8. A step charges the added elements and one block: from 4 to 8
// that is 4 elements and 16 bytes. Blocks given up on the way stay counted.
template <class Element>
void MailboxResponseReceiver::GrowFor(std::vector<Element>& elements) {
  if (elements.size() < elements.capacity()) {
    return;
  }
  const std::size_t grown = std::max<std::size_t>(1, 2 * elements.capacity());
  Charge((grown - elements.capacity()) * sizeof(Element) + kBlockBytes);
  elements.reserve(grown);
}

// Say text_ is full at 80 bytes of a 100-byte field: for 20 more, doubling would give 160, the cap
// makes it 100, and 20 + 16 bytes are charged. The cap cannot fall below `needed`, because Write
// takes no more than the announced length.
void MailboxResponseReceiver::GrowText(std::size_t more) {
  const std::size_t needed = text_.size() + more;
  const std::size_t before = text_.capacity();
  if (needed <= before) {
    return;
  }
  // Doubling, but never past the field's announced length; a new string reserves exactly that
  // (growing a string in place may round up to twice its capacity).
  const std::size_t grown =
      std::min(std::max(needed, 2 * before), static_cast<std::size_t>(bytesTotal_));
  Charge(grown - before + kBlockBytes);
  std::string larger;
  larger.reserve(grown);
  larger.append(text_);
  text_.swap(larger);
}

// A text of 64 bytes charges nothing, one of 65 charges 65 + 16 = 81. text_ keeps its storage for
// the next field.
CopiedUString<UTF8> MailboxResponseReceiver::CopyText() {
  // A copy keeps 64 bytes inside the string and a longer text in a block of its exact length.
  if (text_.size() > AutoUString<UTF8>::kInlineCapacity) {
    Charge(text_.size() + kBlockBytes);
  }
  return CopiedUString<UTF8>(UText<UTF8>(text_.data(), text_.data() + text_.size()));
}
