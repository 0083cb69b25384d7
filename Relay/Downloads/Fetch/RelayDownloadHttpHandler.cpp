/*
 * Turns the callbacks of one HTTP answer into a progress file, checking the status and head before
 * the file is opened. The steps share resumeOffset_: it starts as the offset asked from, Head sets
 * it to 0 when the whole file comes, and it then decides truncation, digesting and where writing
 * starts. Status, Head, BodyBegin, BodyData and BodyEnd build on one another in that order, and
 * ContentLength must come before Head for its value to be checked.
 */
#include "Relay/Downloads/Fetch/RelayDownloadHttpHandler.h"

#include <algorithm>
#include <exception>

#include "Relay/Downloads/Fetch/Errors.h"
#include "Relay/Downloads/Manager/DownloadJobStop.h"
#include "Relay/Downloads/State/DownloadState.h"
#include "Relay/Downloads/Targets/Errors.h"
#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Files/TextScanners.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPReasonPhrase.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr UText<UTF8> kBytesPrefix("bytes ");

// A download's refusal by the volume's room names its progress file.
[[noreturn]] void RaiseDownloadVolumeTooFull(const FileLocation& file) {
  throw DownloadVolumeTooFull(file.Text());
}

// The header's value in the head, or nothing when it is absent or empty.
std::optional<UText<UTF8>> HeaderValue(UText<UTF8> head, UText<UTF8> name) {
  const UText<UTF8> value = HeaderValueInText(head, name);
  if (value.IsEmpty()) {
    return std::nullopt;
  }
  return value;
}

std::uint64_t RangeNumber(UText<UTF8> text) {
  std::uint64_t value = 0;
  if (ParseDecimal(text, value) != NumeralStatus::kValid) {
    throw BadContentRangeHeader();
  }
  return value;
}

// Raises when the character is missing, so a returned pointer lies before end and the caller may
// step one past it.
const char* Find(const char* begin, const char* end, char wanted) {
  for (const char* p = begin; p < end; ++p) {
    if (*p == wanted) {
      return p;
    }
  }
  throw BadContentRangeHeader();
}

}  // namespace

ContentRange ParseContentRange(UText<UTF8> value) {
  // The length test comes first so that the prefix comparison stays inside the value; equal length
  // is refused too, as no numbers would follow.
  if (value.Length() <= kBytesPrefix.Length() ||
      UText<UTF8>(value.begin(), value.begin() + kBytesPrefix.Length()) != kBytesPrefix) {
    throw BadContentRangeHeader();
  }
  const char* first = value.begin() + kBytesPrefix.Length();
  const char* dash = Find(first, value.end(), '-');
  const char* slash = Find(dash + 1, value.end(), '/');
  ContentRange range;
  range.first = RangeNumber(UText<UTF8>(first, dash));
  range.last = RangeNumber(UText<UTF8>(dash + 1, slash));
  range.total = RangeNumber(UText<UTF8>(slash + 1, value.end()));
  // "bytes 100-499/500" passes because 499 + 1 is 500; "bytes 100-299/500" stops short of the end
  // and is refused.
  if (range.last + 1 != range.total) {
    throw BadContentRangeHeader();
  }
  return range;
}

std::optional<std::uint64_t> ExpectedDownloadSize(const DownloadRequestTarget& target,
                                                  DownloadState& state) {
  if (target.IsDynamic()) {
    return target.Size();
  }
  if (target.IsIndexed()) {
    return state.GetIndexedSize(*target.ActionID(), *target.Index());
  }
  return std::nullopt;
}

RelayDownloadHttpHandler::RelayDownloadHttpHandler(const DownloadRequestTarget& target,
                                                   UText<UTF8> url,
                                                   const FileLocation& progressFile,
                                                   DownloadState& state, Interruptor& interruptor,
                                                   std::uint64_t resumeOffset,
                                                   const DownloadWriteLimits& limits,
                                                   DownloadJobProgress* progress)
    : target_(target),
      url_(url),
      progressFile_(progressFile),
      state_(&state),
      interruptor_(&interruptor),
      progress_(progress),
      resumeOffset_(resumeOffset),
      askedFrom_(resumeOffset),
      limits_(limits) {}

template <class Step>
void RelayDownloadHttpHandler::Guarded(Step step) {
  try {
    step();
  } catch (...) {
    // A later callback may fail as a consequence of the first failure, so it must not replace the
    // cause. The rethrow still lets the HTTP client see the step fail.
    if (!firstFailure_) {
      firstFailure_ = std::current_exception();
    }
    throw;
  }
}

void RelayDownloadHttpHandler::Status(std::int32_t code) {
  Guarded([code] {
    // A resumed attempt may be answered with 200 as well: the headers read in Head, not the code,
    // decide whether a range or the whole file comes.
    if (code != 200 && code != 206) {
      throw UnexpectedHTTPResponse(code, HTTPReasonPhrase(code));
    }
  });
}

void RelayDownloadHttpHandler::ContentLength(std::uint64_t length) { contentLength_ = length; }

void RelayDownloadHttpHandler::Head(UText<UTF8> head) {
  Guarded([this, head] {
    const std::optional<UText<UTF8>> range = HeaderValue(head, "content-range:");
    const std::optional<UText<UTF8>> serviceLength =
        HeaderValue(head, "x-vyd-downloadservice-contentlength:");
    if (range.has_value()) {
      const ContentRange parsed = ParseContentRange(*range);
      // Bytes from another offset would be written at the wrong place in the existing file.
      if (parsed.first != resumeOffset_) {
        throw BadContentRangeHeader();
      }
      // The total is checked, not the content length, which for a range counts only the part sent:
      // "bytes 1000-4999/5000" carries 4000 bytes of a 5000-byte file.
      CheckReceivedSize(parsed.total);
    } else if (!serviceLength.has_value()) {
      // The whole file comes.
      resumeOffset_ = 0;
      // Without a length, as in a chunked answer, announcedSize_ stays empty and MostBytes uses
      // its other bounds.
      if (contentLength_.has_value()) {
        CheckReceivedSize(*contentLength_);
      }
    } else {
      std::uint64_t length = 0;
      if (ParseDecimal(*serviceLength, length) != NumeralStatus::kValid) {
        throw BadContentLengthHeader();
      }
      resumeOffset_ = 0;
      contentLength_ = length;
      CheckReceivedSize(length);
    }
    // Only the header's presence with a non-empty value counts; the value itself is not looked at.
    SetBackChannel(HeaderValue(head, "x-vyd-sendbackchannel:").has_value());
  });
}

void RelayDownloadHttpHandler::CheckReceivedSize(std::uint64_t total) {
  // Recorded before the URL request returns, since MostBytes needs it for those too.
  announcedSize_ = total;
  if (target_.IsURLRequest()) {
    return;
  }
  const std::optional<std::uint64_t> expected = ExpectedDownloadSize(target_, *state_);
  if (expected.has_value() && *expected != total) {
    throw DownloadSizeFailure(*expected, total);
  }
  // Stored only after the comparison, so a mismatching size never reaches the state.
  if (target_.IsIndexed()) {
    state_->SetContentLength(*target_.ActionID(), *target_.Index(), total);
  }
}

void RelayDownloadHttpHandler::OpenProgressFile() {
  try {
    if (resumeOffset_ == 0) {
      file_.CreateOrTruncate(progressFile_);
      std::int32_t nid = kSHA1NID;
      if (!target_.Hashes().empty() && !target_.Hashes().front().IsEmpty() &&
          target_.Hashes().front().AlgorithmNID() != 0) {
        nid = target_.Hashes().front().AlgorithmNID();
      }
      digest_.emplace(nid);
      tee_.Attach(fileSink_, *digest_);
    } else {
      file_.OpenExisting(progressFile_);
      // A digest of this body would miss the bytes before the offset, so none is kept and the
      // tee's second branch discards its data.
      digest_.reset();
      tee_.Attach(fileSink_, IgnoreDataReceiver::Instance());
    }
    fileSink_.SetTarget(file_, resumeOffset_);
  } catch (const std::exception&) {
    // The description must be taken inside the handler, while the exception is still current.
    throw RelayDownloadHttpError(DescribeCurrentException().Text());
  }
}

std::uint64_t RelayDownloadHttpHandler::MostBytes() const {
  const std::uint64_t unknown = limits_.unknownSizeBytes;
  if (target_.IsURLRequest()) {
    // With a bound of 1000, an announced 500 gives 500 and an announced 3000 gives 1000.
    return std::min(announcedSize_.value_or(unknown), unknown);
  }
  // The head's checks made any size it announced equal to the expected one.
  return ExpectedDownloadSize(target_, *state_).value_or(announcedSize_.value_or(unknown));
}

void RelayDownloadHttpHandler::BodyBegin() {
  Guarded([this] {
    mostBytes_ = MostBytes();
    // Checked before the file is touched; it also keeps the unsigned subtraction of fileEnd_ from
    // mostBytes_ below from wrapping. An offset equal to the bound passes with nothing left to
    // write.
    if (resumeOffset_ > mostBytes_) {
      throw DownloadBodyTooLong(mostBytes_);
    }
    OpenProgressFile();
    if (progress_ != nullptr) {
      // The first argument is true only when a resumed attempt starts over: asked from 4096, but
      // writing from 0.
      progress_->NoteBody(resumeOffset_ == 0 && askedFrom_ != 0, resumeOffset_, mostBytes_);
    }
    fileEnd_ = resumeOffset_;
    // Room is asked only for what is still to come: a bound of 5000 resumed at 1000 leaves 4000.
    room_.emplace(limits_.room, progressFile_, &RaiseDownloadVolumeTooFull, mostBytes_ - fileEnd_);
    tee_.Begin();
  });
}

void RelayDownloadHttpHandler::BodyData(const char* begin, const char* end) {
  Guarded([this, begin, end] {
    const auto bytes = static_cast<std::uint64_t>(end - begin);
    // Comparing with the remainder avoids an overflowing sum, and fileEnd_ never exceeds
    // mostBytes_. At 4800 of 5000, a block of 200 passes and one of 201 is refused.
    if (bytes > mostBytes_ - fileEnd_) {
      throw DownloadBodyTooLong(mostBytes_);
    }
    // Room is taken before the write, while the end and the progress move only after it, so a
    // block whose write raises is not counted.
    room_->Take(bytes);
    tee_.Write(begin, end);
    fileEnd_ += bytes;
    if (progress_ != nullptr) {
      progress_->NoteWritten(bytes);
    }
  });
}

void RelayDownloadHttpHandler::BodyEnd() {
  Guarded([this] {
    // The tee ends while the file its sink writes to is still open.
    tee_.End();
    file_.Close();
  });
}

void RelayDownloadHttpHandler::CheckForStop() {
  // Guarded so that a stop, too, is kept in Failure and reaches the caller as its own class.
  Guarded([this] { interruptor_->CheckForStop(); });
}

std::optional<OpenSSLHashValue> RelayDownloadHttpHandler::TakeDigest() {
  // An offset of 0 is not enough: before the body has begun there is no digest yet.
  if (resumeOffset_ != 0 || !digest_.has_value()) {
    return std::nullopt;
  }
  return digest_->HashValue();
}
