/*
 * Answers HTTP requests from pages and files and drives the answers to their end on non-waiting
 * rounds of socket readiness. Every answer, an error page included, becomes a reader wrapped in a
 * throttled sender, and the list of those senders is the state that the rest works on. A round
 * fills the select sets, which also hands out the current shares of the rates, and then serves the
 * senders with the sets that came back; fresh senders may get a first write without such a round.
 * A sender leaves the list when it finishes, fails or is ended from outside. Resolved paths, the
 * root's descriptor and opened files are kept between requests.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/ResponseSenderSet.h"

#include <fcntl.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AsyncHTTPFileReader.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AsyncHTTPResponseReader.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ByteRange.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPHeaderInserter.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ReadThrottleHeaders.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ServedFilePath.h"
#include "Shared/Portable/Vantreel/HTTP/Server/WriteFileResponseHead.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Platform/SocketSelectSet.h"
#include "Shared/Portable/Vantreel/Text/CharsetNames.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr std::int32_t kForbiddenStatus = 403;
constexpr std::int32_t kNotFoundStatus = 404;
constexpr std::int32_t kRangeNotSatisfiableStatus = 416;
constexpr std::int32_t kInternalErrorStatus = 500;

}  // namespace

ResponseSenderSet::ResponseSenderSet(const HTTPServerConfiguration& configuration)
    : configuration_(configuration) {
  // Filled once here and handed to each file reader by QueueFile; Send adds the same header to its
  // own copy of a response instead.
  fileHeaders_.AddHeader(kStrictTransportSecurityHeader, kStrictTransportSecurityValue);
  // sendfile has no MSG_NOSIGNAL: a client that went away must be an error, not the end of the
  // process (the service ignores the signal anyway).
  std::signal(SIGPIPE, SIG_IGN);
}

ResponseSenderSet::~ResponseSenderSet() = default;

// Sockets already handed to lingering_ are not touched by this.
void ResponseSenderSet::AbandonAll() noexcept {
  // Every sender in the set is unfinished (a finished one leaves it at once), and an unfinished
  // sender closes its connection as it goes.
  senders_.clear();
}

// The one way into senders_. The sender starts with the clock's reading at this moment, and
// `close` must be the same decision that the response's head was written with, or the head would
// announce one thing and the connection do another.
void ResponseSenderSet::Append(const SharingPtr<HTTPRequestParameters>& request,
                               std::unique_ptr<AsyncDataReader> reader,
                               const DownloadThrottleOptions& throttle, bool close) {
  senders_.push_back(std::make_unique<ThrottledResponseSender>(
      request, std::move(reader), configuration_, throttle, CurrentClock().MonotonicMicroseconds()));
  if (close) {
    senders_.back()->CloseAfterwards();
  }
}

void ResponseSenderSet::Send(const SharingPtr<HTTPRequestParameters>& request,
                             const HTTPResponse& response, bool close) {
  const DownloadThrottleOptions throttle =
      ReadThrottleHeaders(request->Headers(), request->Connection().PeerAddress());
  // Decided before the head is built, because the value goes to two places: into the head's extra
  // lines and, through Append, to the sender. The caller's `close` is one input; the request and
  // the configuration are the others.
  const bool closes =
      !ThrottledResponseSender::WouldKeepConnection(*request, configuration_, close);
  // The caller's response is const and may be used again, so the header goes into a copy.
  HTTPResponse answer = response;
  answer.AddHeader(kStrictTransportSecurityHeader, kStrictTransportSecurityValue);
  // The reader's last argument is false for a HEAD request, whose answer has no body in HTTP.
  Append(request,
         std::make_unique<AsyncHTTPResponseReader>(
             answer, MakeResponseHeadExtras(configuration_, throttle, closes).Text(),
             request->Method() != kHeadMethod),
         throttle, closes);
}

// Runs `open` on a new file object and turns its failures into answers. A null result means that
// an error page is already queued, so the caller must not answer again. The one exception is a
// file not found while `missing` is given: then *missing is set, nothing is sent, and the answer
// is left to the caller.
template <class Opener>
std::unique_ptr<WindowsPlatform::FileReadingPath> ResponseSenderSet::OpenFile(
    const SharingPtr<HTTPRequestParameters>& request, const FileLocation& location,
    Opener&& open, bool* missing) {
  auto file = std::make_unique<WindowsPlatform::FileReadingPath>();
  try {
    open(*file);
    return file;
  } catch (const FileNotFoundError&) {
    if (missing != nullptr) {
      *missing = true;
      return nullptr;
    }
    Send(request, MakeErrorPageResponse(kNotFoundStatus));
  } catch (const DirectoryNotFoundError&) {
    // Answered here even when `missing` is given, which stays false: only a missing file is left
    // to the caller, not a missing directory.
    Send(request, MakeErrorPageResponse(kNotFoundStatus));
  } catch (const FilePermissionError&) {
    // Only on this failure is the file looked at again: a directory is not found.
    FileItem item;
    // Find comes first, as IsDirectory has a meaning only for an item that was found. When the
    // item cannot be found either, the answer stays 403.
    const bool directory = item.Find(location) && item.IsDirectory();
    Send(request, MakeErrorPageResponse(directory ? kNotFoundStatus : kForbiddenStatus));
  } catch (const std::exception&) {
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "Error opening " << location.Text() << ": "
                                << DescribeCurrentException().Text();
    }
    Send(request, MakeErrorPageResponse(kInternalErrorStatus));
  }
  return nullptr;
}

// Opened at the first need and then kept, so it goes on naming the directory opened then, even if
// the root's path is later renamed or replaced. ServeFile takes a negative result as the sign to
// open by the root's path instead.
int ResponseSenderSet::RootDescriptor() {
  if (root_.IsEmpty()) {
    root_ = HandleHolder(::open(configuration_.ServerRootPath.NativePath().begin(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return root_.Get();
}

// The result refers to an entry of resolved_ or to resolvedOnce_, and either may be overwritten or
// destroyed by the next call: use it before resolving another path.
const ServedFilePath& ResponseSenderSet::Resolve(UText<UTF8> urlPath, UText<UTF8> characterSet) {
  const FileLocation& root = configuration_.ServerRootPath;
  if (root.IsEmpty()) {
    resolvedOnce_ = ServedFilePath{kNotFoundStatus, {}, {}};
    return resolvedOnce_;
  }
  // The map's key is the path alone, without its character set, so only UTF-8 requests may share
  // it; the same bytes in another set could name another file. The length limit bounds what one
  // key takes. The plain comparison comes first and spares the usual spelling the label lookup.
  const bool keep = urlPath.Length() <= kMostResolvedPathBytes &&
                    (characterSet.View() == "utf-8" || EquivalentLabels(characterSet, "UTF-8"));
  if (keep) {
    // Refusals are kept as well as paths. A path found here is not checked against the published
    // folders again until the map is cleared.
    const auto found = resolved_.find(urlPath.View());
    if (found != resolved_.end()) {
      return found->second;
    }
  }
  ServedFilePath path =
      ResolveServedFilePath(root, urlPath, characterSet, configuration_.PublishedFolders);
  if (!keep) {
    resolvedOnce_ = std::move(path);
    return resolvedOnce_;
  }
  // A full map is emptied whole instead of dropping single entries, which needs no record of their
  // use. The new result is still in the local `path`, so clearing cannot touch it.
  if (resolved_.size() >= kMostResolvedPaths) {
    resolved_.clear();
  }
  return resolved_.emplace(std::string(urlPath.View()), std::move(path)).first->second;
}

void ResponseSenderSet::ServeFile(const SharingPtr<HTTPRequestParameters>& request,
                                  UText<UTF8> urlPath, UText<UTF8> characterSet) {
  const FileLocation& root = configuration_.ServerRootPath;
  const ServedFilePath& path = Resolve(urlPath, characterSet);
  // Status 0 means that the path resolved. A resolved path without names has nothing to open below
  // the root and is answered 404; any other status is passed on as it is.
  if (path.status != 0 || path.names.empty()) {
    Send(request, MakeErrorPageResponse(path.status != 0 ? path.status : kNotFoundStatus));
    return;
  }
  std::unique_ptr<WindowsPlatform::FileReadingPath> file =
      OpenFile(request, path.location, [&](WindowsPlatform::FileReadingPath& opened) {
        // The names are opened relative to the root's descriptor through files_; without a
        // descriptor the file is opened directly, past files_.
        const int descriptor = RootDescriptor();
        if (descriptor >= 0) {
          files_.Open(opened, descriptor, root, path.names);
        } else {
          opened.OpenBelow(root, path.names);
        }
      });
  // Null needs no answer here: without `missing`, OpenFile has queued the error page for each
  // failure it catches.
  if (file) {
    QueueFile(request, std::move(file));
  }
}

// False means that the file does not exist and nothing was queued, so the caller may still answer
// in its own way. True means that an answer is queued, be it the file or an error page.
bool ResponseSenderSet::ServeFileAt(const SharingPtr<HTTPRequestParameters>& request,
                                    const FileLocation& location) {
  bool missing = false;
  std::unique_ptr<WindowsPlatform::FileReadingPath> file = OpenFile(
      request, location,
      [&](WindowsPlatform::FileReadingPath& opened) { files_.OpenAt(opened, location); },
      &missing);
  if (file) {
    QueueFile(request, std::move(file));
  }
  return !missing;
}

void ResponseSenderSet::QueueFile(const SharingPtr<HTTPRequestParameters>& request,
                                  std::unique_ptr<WindowsPlatform::FileReadingPath> file) {
  const DownloadThrottleOptions throttle =
      ReadThrottleHeaders(request->Headers(), request->Connection().PeerAddress());
  // Taken from the opened file and before the file is moved into the reader. The same number
  // serves the range and the reader, so both speak of one size.
  const std::uint64_t size = file->OpenedSize();
  const RangeAnswer range = ResolveRangeRequest(request->Headers(), size);
  if (range.kind == RangeAnswer::Kind::kUnsatisfiable) {
    HTTPResponse refusal = MakeErrorPageResponse(kRangeNotSatisfiableStatus);
    CopiedUString<UTF8> unsatisfied("bytes */");
    unsatisfied.AppendText(FormatDecimal(size));
    refusal.AddHeader("Content-Range", unsatisfied);
    Send(request, refusal);
    return;
  }
  const Time now = CurrentTime();
  // A last write later than `now` is passed to the reader as `now`, since HTTP does not let a
  // Last-Modified lie after the response's own date.
  const Time lastWrite = file->OpenedLastWriteTime();
  const bool closes =
      !ThrottledResponseSender::WouldKeepConnection(*request, configuration_, false);
  Append(request,
         std::make_unique<AsyncHTTPFileReader>(
             std::move(file), range.range, lastWrite > now ? now : lastWrite, fileHeaders_,
             MakeResponseHeadExtras(configuration_, throttle, closes).Text(), size,
             request->Method() != kHeadMethod),
         throttle, closes);
}

void ResponseSenderSet::QueueReaderForTest(const SharingPtr<HTTPRequestParameters>& request,
                                           std::unique_ptr<AsyncDataReader> reader) {
  Append(request, std::move(reader),
         ReadThrottleHeaders(request->Headers(), request->Connection().PeerAddress()));
}

std::uint64_t ResponseSenderSet::PerSenderShare(std::uint32_t kilobytesPerSecond) const noexcept {
  return ThrottleShares::PerSenderShare(kilobytesPerSecond, Count());
}

// Senders without a group are left out: two senders in group "a" and one without a group give a
// count of 2 for "a" and no other entry.
ThrottleGroupCounts ResponseSenderSet::CountThrottleGroups() const {
  ThrottleGroupCounts groups;
  for (const std::unique_ptr<ThrottledResponseSender>& sender : senders_) {
    const CopiedUString<UTF8>& group = sender->ThrottleOptions().group;
    if (!group.IsEmpty()) {
      ++groups[group];
    }
  }
  return groups;
}

void ResponseSenderSet::AddSockets(SocketSelectSet& sets) {
  const std::int64_t now = CurrentClock().MonotonicMicroseconds();
  // Worked out anew in each round, because the number of senders and their groups change between
  // rounds. Each sender gets its rates before it is asked whether it wants to write.
  const ThrottleShares shares(configuration_, Count(), CountThrottleGroups());
  for (const std::unique_ptr<ThrottledResponseSender>& sender : senders_) {
    sender->ApplyRates(shares);
    // Only these are watched for reading, so that Service can read their back channel.
    if (sender->IsDynamic()) {
      sets.AddRead(sender->Socket());
    }
    if (sender->WantsToWrite(now)) {
      sets.AddWrite(sender->Socket());
    }
  }
  lingering_.AddSockets(sets);
}

// Answers whether the sender stays in the set. On false the caller must erase it; this method
// leaves senders_ alone, so the caller's iterator stays valid.
bool ResponseSenderSet::Service(ThrottledResponseSender& sender, bool readable, bool writable,
                                std::int64_t now) {
  try {
    if (readable) {
      sender.ReadBackChannel(now);
    }
    // Asked again after the read, which may have finished the sender. The second argument of
    // WriteSome tells whether this sender is the only one in the set.
    if (!sender.IsFinished() && writable) {
      sender.WriteSome(now, senders_.size() == 1);
    }
    // Runs even when the socket was neither readable nor writable, which is why each sender passes
    // through here in every round.
    sender.CheckWriteTimeout(now);
  } catch (...) {
    // The boundary of one sender: its failure ends it alone.
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "PumpSockets write error with client "
                                << IPAddress::Format(sender.ClientAddress()).Text() << ": "
                                << DescribeCurrentException().Text();
    }
    return false;
  }
  if (!sender.IsFinished()) {
    return true;
  }
  // The socket must be taken out now, because the caller erases the sender next. A failed sender
  // returned above and does not come here.
  lingering_.Add(sender.TakeLingeringSocket(), sender.AddressKey(), now);
  return false;
}

// Expects the sets that AddSockets filled, after the wait on them.
void ResponseSenderSet::ServiceWritable(const SocketSelectSet& sets, std::int64_t now) {
  for (auto sender = senders_.begin(); sender != senders_.end();) {
    ThrottledResponseSender& current = **sender;
    const int socket = current.Socket();
    // erase gives the iterator after the removed sender, so none is skipped and the erased one is
    // not used again.
    sender = Service(current, sets.IsReadable(socket), sets.IsWritable(socket), now)
                 ? std::next(sender)
                 : senders_.erase(sender);
  }
  lingering_.Service(sets, now);
  files_.CloseIdle(now);
}

void ResponseSenderSet::WriteNewSenders(std::int64_t now) {
  // A first look without side effects, so that a round without new senders does not count groups
  // and shares.
  bool anyNew = false;
  for (const std::unique_ptr<ThrottledResponseSender>& sender : senders_) {
    anyNew = anyNew || sender->IsNew();
  }
  if (!anyNew) {
    return;
  }
  // Worked out once for the loop: when one of three senders finishes in it, the others still get
  // shares for three until AddSockets counts again.
  const ThrottleShares shares(configuration_, Count(), CountThrottleGroups());
  for (auto sender = senders_.begin(); sender != senders_.end();) {
    ThrottledResponseSender& current = **sender;
    if (!current.IsNew()) {
      ++sender;
      continue;
    }
    current.ApplyRates(shares);
    // A paced or dynamic sender gets its rates here but waits for the next round to write. For the
    // others the socket is taken as writable without having been asked.
    const bool write = current.IsUnpaced() && !current.IsDynamic();
    sender = !write || Service(current, false, true, now) ? std::next(sender)
                                                          : senders_.erase(sender);
  }
}

std::int64_t ResponseSenderSet::NextDeadline(std::int64_t now) {
  std::int64_t deadline = Clock::kNoDeadline;
  for (const std::unique_ptr<ThrottledResponseSender>& sender : senders_) {
    deadline = std::min(deadline, sender->Deadline(now));
  }
  // Idle files count too, so that a wait until this time ends when ServiceWritable has one to
  // close.
  return std::min({deadline, lingering_.NextDeadline(), files_.NextIdleClose()});
}

bool ResponseSenderSet::EndAnswer(const HTTPRequestParameters& request) noexcept {
  // Compared by address, not by content: it must be the very record that the sender holds.
  const auto found = std::find_if(senders_.begin(), senders_.end(),
                                  [&](const std::unique_ptr<ThrottledResponseSender>& sender) {
                                    return &sender->Request() == &request;
                                  });
  if (found == senders_.end()) {
    return false;
  }
  // A sender still in the set is unfinished, so erasing it also closes its connection. False above
  // means that no answer to this request is under way any more, or none was queued.
  senders_.erase(found);
  return true;
}
