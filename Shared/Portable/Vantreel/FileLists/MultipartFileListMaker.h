#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataFilter.h"
#include "Shared/Portable/Vantreel/Data/DataTee2.h"
#include "Shared/Portable/Vantreel/Data/MessageMaker.h"
#include "Shared/Portable/Vantreel/Data/MessageReceiver.h"
#include "Shared/Portable/Vantreel/Data/ObjectStack.h"
#include "Shared/Portable/Vantreel/FileLists/BoundedText.h"
#include "Shared/Portable/Vantreel/FileLists/BoundedTextFiller.h"
#include "Shared/Portable/Vantreel/FileLists/FileListHeaderSet.h"
#include "Shared/Portable/Vantreel/FileLists/FileListHeaderSetMaker.h"
#include "Shared/Portable/Vantreel/FileLists/FileListMaker.h"
#include "Shared/Portable/Vantreel/FileLists/FileListMerger.h"
#include "Shared/Portable/Vantreel/FileLists/FileListReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/ContentTypeReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartSplitter.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/StructuredFieldMaker.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignatureVerificationState.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignedMessageMaker.h"

class SignatureAcceptancePolicy;

// Reads a whole file-list document, fed as one message (LineMaker and MessageMaker in front), and
// delivers the one list it holds to its target. An entity of type multipart/mixed is split at its
// boundary and each part is read again by these rules, at most 32 multipart/mixed entities deep
// (a deeper one raises NotAFileList); every other entity is a leaf and is read by a FileListMaker
// (NotAFileList unless it is a list or a signed list). The lists of the leaves are folded by a
// FileListMerger, and only when the outermost entity ends, after every leaf was read, is the
// merged list delivered (FileListMerger::Finish), so a failure anywhere leaves the target
// untouched. Header fields of the entities other than Content-Type are read as list headers.
// Reset prepares the maker for one document.
// Ownership: borrows the target, which must outlive the maker; owns the stages it makes for nested
// entities. Not copyable. Threads: one at a time.
class MultipartFileListMaker : public MessageReceiver {
 public:
  static constexpr std::uint32_t kMaxMixedDepth = 32;
  static constexpr std::size_t kContentTypeBytes = 512;

  MultipartFileListMaker();
  MultipartFileListMaker(const MultipartFileListMaker&) = delete;
  MultipartFileListMaker& operator=(const MultipartFileListMaker&) = delete;

  void Reset(FileListReceiver& target);
  void ResetSigned(SignatureAcceptancePolicy& policy, FileListReceiver& target);

  void Begin(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t offset, UText<UTF8> name) override;
  void EndHeader(std::uint64_t offset) override;
  LineReceiver& Body(std::uint64_t offset) override;
  void End(std::uint64_t total) override;

 private:
  static constexpr std::size_t kStageBytes =
      std::max(sizeof(MessageMaker), sizeof(MultipartSplitter));

  // Begins the leaf entity's reader and hands it what this maker read of the entity's head.
  LineReceiver& BeginLeaf(std::uint64_t offset);

  FileListReceiver* target_ = nullptr;
  std::uint32_t depth_ = 0;
  std::uint64_t entityStart_ = 0;
  // The entity's Content-Type value as written, and where its field starts and ends.
  BoundedText<kContentTypeBytes> contentTypeText_;
  bool hasContentType_ = false;
  std::uint64_t contentTypeStart_ = 0;
  std::uint64_t contentTypeEnd_ = 0;
  bool inContentType_ = false;
  DataFilter copy_;
  BoundedTextFiller contentTypeFiller_;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker contentTypeMaker_;
  DataTee2 contentTypeTee_;
  FileListHeaderSet headers_;
  FileListHeaderSetMaker headerMaker_;
  ObjectStack<LineReceiver, kStageBytes> stages_;  // a message maker and a splitter per level
  FileListMaker listMaker_;
  SignatureAcceptancePolicy* policy_ = nullptr;  // none when reading plain
  SignatureVerificationState signatures_;
  MessageMaker signedContent_;  // the signed part as an entity, into the list maker
  SignedMessageMaker signedMaker_;
  MessageReceiver* leaf_ = nullptr;
  FileListMerger merger_;
};
