#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"
#include "Relay/ReportUpload/Uploads/LockedHashSetMap.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"
#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/OpenSSL/MappedHashes.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"

class AcceptedSocket;
class ClientWriter;
class PostFileOptionsManager;
class TaskScheduler;
class VolumeRoom;
struct UploadRequest;

// "cgi-bin/qzenterprise/PostFile.exe" (name "PostFile", threaded): files uploaded in resumable
// chunks, one chunk per POST, the chunk and its file named by the query (UploadRequest.h) and
// the chunk's bytes the body. A chunk is stored only when it starts where the partial file
// "_{digest key}" ends; every answer says where that is now, so the sender resumes there:
//   200, "text/plain", the head line "x-vyd-upload-result: Success={r}" and the body "Success:
//   {r}", r = "{fileSize},{throttlePerFile},{chunkSize}\r\n" (r's own CR LF ends the head line);
//   throttlePerFile = ThrottleBytesPerSecond / (partial files at the last count + 1).
// Failures are answered 200 "text/plain" with the failure's text and without that head line, then
// the rest of the body is read and dropped.
// Buffer road (no target name): partial files in BufferDirectory/Temp, each named with the total
// its upload began with ("_{digest key}.{total}", PartialUploadName.h), the digest checked once
// the total is there, and the file moved to BufferUploadDirectory under its SHA-1 when an upload
// manager exists (else OnBufferUploadComplete). A chunk that declares another total than its
// begun upload's is refused with "invalid range value (total differs from the upload begun)".
// The buffer counts every file at its size, and each chunk that is stored counts its bytes as
// they arrive (BufferDirectoryUsage.h, a block held ahead of them by the ledger's rules,
// HoldLedger.h): "Overloaded buffer directory. Try again later." to a new upload (no partial
// file yet) when the directory is at its count limit or its total does not fit beside what the
// buffer holds written, to any chunk when not even a block of it can be held, and part-way to a
// chunk whose bytes find no room or whose room another address's chunk took back (the ledger's
// max-min rule), its bytes then cut off the partial file, where the sender resumes; a total above
// BufferDirectoryMaxSize is refused so on every chunk. So an upload that declares a large total
// and sends nothing keeps no room from others. A chunk of an upload that is not begun (never, or
// taken back) other than at 0 stores nothing and is answered the size 0, whatever the load.
// Begun uploads count against the address that sent their last chunk, one hold each of the begun
// uploads' ledger (spare while no chunk works on it, in use while one does), from their first
// chunk of this run until they are complete or removed. A new upload that finds the count or the
// size limit reached takes back, by the ledger's max-min rule, begun uploads of the address (by
// prefix levels) holding the most while it would still hold strictly more than the new upload's
// with it, whatever they do: the most idle first, and only when what they free covers both what
// the count and what the size lack (else none goes and the new upload is refused). Their partial
// files are removed (that of an upload a chunk works on as that chunk ends, which its end signal
// makes at once: the chunk is answered "Overloaded buffer directory. Try again later." and never
// completes the upload), and their next chunk learns it from the size it is answered (0), where
// its sender starts again. A new upload's file that the count has no room for once made is
// removed before it is answered.
// Console road (a target name): only with AllowConsoleUploads and only for a peer the relay can
// name, its own client (the own-agent test) or a client certificate the server verified; anyone
// else gets "Invalid operation". Partial files in ServerRootPath/Temp, digested chunk by chunk
// (LockedHashSetMap), the complete file moved to ServerRootPath/Uploads/{sha1}/{target name}. A
// request with a tag but no protocol version is not answered at all.
// A digest or size mismatch of a complete file, or a console upload whose digest state was lost
// at its completion, deletes the partial file. One request at a time works on a file: another one
// meanwhile fails with "class LockedHashSetInUse".
// Every block of a chunk is asked of the volume's room (VolumeWriteRoom) before it is written: a
// block that would leave less than report intake's free-space margin is refused with "the volume
// of {folder} would keep less than its free-space margin"; a buffer upload's partial file is cut
// back to where the chunk began, a console upload's keeps what was written and digested before
// the refused block, and either answer lets the sender resume where the file stands.
// Ownership: borrows the options and the volume's room, which outlive the registry. Threads:
// request threads, any number; the usage record, the hash states and the files in use guard
// themselves.
class PostFilePlugIn : public HTTPPlugIn {
 public:
  // Whether the connection's peer is the relay's own client.
  using OwnAgentTest = std::function<bool(const AcceptedSocket& connection)>;

  // `uploadManagerRuns`: the relay has an upload manager, which forwards the complete files of the
  // buffer.
  PostFilePlugIn(PostFileOptionsManager& options, OwnAgentTest isOwnAgent, bool uploadManagerRuns,
                 VolumeRoom& room);

  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override;
  // Failures of an upload: the two debug lines, and the failure's text as a 200 text answer,
  // after which the rest of the body is read and dropped.
  void LogExchangeFailure(HTTPPlugInInterface& interface, UText<UTF8> component,
                          const FailureAnswer& answer, UText<UTF8> description) override;
  void SendFailureAnswer(HTTPPlugInInterface& interface, const FailureAnswer& answer) override;
  // A body declared longer than any chunk the relay takes: the server's body size limit, or the
  // chunk size it asks of its senders ("PostFile" ChunkSize) when that is larger, both read at
  // every call. The server answers such a head 413 (MakeBodyTooLargeAnswer) before any byte of
  // the body, as every road does; a chunk within it is judged by the upload's own rules above,
  // whose refusals are answers of the upload's exchange (200 with the text).
  bool IsBodyTooLarge(const HTTPRequestParameters& request) const override;
  // The clean-up of abandoned partial files (RegisterFailedUploadCleanup).
  virtual void RegisterTasks(TaskScheduler& scheduler);

 protected:
  // Checks the finished digest and the size of the partial file, then moves it to
  // {uploads}/{sha1}/{target}; returns the total.
  virtual std::uint64_t FinishConsoleUpload(const FileLocation& partial, const FileLocation& uploads,
                                            std::uint64_t total, const OpenSSLHashValue& declared,
                                            const FileName& target);
  // A console upload is complete and about to be moved to `target`.
  virtual void OnConsoleUploadStored(const FileLocation& target, const MappedHashes& hashes,
                                     std::uint64_t total, std::int64_t modified) = 0;
  // A complete buffer upload whose file stays at `partial` (no upload manager).
  virtual void OnBufferUploadComplete(const FileLocation& partial, const FileLocation& temporary,
                                      const FileLocation& uploads,
                                      HTTPPlugInInterface& interface) = 0;

 private:
  // Marks a file's key as worked on for the life of the claim; LockedHashSetInUse when another
  // request holds it.
  class KeyClaim;

  void ProcessUpload(HTTPPlugInInterface& interface, ClientWriter& writer);
  void StoreBuffer(const UploadRequest& request, HTTPPlugInInterface& interface,
                   ClientWriter& writer);
  void StoreConsole(const UploadRequest& request, HTTPPlugInInterface& interface,
                    ClientWriter& writer);
  // The room for the bytes of a chunk that is stored, the first of a new upload unless `begun`
  // (taking back begun uploads of others for a new one as the class says); "Overloaded buffer
  // directory. Try again later." when the buffer refuses it. `stop`, the service's stop event,
  // ends its wait for room (HTTPPlugInAbortException).
  BufferDirectoryUsage::Reservation ReserveChunkRoom(const UploadRequest& request, bool begun,
                                                     const FileLocation& buffer,
                                                     std::uint64_t maxSize, const IPAddress& client,
                                                     HoldEndSignal& end, const Event* stop);
  // Removes begun uploads of other addresses than `client`'s, as the class says, so that `ask`
  // fits the limits; false, removing none, when what may go would not free enough.
  bool TakeBackBegunUploads(const BufferDirectoryUsage::Ask& ask, std::uint64_t maxCount,
                            std::uint64_t maxSize, const ClientAddressKey& client);
  // The begun upload of `key` (the claimed key of a buffer upload) is worked on by a chunk of
  // `client` now: it counts against that address, in use; a take-back ends the chunk's request
  // through `end`.
  void WorkOnBegunUpload(const std::string& key, const FileLocation& partial,
                         const ClientAddressKey& client, HoldEndSignal& end);
  // The chunk's work on it ended: counted as spare again with the file's size, or forgotten when
  // the partial file is gone (complete, or removed) or taken back (removed now).
  void EndWorkOnBegunUpload(const std::string& key, const FileLocation& partial) noexcept;
  // Stores the chunk when `room` is given (it starts where the partial file ends), counting its
  // bytes there; then finishes the upload of `key` when it is complete, unless it was taken back
  // (HoldEnded). Returns the partial file's size.
  std::uint64_t StoreBufferChunk(const UploadRequest& request, const std::string& key,
                                 const FileLocation& partial, const FileLocation& temporary,
                                 const FileLocation& uploads, HTTPPlugInInterface& interface,
                                 BufferDirectoryUsage::Reservation* room);
  std::uint64_t StoreConsoleChunk(const UploadRequest& request, const FileLocation& partial,
                                  HTTPPlugInInterface& interface);
  void AppendHashedChunk(const UploadRequest& request, const FileLocation& partial,
                         HTTPPlugInInterface& interface);
  bool ConsoleUploadsAllowed(HTTPPlugInInterface& interface) const;
  void WriteUploadResult(ClientWriter& writer, std::uint64_t size);

  // Failures are answered with this status and the failure's text.
  static constexpr std::int32_t kFailureAnswerStatus = 200;

  PostFileOptionsManager& options_;
  VolumeRoom& room_;
  // The answers to an upload that fails.
  FailureAnswerTable uploadFailures_;
  const bool uploadManagerRuns_;
  BufferDirectoryUsage usage_;
  LockedHashSetMap hashStates_;
  const OwnAgentTest isOwnAgent_;
  // A begun upload of this run: its hold, its partial file and the bytes it had at its last chunk.
  struct BegunUpload {
    HoldLedger::HoldId hold = 0;
    FileLocation partial;
    std::uint64_t bytes = 0;
  };
  Mutex keysLock_;  // guards the four below
  std::set<std::string> keysInUse_;
  // The begun uploads by claimed key, and their ledger (a file each).
  std::map<std::string, BegunUpload> begunUploads_;
  std::map<HoldLedger::HoldId, std::string> begunKeys_;
  HoldLedger begun_;
};
