#pragma once
#include <cstdint>

// A small growable buffer of NUL-terminated narrow characters with printf-style formatting, for the
// daily HTTP request log's lines and file names. The characters follow two 32-bit words in the same
// block, the capacity (bytes for characters, NUL included) and the length. Every empty string and
// every capacity below 2 share one process-wide empty block, which is never written or freed.
// Capacities that would not fit 32 bits raise StringPLOutOfBoundsException before any allocation.
// Ownership: owns its block; not copied. Threads: one thread at a time.
class StringPL {
 public:
  // The largest capacity a block may have.
  static constexpr std::uint64_t kMaxCapacity = 0xFFFFFFF7u;

  StringPL() noexcept;
  ~StringPL();
  StringPL(const StringPL&) = delete;
  StringPL& operator=(const StringPL&) = delete;

  // A block for `capacity` bytes with its capacity word set and an empty text; the shared empty
  // block for a capacity below 2. Raises StringPLOutOfBoundsException above kMaxCapacity. Free it
  // with Release.
  static char* Allocate(std::uint64_t capacity);
  // Frees a block of Allocate; the shared one is left alone.
  static void Release(char* characters) noexcept;

  // Appends `count` characters, doubling the capacity until they fit with the NUL. On failure the
  // string keeps its content.
  void Append(const char* characters, std::uint32_t count);
  // Replaces the content with the printf-style formatted text, starting from a 64-byte block and
  // doubling while the text does not fit.
  void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const char* Text() const noexcept { return characters_; }
  std::uint32_t Length() const noexcept;
  std::uint32_t Capacity() const noexcept;

 private:
  char* characters_;
};
