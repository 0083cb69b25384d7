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
// End) in blocks of any size, into an STDFileList without checking signatures: CompressionRemover,
// LineMaker, MessageMaker, MultipartFileListMaker, STDFileListMaker. The list changes only at End,
// once the whole document was read; a failure raised by Write or End leaves it as it was (but for
// an action-site epoch the time parser refuses, which leaves it cleared).
// Ownership: borrows the list and the header-set copy, which must outlive the reader. About 18 KB:
// keep it on the heap where stacks are small. Threads: one at a time.
class FileListDocumentReader : public DataReceiver {
 public:
  // "callerVersion" is the site version the caller holds, for the difference URL; a header-set
  // copy, when given, receives the list headers too.
  FileListDocumentReader(STDFileList& list, std::uint32_t callerVersion,
                         FileListHeaderSet* headerSetCopy);
  FileListDocumentReader(const FileListDocumentReader&) = delete;
  FileListDocumentReader& operator=(const FileListDocumentReader&) = delete;

  void Begin() override;
  void Write(const char* begin, const char* end) override { remover_.Write(begin, end); }
  void End() override { remover_.End(); }

 private:
  STDFileListMaker listMaker_;
  MultipartFileListMaker documentMaker_;
  MessageMaker messages_;
  LineMaker lines_;
  CompressionRemover remover_;
};
