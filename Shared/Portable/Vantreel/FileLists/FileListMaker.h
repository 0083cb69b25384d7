#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/MessageMaker.h"
#include "Shared/Portable/Vantreel/Data/MessageReceiver.h"
#include "Shared/Portable/Vantreel/Data/ObjectStack.h"
#include "Shared/Portable/Vantreel/FileLists/FileListEntryMaker.h"
#include "Shared/Portable/Vantreel/FileLists/FileListHeaderSet.h"
#include "Shared/Portable/Vantreel/FileLists/FileListHeaderSetMaker.h"
#include "Shared/Portable/Vantreel/FileLists/FileListPartMaker.h"
#include "Shared/Portable/Vantreel/FileLists/FileListReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/ContentTypeReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartSplitter.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/SignatureRemover.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/StructuredFieldMaker.h"

// Reads one leaf entity of a file-list document into its receiver. By the entity's content type:
// - multipart/x-directory2: the list. Its header fields other than Content-Type are the list
//   headers (FileListHeaderSetMaker), delivered by OnListHeaders when the body starts; each part
//   of the body goes through a FileListPartMaker, whose entry blocks the FileListEntryMaker turns
//   into entries; OnListEnd when the entity ends.
// - multipart/signed: the first part is read by these rules as an entity of its own, and the
//   signature part is dropped unread (nothing is verified here).
// - anything else, a missing Content-Type included: NotAFileList when the body starts.
// Reset binds the receiver before each leaf.
// Ownership: borrows the receiver, which must outlive the maker; owns the stages it makes for
// signed entities. Not copyable. Threads: one at a time.
class FileListMaker : public MessageReceiver {
 public:
  FileListMaker();
  FileListMaker(const FileListMaker&) = delete;
  FileListMaker& operator=(const FileListMaker&) = delete;

  void Reset(FileListReceiver& target) noexcept;
  // The list headers of the entity being read: after Begin, a reader that has already read the
  // entity's header fields copies them in here.
  FileListHeaderSet& HeaderSet() noexcept { return headers_; }

  void Begin(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t offset, UText<UTF8> name) override;
  void EndHeader(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t offset) override;
  void End(std::uint64_t total) override;

 private:
  static constexpr std::size_t kStageBytes =
      std::max({sizeof(MessageMaker), sizeof(SignatureRemover), sizeof(MultipartSplitter)});

  FileListReceiver* target_ = nullptr;
  FileListHeaderSet headers_;
  FileListHeaderSetMaker headerMaker_;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker contentTypeMaker_;
  std::uint32_t reading_;  // the content type whose stages are open
  FileListEntryMaker entryMaker_;
  FileListPartMaker partMaker_;
  MessageMaker parts_;
  ObjectStack<LineReceiver, kStageBytes> stages_;
};
