/*
 * Moves a revocation store's content between memory and disk. Loading gathers the whole file into
 * one string before the store sees it, so a read that fails midway leaves the store as it was.
 * Saving takes the bytes first, writes them beside the target and ends with a move.
 */
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStoreFile.h"

#include <string>

#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"
#include "Shared/Portable/Vantreel/Files/FileWriter.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"

namespace {

constexpr std::uint64_t kLargestStoreFile = 0xFFFFFFFFu;

// Never destroyed: a save at the end of the process still finds it.
Mutex& SaveLock() {
  // Initialization of a function-local static runs once even when two threads save first at the
  // same moment, so both get the same mutex.
  static Mutex* lock = new Mutex;
  return *lock;
}

}  // namespace

void LoadRevocationStore(const FileLocation& file, RevocationStore& store) {
  FileItem item;
  if (!item.Find(file)) {
    return;
  }
  // The size is tested before any byte is read; a file of exactly 0xFFFFFFFF bytes still passes.
  if (item.Size() > kLargestStoreFile) {
    throw RevocationStoreTooLarge();
  }
  std::string bytes;
  StringReceiver receiver(bytes);
  SendFileToReceiver(file, receiver);
  store.LoadFromBytes(bytes);
}

void SaveRevocationStore(const FileLocation& file, RevocationStore& store) {
  const CriticalSectionLock hold(SaveLock());
  // SaveLock holds back other saves, not changes to the store.
  if (store.IsEmpty()) {
    return;
  }
  const std::string bytes = store.Serialize();
  if (bytes.empty()) {
    return;
  }
  const FileLocation temporary(UText<UTF8>(file.Text().StdString() + ".tmp"));
  {
    WindowsPlatform::FileWritingPath path(temporary,
                                          WindowsPlatform::FileWritingPath::CreateOrTruncateTag());
    FileWriter(path, 0).Write(bytes);
    FlushRetried(path);
    // Flushed and closed before the move: Windows can refuse to move a file that is still open,
    // and the target should not be replaced by bytes not yet written out.
    path.Close();
  }
  ForceMoveFileRetried(temporary, file);
}
