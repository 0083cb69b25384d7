#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Platform/RegistryKey.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Reading and writing single registry values addressed by (hive, key path, value name) in the hive
// files (RegistryKeys.h). Every call opens what it needs and closes it again, reports failure by
// its result only, and raises and logs nothing. A failed read leaves the caller's output as it was.
// Every write is on the disk when it returns (HiveStore.h), so the flush flags change nothing and
// there is no separate flush. Threads: any thread.

// The raw reads: true only when the key and value exist, the value's type is REG_SZ, REG_BINARY or
// REG_DWORD respectively and, with a buffer, the buffer held it; `bytes` (the buffer's size on the
// way in) then holds the stored size, and a null buffer only measures. When the value does not fit,
// `bytes` holds the size it needs and the result is false.
bool RegistryQueryString(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName,
                         void* buffer, std::uint32_t& bytes);
bool RegistryQueryBinary(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName,
                         void* buffer, std::uint32_t& bytes);
bool RegistryQueryDWORD(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName, void* buffer,
                        std::uint32_t& bytes);

// A REG_SZ value as UTF-8: measured, read into a buffer two bytes larger with a 16-bit zero after
// the stored bytes (an odd last byte becomes the low byte of a last unit), cut at its first NUL
// unit and converted (an unpaired surrogate becomes U+FFFD). False for a missing key or value,
// another type (REG_EXPAND_SZ included), or a value that grew between the two reads.
bool RegistryReadString(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName,
                        AutoUString<UTF8>& text);
// A REG_DWORD of up to 4 bytes, little-endian.
bool RegistryReadDWORD(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName,
                       std::uint32_t& value);
// A REG_BINARY of up to 8 bytes as a little-endian number (a shorter value is zero-extended).
bool RegistryReadBinary64(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName,
                          std::uint64_t& value);
// RegistryQueryBinary under another name.
bool RegistryReadBinary(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName, void* buffer,
                        std::uint32_t& bytes);

// The raw writes: the key is created when missing and the value set with exactly these bytes and
// the type REG_SZ, REG_BINARY or REG_DWORD. False when the hive cannot be written, or for a key
// path or value name the hive cannot hold.
bool RegistrySetString(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName,
                       const void* data, std::uint32_t bytes, bool flush);
bool RegistrySetBinary(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName,
                       const void* data, std::uint32_t bytes, bool flush);
bool RegistrySetDWORD(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName,
                      const void* data, std::uint32_t bytes, bool flush);

// The text as a REG_SZ of exactly its UTF-16LE code units, without a terminating NUL (an empty
// text gives 0 bytes). False also for text that is not valid UTF-8.
bool RegistryWriteString(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName,
                         UText<UTF8> text);
bool RegistryWriteBinary(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName,
                         const void* data, std::uint32_t bytes);
// A REG_DWORD of 4 bytes, little-endian.
bool RegistryWriteDWORD(RegistryRoot root, UText<UTF8> keyPath, UText<UTF8> valueName,
                        std::uint32_t value, bool flush = false);
