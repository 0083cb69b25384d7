#include "Shared/Portable/Vantreel/FileLists/FileListDocumentReader.h"

FileListDocumentReader::FileListDocumentReader(STDFileList& list, std::uint32_t callerVersion,
                                               FileListHeaderSet* headerSetCopy)
    : listMaker_(list, callerVersion, headerSetCopy),
      messages_(documentMaker_),
      lines_(messages_),
      remover_(lines_) {}

void FileListDocumentReader::Begin() {
  documentMaker_.Reset(listMaker_);
  remover_.Begin();
}
