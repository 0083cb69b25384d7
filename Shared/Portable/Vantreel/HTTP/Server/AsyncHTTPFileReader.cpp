/*
 * Streams one file, or one byte range of it, as an HTTP answer. The constructor formats the head
 * into the staging buffer; each Read then passes on what is staged, and file bytes either go
 * straight from the descriptor through SendFile or are first copied in behind the staged ones.
 * bytesLeft_ counts the file bytes still to be staged or sent, so both routes end on the same
 * count.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/AsyncHTTPFileReader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Shared/Portable/Vantreel/HTTP/Server/AnswerDateText.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr UText<UTF8> kLineEnd = "\r\n";

// Appends what fits of the text.
void Put(MutableByteRange& output, UText<UTF8> text) { CopyRangeIntoOutput(output, text); }

}  // namespace

AsyncHTTPFileReader::AsyncHTTPFileReader(std::unique_ptr<WindowsPlatform::FileReadingPath> file,
                                         ByteRange range, Time lastModified,
                                         const HTTPResponse& response, UText<UTF8> headExtras,
                                         std::optional<std::uint64_t> knownSize, bool withBody)
    : file_(std::move(file)),
      reader_(knownSize ? FileReader(*file_, 0, *knownSize) : FileReader(*file_, 0)),
      staging_(MutableByteRange(inline_, inline_ + kInlineBytes)) {
  const std::uint64_t size = reader_.RecordedSize();
  // For an empty file size - 1 wraps to the largest value and clamps nothing; the size test below
  // then takes the whole-file branch.
  const std::uint64_t first = std::min(range.first, size - 1);
  const std::uint64_t last = std::min(range.last, size - 1);
  if (size == 0 || (first == 0 && last == size - 1)) {
    bytesLeft_ = size;
  } else {
    // A range of 100 to 5000 in a 1000-byte file becomes 100-999 here: 900 bytes left, and
    // "100-999/1000" in the head.
    status_ = 206;
    bytesLeft_ = last - first + 1;
    reader_.SetPosition(first);
  }

  // Each piece is cut to the inline room; the buffer does not grow for the head.
  MutableByteRange head(staging_.FreeBegin(), staging_.FreeEnd());
  Put(head, status_ == 200 ? UText<UTF8>("HTTP/1.1 200 OK\r\n")
                                           : UText<UTF8>("HTTP/1.1 206 Partial Content\r\n"));
  Put(head, headExtras);
  if (status_ == 206) {
    Put(head, UText<UTF8>("Content-Range: bytes "));
    Put(head, FormatDecimal(first));
    Put(head, UText<UTF8>("-"));
    Put(head, FormatDecimal(last));
    Put(head, UText<UTF8>("/"));
    Put(head, FormatDecimal(size));
    Put(head, kLineEnd);
  }
  Put(head, UText<UTF8>("Content-Length: "));
  Put(head, FormatDecimal(bytesLeft_));
  Put(head, kLineEnd);
  const UText<UTF8> modified = AnswerDateText(lastModified);
  if (!modified.IsEmpty()) {
    Put(head, UText<UTF8>("Last-Modified: "));
    Put(head, modified);
    Put(head, kLineEnd);
  }
  for (auto header = response.Headers().begin(); header != response.Headers().end(); ++header) {
    Put(head, header.Name());
    Put(head, UText<UTF8>(": "));
    Put(head, header.Value());
    Put(head, kLineEnd);
  }
  Put(head, kLineEnd);
  // The pieces went in through a separate range, so the staging buffer counts them as pending only
  // from here.
  staging_.SetFreeBegin(head.position);
  // Cleared only after Content-Length was written, so an answer without a body still announces the
  // length it would have had.
  if (!withBody) {
    bytesLeft_ = 0;
  }
}

bool AsyncHTTPFileReader::IsDone() {
  return staging_.PendingData().IsEmpty() && (bytesLeft_ == 0 || cutShort_ || reader_.AtEnd());
}

std::size_t AsyncHTTPFileReader::StagingBytesForTest() const noexcept {
  return kInlineBytes + (staging_.StorageBegin() == inline_ ? 0 : staging_.StorageSize());
}

void AsyncHTTPFileReader::ReadFile(std::uint32_t maxBytes) {
  // Never more room than the rest of the answer needs: a small file stays in the inline bytes.
  staging_.Reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
      maxBytes, staging_.PendingData().Length() + bytesLeft_)));
  // The pending bytes move to the start of the storage, so all the free room lies after them.
  const std::size_t pending = staging_.PendingData().Length();
  if (staging_.DataBegin() != staging_.StorageBegin()) {
    std::memmove(staging_.StorageBegin(), staging_.DataBegin(), pending);
    staging_.SetDataBegin(staging_.StorageBegin());
    staging_.SetFreeBegin(staging_.StorageBegin() + pending);
  }
  MutableByteRange room(staging_.FreeBegin(), staging_.FreeEnd());
  // The storage may hold more than the answer still owes; reading past the range's end would send
  // more than Content-Length announced.
  if (room.Length() > bytesLeft_) {
    room.end = room.position + bytesLeft_;
  }
  char* const start = room.position;
  reader_.ReadSome(room);
  const auto read = static_cast<std::uint64_t>(room.position - start);
  // Bytes are still owed here, so an empty read means the file ended early; the flag stops further
  // reads and lets IsDone turn true.
  if (read == 0) {
    cutShort_ = true;
  }
  bytesLeft_ -= read;
  staging_.SetFreeBegin(room.position);
}

// The writer moves the begin of a copy, and the distance moved is the count taken: with 800
// pending, a limit of 500 and 300 taken, 500 stay staged for the next call.
std::uint32_t AsyncHTTPFileReader::WriteStaged(AsyncDataWriter& writer, std::uint32_t maxBytes,
                                               bool beforeFile) {
  const ConstByteRange pending = staging_.PendingData();
  ConstByteRange offered(pending.begin,
                         pending.begin + std::min<std::size_t>(maxBytes, pending.Length()));
  if (beforeFile) {
    writer.WriteBeforeFile(offered);
  } else {
    writer.Write(offered);
  }
  const auto taken = static_cast<std::uint32_t>(offered.begin - pending.begin);
  staging_.SetDataBegin(staging_.DataBegin() + taken);
  if (staging_.DataBegin() == staging_.FreeBegin()) {
    staging_.SetDataBegin(staging_.StorageBegin());
    staging_.SetFreeBegin(staging_.StorageBegin());
  }
  return taken;
}

std::uint32_t AsyncHTTPFileReader::Read(AsyncDataWriter& writer, std::uint32_t maxBytes) {
  // Settled once, while only the head is staged: a body that fits behind it is copied there and
  // can leave in the same Write, and a larger one goes by SendFile if the sink can.
  if (!decided_) {
    decided_ = true;
    const auto room = static_cast<std::uint64_t>(staging_.FreeEnd() - staging_.FreeBegin());
    sendFile_ = writer.CanSendFile() && bytesLeft_ > room;
  }
  if (sendFile_) {
    std::uint32_t taken = 0;
    if (!staging_.PendingData().IsEmpty()) {
      // The head leaves with the file's first bytes when they go out in this same call and the
      // whole answer is one segment.
      const std::uint64_t head = staging_.PendingData().Length();
      const bool fileFollows = maxBytes > head && bytesLeft_ != 0 && !cutShort_ &&
                               head + bytesLeft_ <= kMostCorkedAnswerBytes;
      taken = WriteStaged(writer, maxBytes, fileFollows);
      // File bytes sent now would overtake the rest of the head.
      if (!staging_.PendingData().IsEmpty()) {
        return taken;
      }
    }
    if (taken < maxBytes && bytesLeft_ != 0 && !cutShort_) {
      // The allowance covers head and file together: of 1000, a 300-byte head leaves 700 for the
      // file.
      const std::uint64_t count = std::min<std::uint64_t>(maxBytes - taken, bytesLeft_);
      const std::int64_t sent =
          writer.SendFile(file_->Descriptor(), reader_.Position(), static_cast<std::size_t>(count));
      if (sent < 0) {
        cutShort_ = true;
      } else {
        // SendFile is given an explicit offset, so the position is advanced by hand; a full sink
        // answers 0 and changes nothing.
        reader_.SetPosition(reader_.Position() + static_cast<std::uint64_t>(sent));
        bytesLeft_ -= static_cast<std::uint64_t>(sent);
        taken += static_cast<std::uint32_t>(sent);
      }
    }
    return taken;
  }
  // Staged bytes that already fill the allowance are written first, so a slow sink does not make
  // the buffer grow.
  if (staging_.PendingData().Length() < maxBytes && bytesLeft_ != 0 && !cutShort_ &&
      !reader_.AtEnd()) {
    ReadFile(maxBytes);
  }
  return WriteStaged(writer, maxBytes);
}
