#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "Shared/Portable/Vantreel/Data/MessageMaker.h"
#include "Shared/Portable/Vantreel/FileLists/CompressionRemover.h"
#include "Shared/Portable/Vantreel/FileLists/FileListHeaderSet.h"
#include "Shared/Portable/Vantreel/FileLists/MultipartFileListMaker.h"
#include "Shared/Portable/Vantreel/FileLists/STDFileList.h"
#include "Shared/Portable/Vantreel/FileLists/STDFileListMaker.h"

// The chain that reads one file-list document, written into it as one stream (Begin, Write...,
// End) in blocks of any size, into an STDFileList: CompressionRemover, LineMaker, MessageMaker,
// MultipartFileListMaker, STDFileListMaker. Made without a policy it checks no signature; made
// with one, every list of the document must be signed and accepted by it (MultipartFileListMaker::
// ResetSigned). The list changes only at End, once the whole document was read (and accepted); a
// failure raised by Write or End leaves it as it was (but for an action-site epoch the time parser
// refuses, which leaves it cleared).
// Ownership: borrows the list, the header-set copy and the policy, which must outlive the reader.
// About 24 KB: keep it on the heap where stacks are small. Threads: one at a time.
class FileListDocumentReader : public DataReceiver {
 public:
  // "callerVersion" is the site version the caller holds, for the difference URL; a header-set
  // copy, when given, receives the list headers too.
  FileListDocumentReader(STDFileList& list, std::uint32_t callerVersion,
                         FileListHeaderSet* headerSetCopy);
  // A reader of signed documents whose signers the policy judges.
  FileListDocumentReader(STDFileList& list, std::uint32_t callerVersion,
                         SignatureAcceptancePolicy& policy, FileListHeaderSet* headerSetCopy);
  FileListDocumentReader(const FileListDocumentReader&) = delete;
  FileListDocumentReader& operator=(const FileListDocumentReader&) = delete;

  void Begin() override;
  void Write(const char* begin, const char* end) override { remover_.Write(begin, end); }
  void End() override { remover_.End(); }

 private:
  STDFileListMaker listMaker_;
  SignatureAcceptancePolicy* policy_ = nullptr;
  MultipartFileListMaker documentMaker_;
  MessageMaker messages_;
  LineMaker lines_;
  CompressionRemover remover_;
};
