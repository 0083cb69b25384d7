/*
 * Unwraps a stream layer by layer through recursion until what is left can be given to the writer.
 * ProcessReport peeks at the head and picks a branch; archive sections, opened envelopes and
 * inflated containers lead back into it, while StoreUnchanged ends a branch. Each layer is a
 * reader stacked on the one below, so the peeked bytes must be put back before the next layer
 * reads. The levels share depth_, inflated_ and open_, which bound the nesting and the inflated
 * bytes of the decoder's whole life.
 */
#include "Relay/ReportUpload/Intake/ReportDecoder.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "Relay/ReportUpload/Intake/Errors.h"
#include "Relay/ReportUpload/Store/ResultArchiveReceiver.h"
#include "Relay/ReportUpload/Store/ResultArchiveSectionReader.h"
#include "Shared/Portable/Vantreel/Data/DataAppender.h"
#include "Shared/Portable/Vantreel/Data/PushBackDataReader.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileReader.h"
#include "Shared/Portable/Vantreel/Formats/ContainerFileWriter.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Logging/TimingScope.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/EncryptedFileWriter.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/OpenEncryptedFile.h"

namespace {

constexpr UText<UTF8> kUndecryptable = "Received an encrypted report that cannot be decrypted: ";

// The first bytes of a stream, read and put back: 8, or all of a shorter stream.
struct StreamHead {
  // Only the first `length` bytes are set, so the tests below check the length before they
  // compare.
  char bytes[kContainerTagBytes];
  std::size_t length = 0;

  bool Is(const char (&tag)[kContainerTagBytes]) const {
    return length == kContainerTagBytes && std::equal(bytes, bytes + kContainerTagBytes, tag);
  }
  // The tag's 7 characters and its NUL.
  bool IsTag(const char (&tag)[kContainerTagBytes + 1]) const {
    return length == kContainerTagBytes && std::equal(bytes, bytes + kContainerTagBytes, tag);
  }
  bool IsArchive() const {
    constexpr std::size_t kTagBytes = sizeof ResultArchiveReceiver::kSectionTag;
    return length >= kTagBytes &&
           std::equal(bytes, bytes + kTagBytes, ResultArchiveReceiver::kSectionTag);
  }
};

// NoMoreData for an empty stream. A report shorter than 8 bytes can only be a plain one (or a
// cut archive), so it is not refused for its size.
StreamHead PeekHead(PushBackDataReader& reader) {
  StreamHead head;
  // One read may bring fewer bytes than asked for. After a read of 3 bytes, length is 3 and the
  // next read gets the remaining 5 places.
  while (head.length < sizeof head.bytes && reader.HasData()) {
    MutableByteRange room(head.bytes + head.length, head.bytes + sizeof head.bytes);
    reader.ReadSome(room);
    head.length = static_cast<std::size_t>(room.position - head.bytes);
  }
  if (head.length == 0) {
    throw NoMoreData();
  }
  reader.PushBack(head.bytes, head.bytes + head.length);
  return head;
}

// One level more for the life of the guard.
class NestingLevel {
 public:
  explicit NestingLevel(int& depth) : depth_(&depth) {
    // Tested before the increment, because the destructor does not run when the constructor
    // throws, and the count must then be unchanged. The outermost call sees 0 and the deepest one
    // allowed sees 32; a call that sees 33 is refused.
    if (*depth_ > ReportDecoder::kMaxWrappings) {
      throw ReportNestingTooDeep();
    }
    ++*depth_;
  }
  ~NestingLevel() { --*depth_; }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;

 private:
  int* depth_;
};

// Keeps a copy of the bytes read through it while recording, so that an envelope that does not
// open can still be stored whole; past the limit it raises FormatError and says so.
class EnvelopeHeadRecorder : public DataReader {
 public:
  explicit EnvelopeHeadRecorder(DataReader& inner) : inner_(&inner) {}

  void Rewind() override {
    inner_->Rewind();
    // The copy has to start over with the stream, or the bytes read again would be in it twice.
    recorded_.clear();
  }
  bool AtEnd() override { return inner_->AtEnd(); }
  bool HasData() override { return inner_->HasData(); }
  void ReadSome(MutableByteRange& range) override {
    char* const before = range.position;
    inner_->ReadSome(range);
    if (!recording_) {
      return;
    }
    // Checked before the append, so the copy never grows past the limit: a total of exactly
    // 1048576 bytes passes, one more raises. The flag lets the caller tell this FormatError from
    // one raised by the opening itself.
    if (recorded_.size() + static_cast<std::size_t>(range.position - before) >
        ReportDecoder::kMaxEnvelopeHeadBytes) {
      overflowed_ = true;
      throw FormatError();
    }
    recorded_.append(before, range.position);
  }

  void StopRecording() {
    recording_ = false;
    // The swap gives the memory back at once, which clear() need not do.
    std::string().swap(recorded_);
  }
  const std::string& Recorded() const noexcept { return recorded_; }
  bool Overflowed() const noexcept { return overflowed_; }

 private:
  DataReader* inner_;
  std::string recorded_;
  bool recording_ = true;
  bool overflowed_ = false;
};

// A container on the list of those being read, for the life of the guard.
class OpenContainer {
 public:
  OpenContainer(std::vector<CompressedFileReader*>& list, CompressedFileReader& container)
      : list_(&list) {
    list.push_back(&container);
  }
  // Removes the last entry, which is this guard's own because the guards nest like the calls that
  // hold them.
  ~OpenContainer() { list_->pop_back(); }
  OpenContainer(const OpenContainer&) = delete;
  OpenContainer& operator=(const OpenContainer&) = delete;

 private:
  std::vector<CompressedFileReader*>* list_;
};

void LogUndecryptable(UText<UTF8> reason) {
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << kUndecryptable << reason;
  }
}

}  // namespace

ReportDecoder::ReportDecoder(PostResultsFileLocations& configuration, ReportKeyList keys,
                             std::uint64_t inflationBudget)
    : configuration_(&configuration), keys_(std::move(keys)), inflationBudget_(inflationBudget) {}

void ReportDecoder::ProcessReport(PostResultsWriter& writer, DataReader& reader) {
  const NestingLevel level(depth_);
  PushBackDataReader pushBack(reader);
  const StreamHead head = PeekHead(pushBack);
  if (head.Is(EncryptedFileWriter::kMagic)) {
    ProcessEncryptedReport(writer, pushBack);
  } else if (head.IsTag(kCompressedContainerTag)) {
    // A compressed container met here stays compressed, also inside an archive section.
    // ProcessEncryptedReport is the one place that has a container inflated.
    StoreUnchanged(writer, pushBack, true);
  } else if (head.IsTag(kStoredContainerTag)) {
    char containerHead[kContainerHeaderBytes];
    // The peeked tag was put back, so this read takes it again together with the rest of the head.
    pushBack.ReadExactly(containerHead, containerHead + sizeof containerHead);
    ProcessPlainArchive(writer, pushBack);
  } else if (head.IsArchive()) {
    ProcessPlainArchive(writer, pushBack);
  } else {
    StoreUnchanged(writer, pushBack, false);
  }
}

void ReportDecoder::ProcessPlainArchive(PostResultsWriter& writer, DataReader& reader) {
  // An archive without sections, such as a stored container that ends after its head, gives no
  // report and no failure.
  while (reader.HasData()) {
    ResultArchiveSectionReader section(reader);
    ProcessReport(writer, section);
    // The next section's head is looked for right where this section ends, so bytes its report did
    // not read must go first.
    section.SkipRest();
  }
}

void ReportDecoder::ProcessEncryptedReport(PostResultsWriter& writer, DataReader& reader) {
  if (keys_.IsEmpty()) {
    StoreUnchanged(writer, reader, true);
    return;
  }
  const TimingScope timing("ProcessEncryptedReport");
  EnvelopeHeadRecorder recorder(reader);
  // Stays null when the opening fails; the handlers that only log fall through to the test for
  // null below.
  std::unique_ptr<PKCS7Decryptor> plaintext;
  try {
    plaintext = OpenEncryptedFile(recorder, keys_.Pairs());
  } catch (const FormatError&) {
    if (recorder.Overflowed()) {
      // The read that passed the limit was not recorded, so the copy has a gap and the report can
      // no longer be stored whole.
      throw;
    }
    LogUndecryptable("FormatError");
  } catch (const NoMatchingRecipient&) {
    LogUndecryptable("NoMatchingRecipient");
  } catch (const std::exception&) {
    LogUndecryptable(DescribeCurrentException().Text());
  }
  if (!plaintext) {
    // Kept for the parent, byte for byte: what the opening read, then the rest of the stream.
    DataReceiver& receiver = writer.OpenReport(*configuration_, true);
    // Begin and End are given by hand because the report comes in two pieces but may have only one
    // of each. End publishes, so it must follow the transfer: if that throws, nothing is
    // published.
    receiver.Begin();
    const std::string& head = recorder.Recorded();
    receiver.Write(head.data(), head.data() + head.size());
    DataAppender rest(receiver);
    // Reads from the reader beneath the recorder, which stands just after the recorded bytes, so
    // none is lost or doubled and the recording limit does not apply.
    TransferData(reader, rest);
    receiver.End();
    return;
  }
  // Once the envelope is open the copy is no longer needed, and further recording would make a
  // long report fail at the limit.
  recorder.StopRecording();
  PushBackDataReader pushBack(*plaintext);
  if (PeekHead(pushBack).IsTag(kCompressedContainerTag)) {
    ProcessCompressed(writer, pushBack);
  } else {
    ProcessReport(writer, pushBack);
  }
}

void ReportDecoder::ProcessCompressed(PostResultsWriter& writer, DataReader& reader) {
  // Counts closed containers and those still being read. With a budget of 100, 60 from closed ones
  // and 30 so far from an open one, the new container may produce 10.
  std::uint64_t spent = inflated_;
  for (const CompressedFileReader* outer : open_) {
    spent += outer->ProducedCount();
  }
  // Also keeps the subtraction below from wrapping around.
  if (spent >= inflationBudget_) {
    throw UntrustedByteLimitExceeded();
  }
  const auto container = std::make_unique<CompressedFileReader>();
  container->SetByteLimit(inflationBudget_ - spent);
  {
    const OpenContainer counted(open_, *container);
    container->Open(reader);
    ProcessReport(writer, *container);
  }
  // Added after the guard has taken the container off the list, so its bytes are counted once.
  inflated_ += container->ProducedCount();
}

void ReportDecoder::StoreUnchanged(PostResultsWriter& writer, DataReader& reader,
                                   bool forwardAsIs) {
  TransferData(reader, writer.OpenReport(*configuration_, forwardAsIs));
}
