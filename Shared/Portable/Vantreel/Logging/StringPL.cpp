/*
 * Keeps a growable, NUL-terminated text in one block whose capacity and length sit just before the
 * characters, so everything is reached from characters_. Empty texts share one static block;
 * Append and Format swap a block that is too small for a larger one, Append keeping the old
 * content and Format overwriting it.
 */
#include "Shared/Portable/Vantreel/Logging/StringPL.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Shared/Portable/Vantreel/Logging/Errors.h"

namespace {

// Capacity counts the terminating NUL, length does not.
struct BlockHeader {
  std::uint32_t capacity;
  std::uint32_t length;
};

// The shared empty block: capacity 1, length 0, one NUL. Never written.
struct SharedEmptyBlock {
  BlockHeader header{1, 0};
  // Must directly follow the header, because HeaderOf steps back exactly one header from the text.
  char text[1] = {'\0'};
};
const SharedEmptyBlock sharedEmpty;

char* SharedEmptyText() noexcept { return const_cast<char*>(sharedEmpty.text); }

BlockHeader& HeaderOf(char* characters) noexcept {
  return *reinterpret_cast<BlockHeader*>(characters - sizeof(BlockHeader));
}

}  // namespace

StringPL::StringPL() noexcept : characters_(SharedEmptyText()) {}

StringPL::~StringPL() { Release(characters_); }

char* StringPL::Allocate(std::uint64_t capacity) {
  if (capacity > kMaxCapacity) {
    throw StringPLOutOfBoundsException();
  }
  // A capacity of 0 or 1 has room for the NUL at most, so no memory is taken.
  if (capacity < 2) {
    return SharedEmptyText();
  }
  void* block = std::malloc(sizeof(BlockHeader) + capacity);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  auto* header = static_cast<BlockHeader*>(block);
  header->capacity = static_cast<std::uint32_t>(capacity);
  header->length = 0;
  char* characters = reinterpret_cast<char*>(header + 1);
  characters[0] = '\0';
  return characters;
}

void StringPL::Release(char* characters) noexcept {
  // The shared block is static and must not reach free; other blocks were allocated from their
  // header on.
  if (characters != SharedEmptyText()) {
    std::free(characters - sizeof(BlockHeader));
  }
}

std::uint32_t StringPL::Length() const noexcept { return HeaderOf(characters_).length; }

std::uint32_t StringPL::Capacity() const noexcept { return HeaderOf(characters_).capacity; }

void StringPL::Append(const char* characters, std::uint32_t count) {
  if (count == 0) {
    return;
  }
  const std::uint64_t length = Length();
  // Computed in 64 bits so the sum cannot wrap. At least 2 here, so the shared block of capacity 1
  // is always replaced before the writes below.
  const std::uint64_t needed = length + count + 1;
  if (Capacity() < needed) {
    std::uint64_t capacity = Capacity() < 2 ? 2 : Capacity();
    // Appending 5 characters to an empty text needs 6 bytes: 2, 4, 8.
    while (capacity < needed) {
      capacity *= 2;
    }
    // Allocate may throw, so it runs before Release and the old text survives a failure.
    char* grown = Allocate(capacity);
    std::memcpy(grown, characters_, length);
    Release(characters_);
    characters_ = grown;
  }
  std::memcpy(characters_ + length, characters, count);
  characters_[length + count] = '\0';
  HeaderOf(characters_).length = static_cast<std::uint32_t>(length + count);
}

void StringPL::Format(const char* format, ...) {
  std::uint64_t wanted = 64;
  for (;;) {
    if (Capacity() < wanted) {
      char* block = Allocate(wanted);
      Release(characters_);
      characters_ = block;
    }
    const std::uint32_t capacity = Capacity();
    std::va_list arguments;
    // Restarted each round, since vsnprintf uses the list up.
    va_start(arguments, format);
    const int written = std::vsnprintf(characters_, capacity, format, arguments);
    va_end(arguments);
    // The result excludes the NUL, so 64 characters do not fit a capacity of 64 and the next round
    // tries 128.
    if (written >= 0 && static_cast<std::uint64_t>(written) < capacity) {
      HeaderOf(characters_).length = static_cast<std::uint32_t>(written);
      return;
    }
    // A negative result is a formatting error that more room would not cure; the text becomes
    // empty.
    if (written < 0) {
      characters_[0] = '\0';
      HeaderOf(characters_).length = 0;
      return;
    }
    wanted = static_cast<std::uint64_t>(capacity) * 2;
  }
}
