#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "Shared/Portable/Vantreel/Data/ChecksumReceiver.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Formats/FileDataSink.h"

// The relay's container files: a 12-byte header, then the content.
//   bytes 0-7   "##SC001" and a zero byte (content deflated as one zlib stream), or "##SN001" and
//               a zero byte (content stored unchanged)
//   bytes 8-11  the CRC-32 of the content before compression (ChecksumReceiver.h), complemented,
//               most significant byte first; zero when the container was not written into a file
//   bytes 12-   the content
inline constexpr std::size_t kContainerTagBytes = 8;
inline constexpr std::size_t kContainerHeaderBytes = 12;
inline constexpr char kCompressedContainerTag[kContainerTagBytes + 1] = "##SC001";
inline constexpr char kStoredContainerTag[kContainerTagBytes + 1] = "##SN001";

// What the two container writers share: the target, the header, the checksum and its patching.
// A writer is either attached to a file (AttachFile: it writes through a flushing FileDataSink of
// its own over the room given, and, at End, writes the checksum into bytes 8-11 of the container,
// which takes no further room), or given any other
// receiver (SetTarget: an encrypting writer, a request body), and then the checksum stays zero.
// Begin begins the target and writes the header with a zero checksum; Write runs the checksum over
// the block and hands it to the subclass; End lets the subclass finish its content, patches the
// checksum when a file is attached, then ends the target (the sink flushes the file).
// A writer that fails midway leaves a partial container whose checksum field is zero.
// Ownership: the file or the target is borrowed and must outlive the writer; the file stays open
// (the caller closes it after End). Threads: one thread at a time.
class ContainerFileWriter : public DataReceiver {
 public:
  // Writes into `file` from `startOffset` (every caller gives 0), each block asked of the room
  // (borrowed; it outlives the writer); the checksum goes to startOffset + 8.
  void AttachFile(WindowsPlatform::FileWritingPath& file, std::uint64_t startOffset,
                  WriteRoom& room) noexcept;
  // Writes into `target`; no checksum is written.
  void SetTarget(DataReceiver& target) noexcept;

  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override;

 protected:
  // `tag` is one of the two tags above.
  explicit ContainerFileWriter(const char* tag) noexcept : tag_(tag) {}

  // A non-empty block of content, already seen by the checksum.
  virtual void WriteContent(const char* begin, const char* end) = 0;
  // Writes what the content still holds back, before the checksum is patched.
  virtual void FinishContent() {}

  DataReceiver& Target() noexcept { return *target_; }

 private:
  const char* tag_;
  DataReceiver* target_ = nullptr;
  WindowsPlatform::FileWritingPath* file_ = nullptr;
  std::uint64_t fileOffset_ = 0;
  std::optional<FileDataSink> sink_;
  ChecksumReceiver checksum_;
};
