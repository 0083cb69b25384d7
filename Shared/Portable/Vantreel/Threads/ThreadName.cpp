/*
 * Keeps a thread's full name in a thread-local slot and builds the text for log lines from that
 * name and the kernel's thread id. NameCurrentThread fills the slot and also hands the system a
 * shortened copy, while the two readers at the end look only at the slot and convert its text on
 * each call.
 */
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"

#include <pthread.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>

#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Text/TextConversion.h"
#include "Shared/Portable/Vantreel/Threads/ThreadLocalPtr.h"

namespace {

// The longest name the kernel keeps, without its NUL.
constexpr std::size_t kSystemNameBytes = 15;

// Never destroyed: threads may still log while the process exits.
ThreadLocalPtr<std::string>& NameSlot() {
  static ThreadLocalPtr<std::string>* slot = new ThreadLocalPtr<std::string>();
  return *slot;
}

}  // namespace

std::uint32_t CurrentThreadId() noexcept { return static_cast<std::uint32_t>(gettid()); }

void SetCurrentThreadName(const char* name) {
  NameSlot().Reset(name != nullptr ? new std::string(name) : nullptr);
}

void NameCurrentThread(const char* name) {
  SetCurrentThreadName(name);
  // One byte longer than the copy and zeroed, because strncpy adds no NUL when it stops at 15
  // bytes.
  char systemName[kSystemNameBytes + 1] = {};
  if (name != nullptr) {
    std::strncpy(systemName, name, kSystemNameBytes);
  }
  pthread_setname_np(pthread_self(), systemName);
}

CopiedUString<UTF8> CurrentThreadDescription() {
  char id[16];
  // A 32-bit id has at most 10 digits, so 16 bytes suffice; to_chars writes no NUL, hence the
  // explicit end.
  const std::to_chars_result written = std::to_chars(id, id + sizeof id, CurrentThreadId());
  const UText<UTF8> idText(id, written.ptr);
  const std::string* name = NameSlot().Get();
  if (name == nullptr) {
    return CopiedUString<UTF8>(idText);
  }
  return FormatText("{name} ({id})", SystemCodePageToUTF8(*name), idText);
}

CopiedUString<UTF8> CurrentThreadName() {
  const std::string* name = NameSlot().Get();
  return name != nullptr ? SystemCodePageToUTF8(*name) : CopiedUString<UTF8>();
}
