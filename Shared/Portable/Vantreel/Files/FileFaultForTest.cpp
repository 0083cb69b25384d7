/*
 * Keeps one armed file location under a lock, with an atomic flag that lets Matches answer without
 * the lock while nothing is armed.
 */
#include "Shared/Portable/Vantreel/Files/FileFaultForTest.h"

#include <utility>

FileLocation FileFaultForTest::Exchange(FileLocation file) {
  const std::lock_guard<std::mutex> hold(lock_);
  armed_.store(!file.IsEmpty(), std::memory_order_release);
  // After the swap the parameter holds the location armed before, which is the answer.
  std::swap(file, file_);
  return file;
}

bool FileFaultForTest::Matches(const FileLocation& file) {
  if (!armed_.load(std::memory_order_acquire)) {
    return false;
  }
  const std::lock_guard<std::mutex> hold(lock_);
  return file == file_;
}
