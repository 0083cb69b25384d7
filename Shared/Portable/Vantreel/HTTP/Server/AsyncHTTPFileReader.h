#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "Shared/Portable/Vantreel/Data/RecycledBlocks.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AsyncDataReader.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ByteRange.h"
#include "Shared/Portable/Vantreel/Text/GrowableBuffer.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

// One file as an answer: the status line and head, then the file's bytes, the whole file with 200
// or one range with 206. With the file's size (recorded when the reader is made) the range is cut
// to the file: first and last at most size - 1; it is 200 when the file is empty or the range
// covers it, else 206 from first to last. The head, composed at construction, is "HTTP/1.1 200 OK"
// or "HTTP/1.1 206 Partial Content", the head extras, for 206 "Content-Range: bytes
// {first}-{last}/{size}", "Content-Length", "Last-Modified" (AnswerDateText, none past 9999),
// the record's headers (the server gives "Strict-Transport-Security") and the blank line; no
// "Content-Type". Without the body (the answer to a HEAD) the reader ends after that head, which
// still announces the length of the body that a GET gets. A range starting at or after the end of
// a non-empty file is the caller's to refuse (ResolveRangeRequest); here it would give the last
// byte.
// Memory: head and file data share one staging buffer of 4,096 inline bytes, grown only to the
// largest allowance asked for at once; the file is read only when the buffer holds less than the
// allowance, so a client that reads slowly never makes more than one allowance of the file wait
// in memory. Each Read reads the file at most once (a pread). A writer that takes file bytes
// straight from the descriptor (AsyncDataWriter::CanSendFile, a plain connection) gets a body that
// does not fit the inline room that way after the head, and no file byte is staged. The head is
// then held for the body (AsyncDataWriter::WriteBeforeFile) only when file bytes follow in the
// same Read and the whole answer is at most kMostCorkedAnswerBytes, the most the kernel hands on
// as one segment, so that such an answer leaves as one segment. A larger answer leaves as several
// segments anyway, and there a held head changes how the kernel paces the connection: under BBR
// kept connections leave their start-up phase and each answer's later segments wait for a timer.
// A file that shrinks while it is sent ends the answer early: the reader is done, but not
// complete (IsComplete), and the sender closes the connection. Read errors raise the file layer's
// failures.
// Ownership: owns the open file. Threads: the service thread.
class AsyncHTTPFileReader : public AsyncDataReader,
                            public RecycledObject<AsyncHTTPFileReader> {
 public:
  static constexpr std::size_t kInlineBytes = 4096;
  static constexpr std::uint64_t kMostCorkedAnswerBytes = 65'536;

  // Takes the open file and composes the head; raises the file layer's failures of sizing it.
  // `size`, when given, is the file's size the caller knows (no other look at the file).
  AsyncHTTPFileReader(std::unique_ptr<WindowsPlatform::FileReadingPath> file, ByteRange range,
                      Time lastModified, const HTTPResponse& response, UText<UTF8> headExtras,
                      std::optional<std::uint64_t> size = std::nullopt, bool withBody = true);
  AsyncHTTPFileReader(const AsyncHTTPFileReader&) = delete;
  AsyncHTTPFileReader& operator=(const AsyncHTTPFileReader&) = delete;

  bool IsDone() override;
  std::uint32_t Read(AsyncDataWriter& writer, std::uint32_t maxBytes) override;
  bool IsComplete() override { return IsDone() && bytesLeft_ == 0; }

  // 200 or 206.
  std::int32_t StatusCode() const noexcept { return status_; }
  // The memory the staging buffer holds now: the inline bytes and a heap block when it grew.
  std::size_t StagingBytesForTest() const noexcept;

 private:
  // Reads once from the file into the free room, at most the bytes left.
  void ReadFile(std::uint32_t maxBytes);
  // Offers the staged bytes, at most maxBytes; answers what the writer took. With `beforeFile`
  // the writer is told that file bytes follow at once (AsyncDataWriter::WriteBeforeFile).
  std::uint32_t WriteStaged(AsyncDataWriter& writer, std::uint32_t maxBytes,
                            bool beforeFile = false);

  std::unique_ptr<WindowsPlatform::FileReadingPath> file_;
  FileReader reader_;
  char inline_[kInlineBytes];
  GrowableBuffer staging_;
  std::uint64_t bytesLeft_ = 0;
  std::int32_t status_ = 200;
  // The file ended before the bytes announced were read.
  bool cutShort_ = false;
  // Decided at the first Read: the body goes out by the writer's SendFile.
  bool decided_ = false;
  bool sendFile_ = false;
};
