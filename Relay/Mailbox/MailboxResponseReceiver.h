#pragma once
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Relay/Mailbox/MailboxResponse.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// Reads the binary form of a mailbox response (MailboxResponse.h) as its bytes arrive, in blocks
// of any size, into `response`, and counts what the records it makes hold in memory: each
// container's and string's storage as it grows (with the heap's own overhead of each block), each
// file's node. A record that would take the count past `limitBytes` raises MailboxAnswerTooLarge
// before its storage is made, so that what a response turns into never passes its bound however
// small its fields are on the wire; a bytes field whose announced length alone passes what is left
// raises it at once. Nothing is reserved from a count in the body. The failures of
// MailboxResponse::Read, raised at the byte that shows them: UnknownMailboxResponseVersion,
// RequiredValueWouldOverflow, FormatError, OpenSSLBadHashValueAlgorithm; NoMoreData from End when
// the body ended inside the response. Bytes after a whole response are not read.
// With `asked`, only those computers' mailboxes are taken: a mailbox of another computer raises
// MailboxNotAsked as its ComputerID arrives, and End raises MailboxFileNotListed for a file that no
// mailbox of the response lists. A computer's mailbox given twice is kept twice, as the body has
// it. After a failure the response holds part of the body and is to be dropped. Ownership: borrows
// the response and the set, which outlive it. Threads: the caller's.
class MailboxResponseReceiver : public DataReceiver {
 public:
  MailboxResponseReceiver(MailboxResponse& response, std::uint64_t limitBytes,
                          const std::set<std::uint64_t>* asked = nullptr);

  // Starts over with an empty response.
  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override;

  // The whole response has been read.
  bool IsComplete() const noexcept { return step_ == Step::kDone; }
  // What the records made so far hold, as counted against the limit.
  std::uint64_t MadeBytes() const noexcept { return made_; }

 private:
  enum class Step {
    kVersion,
    kEpochFlag,
    kEpoch,
    kFileCount,
    kFileKey,
    kFileID,
    kDigestHead,
    kDigestLength,
    kDigest,
    kAttributeCount,
    kAttributeName,
    kAttributeValue,
    kMailboxCount,
    kComputerID,
    kVersionCount,
    kVersionComponents,
    kTimestamp,
    kSignature,
    kAlgorithm,
    kCertificate,
    kComputerFileCount,
    kComputerFileID,
    kEncryptedData,
    kDone,
  };
  // The most bytes one fixed field collects: a many-version's count and 128 components.
  static constexpr std::size_t kFieldBytes = 1 + 4 * 128;

  // The next field is `bytes` long; Continue adds them to the field being collected.
  void Expect(Step step, std::size_t bytes);
  void Continue(Step step, std::size_t bytes);
  // The next field is length-prefixed: its 4-byte length, then its bytes into `text_`.
  void ExpectBytes(Step step);
  void FieldDone();
  void LengthDone();
  void BytesDone();
  void NextFile();
  void NextAttribute();
  void NextMailbox();
  void NextEntry();
  void CheckListed() const;

  // Counts `bytes` more made, or raises MailboxAnswerTooLarge and counts nothing.
  void Charge(std::uint64_t bytes);
  // Makes and counts room for one more element, doubling the storage.
  template <class Element>
  void GrowFor(std::vector<Element>& elements);
  // Makes and counts room in `text_` for `more` bytes of the field being read.
  void GrowText(std::size_t more);
  // A copy of `text_` as a record keeps it, counted.
  CopiedUString<UTF8> CopyText();

  MailboxResponse& response_;
  const std::uint64_t limitBytes_;
  const std::set<std::uint64_t>* const asked_;
  std::uint64_t made_ = 0;

  Step step_ = Step::kVersion;
  char field_[kFieldBytes] = {};
  std::size_t need_ = 1;
  std::size_t have_ = 0;
  // A length-prefixed field: its length is being read, or its bytes (bytesLeft_ still to come).
  bool lengthPending_ = false;
  bool inBytes_ = false;
  std::uint32_t bytesTotal_ = 0;
  std::uint32_t bytesLeft_ = 0;
  std::string text_;

  std::uint32_t filesLeft_ = 0;
  std::uint32_t attributesLeft_ = 0;
  std::uint32_t mailboxesLeft_ = 0;
  std::uint32_t entriesLeft_ = 0;
  std::uint64_t fileKey_ = 0;
  MailboxFileRecord file_;
  CopiedUString<UTF8> attributeName_;
  MailboxRecord mailbox_;
  MailboxComputerFile entry_;
};
