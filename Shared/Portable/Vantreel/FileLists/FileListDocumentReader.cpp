/*
 * Wires the stages back to front, each one built on the stage it feeds, so the member declaration
 * order in the class matters.
 */
#include "Shared/Portable/Vantreel/FileLists/FileListDocumentReader.h"

FileListDocumentReader::FileListDocumentReader(STDFileList& list, std::uint32_t callerVersion,
                                               FileListHeaderSet* headerSetCopy)
    : listMaker_(list, callerVersion, headerSetCopy),
      messages_(documentMaker_),
      lines_(messages_),
      remover_(lines_) {}

FileListDocumentReader::FileListDocumentReader(STDFileList& list, std::uint32_t callerVersion,
                                               SignatureAcceptancePolicy& policy,
                                               FileListHeaderSet* headerSetCopy)
    : FileListDocumentReader(list, callerVersion, headerSetCopy) {
  policy_ = &policy;
}

// The document maker is reset before any byte can reach it, in the signed or unsigned mode that
// the constructor fixed.
void FileListDocumentReader::Begin() {
  if (policy_ != nullptr) {
    documentMaker_.ResetSigned(*policy_, listMaker_);
  } else {
    documentMaker_.Reset(listMaker_);
  }
  remover_.Begin();
}
