#pragma once
#include <array>
#include <cstddef>
#include <span>

#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/HTTP/HeaderNameTable.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// A constant table from short names (a mirror plug-in's commands, URL schemes) to a handler or a
// number, one kind per table, searched by bisection: the named entries in ascending order of
// their bytes (unsigned; a name that is a prefix of another first; "" allowed, and first), then
// one last entry without a name whose value is the default for every name not listed. Tables are
// made at compile time with MakeCommandTable, which refuses to compile a table that is not sorted
// or not ended so (the same check raises RequirementFailure when a table is made at run time).
// Threads: constant data, read from any thread.

template <class Value>
using CommandEntry = HeaderNameEntry<Value>;

template <class Value, std::size_t N>
class CommandTable {
  static_assert(N >= 1, "a command table needs at least its default entry");

 public:
  constexpr explicit CommandTable(const CommandEntry<Value> (&entries)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
      entries_[i] = entries[i];
    }
    if (entries_[N - 1].name != nullptr) {
      RaiseRequirementFailure(__FILE__, __LINE__, "the last entry is the unnamed default");
    }
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (entries_[i].name == nullptr || (i > 0 && !NameLess(entries_[i - 1].name,
                                                             entries_[i].name))) {
        RaiseRequirementFailure(__FILE__, __LINE__, "names are present, unique and ascending");
      }
    }
  }

  // The value of the entry named exactly as the text (byte for byte), or null; the caller then
  // takes Default().
  const Value* Find(UText<UTF8> text) const noexcept {
    return HeaderNameTable::Find<Value>(std::span<const CommandEntry<Value>>(entries_), text);
  }
  const Value& Default() const noexcept { return entries_[N - 1].handler; }

 private:
  static constexpr bool NameLess(const char* a, const char* b) {
    for (;; ++a, ++b) {
      const unsigned char x = static_cast<unsigned char>(*a);
      const unsigned char y = static_cast<unsigned char>(*b);
      if (x != y) {
        return x < y;
      }
      if (x == 0) {
        return false;
      }
    }
  }

  std::array<CommandEntry<Value>, N> entries_{};
};

// MakeCommandTable<int>({{"", 0}, {"-version", 1}, {nullptr, -1}}), the size deduced.
template <class Value, std::size_t N>
constexpr CommandTable<Value, N> MakeCommandTable(const CommandEntry<Value> (&entries)[N]) {
  return CommandTable<Value, N>(entries);
}
