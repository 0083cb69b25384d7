/*
 * Builds a reader bound to the caller's list and sends the file through it. The signed form also
 * hands the reader a signature policy and an optional header-set copy; the reader itself lives
 * only for the call.
 */
#include "Shared/Portable/Vantreel/FileLists/ReadFileList.h"

#include <memory>

#include "Shared/Portable/Vantreel/FileLists/FileListDocumentReader.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"

void ReadFileList(const FileLocation& location, std::uint32_t callerVersion, STDFileList& list) {
  const auto reader = std::make_unique<FileListDocumentReader>(list, callerVersion, nullptr);
  SendFileToReceiver(location, *reader);
}

void ReadSignedFileList(const FileLocation& location, std::uint32_t callerVersion,
                        STDFileList& list, SignatureAcceptancePolicy& policy,
                        FileListHeaderSet* headerSetCopy) {
  const auto reader =
      std::make_unique<FileListDocumentReader>(list, callerVersion, policy, headerSetCopy);
  SendFileToReceiver(location, *reader);
}
