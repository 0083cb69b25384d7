/*
 * Builds the file name of a running download from its target's kind and numbers or first digest
 * and places it in the given folder.
 */
#include "Relay/Downloads/Targets/DownloadFileName.h"

#include <string>

#include "Relay/Downloads/Targets/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

FileLocation DownloadFileName(const FileLocation& activeDownloadsFolder,
                              const DownloadRequestTarget& target) {
  std::string name;
  if (target.IsURLRequest()) {
    name = "urlrequest_";
    name += FormatDecimal(*target.ActionID()).Text().View();
  } else if (target.IsIndexed()) {
    name = "indexed_";
    name += FormatDecimal(*target.ActionID()).Text().View();
    name += '_';
    name += FormatDecimal(*target.Index()).Text().View();
  } else if (target.IsDynamic()) {
    // Only the first hash enters the name, so targets that share it share the file, whatever their
    // other hashes.
    name = "dynamic_" + target.Hashes().front().ToHexStdString();
  } else {
    throw NotADownloadRequestTarget("it fits no kind of target");
  }
  return activeDownloadsFolder.Child(FileName(UText<UTF8>(name)));
}
