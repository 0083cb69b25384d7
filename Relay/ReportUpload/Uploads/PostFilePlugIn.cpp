#include "Relay/ReportUpload/Uploads/PostFilePlugIn.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Relay/ReportUpload/Uploads/Errors.h"
#include "Relay/ReportUpload/Uploads/FailedUploadCleanup.h"
#include "Relay/ReportUpload/Uploads/LockedHashSet.h"
#include "Relay/ReportUpload/Uploads/PartialUploadName.h"
#include "Relay/ReportUpload/Uploads/PostFileOptionsManager.h"
#include "Relay/ReportUpload/Uploads/UploadManager.h"
#include "Relay/ReportUpload/Uploads/UploadRequest.h"
#include "Relay/Volume/VolumeWriteRoom.h"
#include "Shared/Portable/Vantreel/Data/DataAppender.h"
#include "Shared/Portable/Vantreel/Data/DataTee2.h"
#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Data/SectionReader.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileAppendingDataSink.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Formats/FileDataSink.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPClientWriter.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/HTTP/Server/WriteHandlerResponseHead.h"
#include "Shared/Portable/Vantreel/Holds/Errors.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/Service/RunWithCrashDumpGuard.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"

namespace {

constexpr UText<UTF8> kOverloaded = "Overloaded buffer directory. Try again later.";

// The size of the file; 0 when there is none.
std::uint64_t SizeOf(const FileLocation& file) {
  FileItem item;
  return item.Find(file) ? item.Size() : 0;
}

FileLocation PartialFile(const FileLocation& directory, const UploadRequest& request) {
  return directory.Child(FileName("_" + request.DigestKey().Text().StdString()));
}

// Refuses a chunk that declares another total than the one its upload began with, kept in the
// name of the upload's partial file in `directory`.
void RefuseAnotherTotal(const FileLocation& directory, const UploadRequest& request) {
  const std::string pattern = "_" + request.DigestKey().Text().StdString() + ".*";
  for (FileLoop loop(directory, UText<UTF8>(pattern)); loop.HasMore(); loop.Next()) {
    const std::optional<std::uint64_t> total = DeclaredUploadTotal(loop.Current().NameText());
    if (total && *total != request.total) {
      throw UploadRequestError("invalid range value (total differs from the upload begun)");
    }
  }
}

FileLocation MadeChild(const FileLocation& parent, UText<UTF8> name) {
  const FileLocation child = parent.Child(FileName(name));
  if (FileAttributes::Read(child) == FileAttributes::kMissing) {
    CreateDirectoryChecked(child);
  }
  return child;
}

// The SHA-1 of a complete file: the declared digest when it is one, else computed.
OpenSSLHashValue SHA1Of(const FileLocation& file, const OpenSSLHashValue& declared) {
  if (declared.AlgorithmNID() == kSHA1NID) {
    return declared;
  }
  return ComputeOpenSSLHash(file, SHA1Digest());
}

// Runs the steps of a road; the failures that spoil the partial file delete it and become the
// texts the sender is answered.
template <class Steps>
void TranslatingErrors(const FileLocation& partial, Steps steps) {
  const auto spoiled = [&partial](UText<UTF8> text) {
    RemoveItemChecked(partial);
    return UploadRequestError(text);
  };
  try {
    steps();
  } catch (const GUIDNotInHashMap&) {
    throw spoiled("GUID not found in hash map.  Upload may have been interrupted.");
  } catch (const HashMismatch&) {
    throw spoiled("Hash mismatch.  File may have been corrupted.");
  } catch (const FileSizeMismatch&) {
    throw spoiled("File size mismatch.  File may have been corrupted.");
  }
}

// Passes a chunk's bytes on to its partial file once the buffer's reservation counts them:
// "Overloaded buffer directory. Try again later." before a block that finds no room, and the sink,
// abandoned, cuts the file back to where the chunk began.
class RoomCountingReceiver : public DataReceiver {
 public:
  RoomCountingReceiver(DataReceiver& next, BufferDirectoryUsage::Reservation& room)
      : next_(next), room_(room) {}

  void Begin() override { next_.Begin(); }
  void Write(const char* begin, const char* end) override {
    if (!room_.TryGrow(0, static_cast<std::uint64_t>(end - begin))) {
      throw UploadRequestError(kOverloaded);
    }
    next_.Write(begin, end);
  }
  void End() override { next_.End(); }

 private:
  DataReceiver& next_;
  BufferDirectoryUsage::Reservation& room_;
};

}  // namespace

class PostFilePlugIn::KeyClaim {
 public:
  KeyClaim(PostFilePlugIn& plugIn, std::string key) : plugIn_(plugIn), key_(std::move(key)) {
    const CriticalSectionLock hold(plugIn_.keysLock_);
    if (!plugIn_.keysInUse_.insert(key_).second) {
      throw LockedHashSetInUse();
    }
  }
  ~KeyClaim() {
    const CriticalSectionLock hold(plugIn_.keysLock_);
    plugIn_.keysInUse_.erase(key_);
  }
  KeyClaim(const KeyClaim&) = delete;
  KeyClaim& operator=(const KeyClaim&) = delete;

 private:
  PostFilePlugIn& plugIn_;
  const std::string key_;
};

PostFilePlugIn::PostFilePlugIn(PostFileOptionsManager& options, OwnAgentTest isOwnAgent,
                               bool uploadManagerRuns, VolumeRoom& room)
    : HTTPPlugIn("PostFile", true),
      options_(options),
      room_(room),
      uploadManagerRuns_(uploadManagerRuns),
      isOwnAgent_(std::move(isOwnAgent)) {
  AddPath("cgi-bin/qzenterprise/PostFile.exe");
  // A chunk whose room or upload was taken back hears what a refused one hears; every other
  // failure of an upload is told to the sender with its own text.
  uploadFailures_.Register<HoldEnded>(FailureClass::kBusy, kOverloaded);
  uploadFailures_.Register<std::exception>(
      FailureClass::kInternal,
      FailureAnswerTable::TextOf<std::exception>(
          [](const std::exception&) -> std::optional<CopiedUString<UTF8>> {
            return DescribeCurrentException();
          }));
}

void PostFilePlugIn::RegisterTasks(TaskScheduler& scheduler) {
  RegisterFailedUploadCleanup(scheduler, options_);
}

void PostFilePlugIn::HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) {
  HTTPClientWriter writer(*interface);
  interface->SetTimeout(options_.RequestTimeout());
  RunExchange(*interface, "PostFile: ", uploadFailures_,
              [&] { RunWithCrashDumpGuard([&] { ProcessUpload(*interface, writer); }); });
}

bool PostFilePlugIn::IsBodyTooLarge(const HTTPRequestParameters& request) const {
  return IsBodyOverServerLimit(request) &&
         request.DeclaredBodyBytes() > options_.ChunkSize();
}

void PostFilePlugIn::LogExchangeFailure(HTTPPlugInInterface& interface, UText<UTF8> component,
                                        const FailureAnswer&, UText<UTF8> description) {
  LogLine(kDebugChannel, UText<UTF8>(" PostFile error: " + description.StdString()));
  interface.LogRequestError(component, "\r\nError: " + description.StdString() + "\r\n");
}

void PostFilePlugIn::SendFailureAnswer(HTTPPlugInInterface& interface,
                                       const FailureAnswer& answer) {
  HTTPClientWriter writer(interface);
  WriteTextPlainResponse(writer, answer.text.Text(), kFailureAnswerStatus);
  // The answer went out; a failure to read what is left of the body is only logged.
  TransferData(interface, IgnoreDataReceiver::Instance());
}

void PostFilePlugIn::ProcessUpload(HTTPPlugInInterface& interface, ClientWriter& writer) {
  HTTPRequestParameters& parameters = interface.RequestParameters();
  if (parameters.Method().View() != "POST") {
    throw UploadRequestError("this script only accepts POST operations");
  }
  const std::string_view url = parameters.URL().View();
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) {
    throw UploadRequestError("no query parameters specified -- no hash value specified");
  }
  const UploadRequest request = ParseUploadRequest(UText<UTF8>(url.substr(question + 1)));
  if (request.targetName.IsEmpty()) {
    StoreBuffer(request, interface, writer);
  } else {
    StoreConsole(request, interface, writer);
  }
}

void PostFilePlugIn::StoreBuffer(const UploadRequest& request, HTTPPlugInInterface& interface,
                                 ClientWriter& writer) {
  request.Validate();
  const FileLocation buffer = options_.BufferDirectory();
  const FileLocation temporary = MadeChild(buffer, "Temp");
  const FileLocation uploads = options_.BufferUploadDirectory();
  const FileLocation partial =
      temporary.Child(PartialUploadName(request.DigestKey().Text(), request.total));
  const std::uint64_t maxSize = options_.BufferDirectoryMaxSize();
  if (request.total > maxSize) {
    throw UploadRequestError(kOverloaded);
  }
  const std::string key = "buffer:" + request.DigestKey().Text().StdString();
  const KeyClaim claim(*this, key);
  const ClientAddressKey address = ClientAddressKey::Of(interface.ClientAddress());
  const bool begun = FileAttributes::Read(partial) != FileAttributes::kMissing;
  if (!begun) {
    RefuseAnotherTotal(temporary, request);
  }
  // The chunk's work on its upload ends with the request, however it ends.
  struct Working {
    PostFilePlugIn& plugIn;
    const std::string& key;
    const FileLocation& partial;
    ~Working() { plugIn.EndWorkOnBegunUpload(key, partial); }
  } const working{*this, key, partial};
  HoldEndSignal& end = interface.RequestParameters().HoldEnd();
  if (begun) {
    WorkOnBegunUpload(key, partial, address, end);
  }
  // Only a chunk at 0 begins an upload; another one of an upload that is not begun (never, or
  // taken back) is answered 0 and stores nothing, whatever the load.
  std::optional<BufferDirectoryUsage::Reservation> room;
  if (SizeOf(partial) == request.start) {
    room.emplace(ReserveChunkRoom(request, begun, buffer, maxSize, interface.ClientAddress(), end,
                                  interface.RequestParameters().StopEvent()));
    if (!begun) {
      CreateNewFileChecked(partial);
      // The new file counts once made (a walk that began before may count it too, never
      // neither), and against its address. Uploads let in together may have taken the files
      // their asks saw free: a file left without its count would stay uncounted until the next
      // walk, so it goes.
      if (!room->TryGrow(1, 0)) {
        RemoveQuietly(partial, QuietRemoval::kRetried);
        throw UploadRequestError(kOverloaded);
      }
      WorkOnBegunUpload(key, partial, address, end);
    }
  }
  std::uint64_t size = 0;
  TranslatingErrors(partial, [&] {
    size = StoreBufferChunk(request, key, partial, temporary, uploads, interface,
                            room ? &*room : nullptr);
  });
  WriteUploadResult(writer, size);
}

BufferDirectoryUsage::Reservation PostFilePlugIn::ReserveChunkRoom(
    const UploadRequest& request, bool begun, const FileLocation& buffer, std::uint64_t maxSize,
    const IPAddress& client, HoldEndSignal& end, const Event* stop) {
  const BufferDirectoryUsage::Ask ask{.files = begun ? 0u : 1u,
                                      .bytes = begun ? 0 : request.total,
                                      .bodyBytes = request.end - request.start,
                                      .writesIntoTree = true};
  const std::uint64_t maxCount = options_.BufferDirectoryMaxCount();
  const auto reserve = [&] {
    return usage_.TryReserve(buffer, FileLocation(), maxCount, maxSize, ask, client, &end,
                             FileLocation(), stop);
  };
  std::optional<BufferDirectoryUsage::Reservation> room = reserve();
  if (!room && !begun &&
      TakeBackBegunUploads(ask, maxCount, maxSize, ClientAddressKey::Of(client))) {
    if (std::optional<BufferDirectoryUsage::Reservation> again = reserve()) {
      room.emplace(std::move(*again));
    }
  }
  if (!room) {
    throw UploadRequestError(kOverloaded);
  }
  return std::move(*room);
}

bool PostFilePlugIn::TakeBackBegunUploads(const BufferDirectoryUsage::Ask& ask,
                                          std::uint64_t maxCount, std::uint64_t maxSize,
                                          const ClientAddressKey& client) {
  const BufferDirectoryUsage::Shortfall shortfall = usage_.ShortOf(maxCount, maxSize, ask);
  if (shortfall.files == 0 && shortfall.bytes == 0) {
    // Short of room for the block ahead only: the chunks under way hold it, not begun uploads.
    return false;
  }
  std::vector<std::pair<std::string, BegunUpload>> taken;
  {
    const CriticalSectionLock hold(keysLock_);
    std::vector<HoldLedger::HoldId> order;
    begun_.PlanTakeBack(client, 1, UINT64_MAX, order);
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::size_t count = 0;
    for (; count < order.size() && (files < shortfall.files || bytes < shortfall.bytes); ++count) {
      ++files;
      bytes += begunUploads_.at(begunKeys_.at(order[count])).bytes;
    }
    if (files < shortfall.files || bytes < shortfall.bytes) {
      return false;
    }
    taken.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const bool inUse = begun_.Fixed(order[i]) != 0;
      const std::string& key = begunKeys_.at(order[i]);
      const BegunUpload& upload = begunUploads_.at(key);
      // Ends the chunk that works on it, if any (its end signal).
      begun_.TakeBack(order[i]);
      if (inUse) {
        // That chunk removes its file as it ends (EndWorkOnBegunUpload); it counts no more now.
        usage_.Forget(1, upload.bytes);
        continue;
      }
      // Claimed while its file goes, so that no chunk of it runs meanwhile.
      keysInUse_.insert(key);
      taken.emplace_back(key, upload);
    }
  }
  for (const auto& [key, upload] : taken) {
    const std::uint64_t size = SizeOf(upload.partial);
    if (FileAttributes::Read(upload.partial) != FileAttributes::kMissing) {
      RemoveQuietly(upload.partial, QuietRemoval::kRetried);
      usage_.Forget(1, size);
    }
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "PostFile: took back the begun upload "
                                << upload.partial.Name().Text() << " (" << size << " bytes)";
    }
  }
  const CriticalSectionLock hold(keysLock_);
  for (const auto& [key, upload] : taken) {
    keysInUse_.erase(key);
    begunKeys_.erase(upload.hold);
    begun_.Close(upload.hold);
    begunUploads_.erase(key);
  }
  return true;
}

void PostFilePlugIn::WorkOnBegunUpload(const std::string& key, const FileLocation& partial,
                                       const ClientAddressKey& client, HoldEndSignal& end) {
  const CriticalSectionLock hold(keysLock_);
  const auto found = begunUploads_.find(key);
  if (found != begunUploads_.end()) {
    // Counted from now against whoever sends its chunks.
    begunKeys_.erase(found->second.hold);
    begun_.Close(found->second.hold);
  }
  BegunUpload& upload = found != begunUploads_.end() ? found->second : begunUploads_[key];
  upload.partial = partial;
  upload.hold = begun_.Open(client, &end);
  begunKeys_[upload.hold] = key;
  begun_.AddFixed(upload.hold, 1);
}

void PostFilePlugIn::EndWorkOnBegunUpload(const std::string& key,
                                          const FileLocation& partial) noexcept {
  try {
    const bool present = FileAttributes::Read(partial) != FileAttributes::kMissing;
    const std::uint64_t size = present ? SizeOf(partial) : 0;
    const CriticalSectionLock hold(keysLock_);
    const auto found = begunUploads_.find(key);
    if (found == begunUploads_.end()) {
      return;
    }
    if (begun_.WasTakenBack(found->second.hold)) {
      // Taken back for another address while this chunk worked on it (and counted off then): it
      // goes now, under this chunk's claim, and the next chunk learns it from the size 0.
      RemoveQuietly(partial, QuietRemoval::kRetried);
    } else if (present) {
      found->second.bytes = size;
      begun_.NoteUseful(found->second.hold);
      begun_.MakeAllSpare(found->second.hold);
      // No request works on it now: a take-back only removes it.
      begun_.SetEnd(found->second.hold, nullptr);
      return;
    }
    begunKeys_.erase(found->second.hold);
    begun_.Close(found->second.hold);
    begunUploads_.erase(found);
  } catch (const std::exception&) {
    // A file that cannot be looked at stays counted as it was; the next chunk counts it again.
  }
}

std::uint64_t PostFilePlugIn::StoreBufferChunk(const UploadRequest& request, const std::string& key,
                                               const FileLocation& partial,
                                               const FileLocation& temporary,
                                               const FileLocation& uploads,
                                               HTTPPlugInInterface& interface,
                                               BufferDirectoryUsage::Reservation* room) {
  if (room != nullptr && SizeOf(partial) == request.start) {
    SectionReader chunk(interface, request.end - request.start);
    VolumeWriteRoom writes(room_, temporary);
    FileAppendingDataSink sink(partial, writes);
    RoomCountingReceiver counted(sink, *room);
    TransferData(chunk, counted);
  }
  const std::uint64_t size = SizeOf(partial);
  if (size != request.total) {
    return size;
  }
  const OpenSSLHashValue digest =
      ComputeOpenSSLHash(partial, DigestForNID(request.digest.AlgorithmNID()));
  if (!(digest == request.digest)) {
    throw HashMismatch();
  }
  if (uploadManagerRuns_) {
    const OpenSSLHashValue sha1 = SHA1Of(partial, request.digest);
    // Complete, and a begun upload no more: no take-back may count it off once it moved, and one
    // that came first keeps it from moving.
    const CriticalSectionLock hold(keysLock_);
    const auto found = begunUploads_.find(key);
    if (found != begunUploads_.end() && begun_.WasTakenBack(found->second.hold)) {
      throw HoldEnded();
    }
    ForceMoveFileChecked(partial, uploads.Child(FileName(sha1.ToHex().Text())));
    if (found != begunUploads_.end()) {
      begunKeys_.erase(found->second.hold);
      begun_.Close(found->second.hold);
      begunUploads_.erase(found);
    }
  } else {
    OnBufferUploadComplete(partial, temporary, uploads, interface);
  }
  return request.total;
}

bool PostFilePlugIn::ConsoleUploadsAllowed(HTTPPlugInInterface& interface) const {
  if (!options_.AllowConsoleUploads()) {
    return false;
  }
  const AcceptedSocket& connection = interface.RequestParameters().Connection();
  return connection.ClientCertificateState() == AcceptedSocket::kCertificateVerified ||
         (isOwnAgent_ && isOwnAgent_(connection));
}

void PostFilePlugIn::StoreConsole(const UploadRequest& request, HTTPPlugInInterface& interface,
                                  ClientWriter& writer) {
  if (!request.tag.IsEmpty() && request.protocolVersion == 0) {
    return;
  }
  if (!ConsoleUploadsAllowed(interface)) {
    throw UploadRequestError("Invalid operation");
  }
  request.Validate();
  const FileLocation root = options_.ServerRootPath();
  const FileLocation uploads = MadeChild(root, "Uploads");
  const FileLocation temporary = MadeChild(root, "Temp");
  const FileLocation partial = PartialFile(temporary, request);
  const KeyClaim claim(*this, "console:" + request.DigestKey().Text().StdString());
  std::uint64_t size = 0;
  TranslatingErrors(partial, [&] {
    size = StoreConsoleChunk(request, partial, interface);
    if (size >= request.total) {
      FinishConsoleUpload(partial, uploads, request.total, request.digest, request.targetName);
    }
  });
  WriteUploadResult(writer, size);
}

std::uint64_t PostFilePlugIn::StoreConsoleChunk(const UploadRequest& request,
                                                const FileLocation& partial,
                                                HTTPPlugInInterface& interface) {
  const std::uint64_t size = SizeOf(partial);
  if (size != request.start) {
    try {
      TransferData(interface, IgnoreDataReceiver::Instance());
    } catch (const std::exception&) {
      // A body that cannot be read to its end changes nothing: the answer still says where the
      // file stands.
    }
    return size;
  }
  try {
    AppendHashedChunk(request, partial, interface);
  } catch (const GUIDNotInHashMap&) {
    RemoveItemChecked(partial);
    return 0;
  }
  return SizeOf(partial);
}

void PostFilePlugIn::AppendHashedChunk(const UploadRequest& request, const FileLocation& partial,
                                       HTTPPlugInInterface& interface) {
  WindowsPlatform::FileWritingPath file(partial, WindowsPlatform::FileWritingPath::OpenAlwaysTag());
  std::unique_ptr<LockedHashSet> digest;
  const std::string key = request.DigestKey().Text().StdString();
  if (request.start == 0) {
    digest = hashStates_.Start(key, request.digest.AlgorithmNID());
    digest->Begin();
  } else {
    digest = hashStates_.Open(key);
  }
  // The file's sink goes first in the tee: a block the room refuses reaches neither the file nor
  // the digest, so the two stay in step.
  VolumeWriteRoom writes(room_, partial);
  FileDataSink sink(writes, true);
  sink.SetTarget(file, request.start);
  DataAppender hashing(*digest);
  DataTee2 tee(sink, hashing);
  SectionReader chunk(interface, request.end - request.start);
  TransferData(chunk, tee);
}

std::uint64_t PostFilePlugIn::FinishConsoleUpload(const FileLocation& partial,
                                                  const FileLocation& uploads, std::uint64_t total,
                                                  const OpenSSLHashValue& declared,
                                                  const FileName& target) {
  OpenSSLHashValue finished;
  {
    const std::unique_ptr<LockedHashSet> digest = hashStates_.Open(declared.ToHex().Text());
    digest->End();
    finished = digest->HashValue();
  }
  if (!(finished == declared)) {
    throw HashMismatch();
  }
  FileItem item(partial);
  if (item.Size() != total) {
    throw FileSizeMismatch();
  }
  const OpenSSLHashValue sha1 = SHA1Of(partial, declared);
  const FileLocation location = MadeChild(uploads, sha1.ToHex().Text()).Child(target);
  OnConsoleUploadStored(location, MakeSHA256AndSHA1Hashes(partial, &declared), total,
                        item.LastWriteTime());
  ForceMoveFileChecked(partial, location);
  return total;
}

void PostFilePlugIn::WriteUploadResult(ClientWriter& writer, std::uint64_t size) {
  const std::uint64_t throttle =
      options_.ThrottleBytesPerSecond() / (usage_.PartialFileCount() + 1);
  const std::string result = std::to_string(size) + "," + std::to_string(throttle) + "," +
                             std::to_string(options_.ChunkSize()) + "\r\n";
  // The result's CR LF ends the head line: the writer adds none of its own after the extra head.
  WriteTextPlainResponseWithHead(writer, UText<UTF8>("Success: " + result),
                                 UText<UTF8>("x-vyd-upload-result: Success=" + result), 200);
}
