#pragma once
#include <cstddef>
#include <span>

#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// One entry of a header-name table: a NUL-terminated name in lower case and what to do with it.
template <class Handler>
struct HeaderNameEntry {
  const char* name;
  Handler handler;
};

// The constant tables that header-set makers (mastheads, file lists, media types) use to dispatch
// on a header name: entries sorted by their names' bytes (CompareCStringToText order), ended by an
// entry without a name whose handler is the caller's default. Names are written in lower case
// because they reach the tables lower-cased. Threads: constant tables, read from any thread.
struct HeaderNameTable {
  // The handler of the entry whose name equals the text byte for byte, or null (the caller then
  // uses the last entry's default). A bisection over the named entries.
  template <class Handler>
  static const Handler* Find(std::span<const HeaderNameEntry<Handler>> table, UText<UTF8> name) {
    std::size_t low = 0;
    std::size_t high = table.size();
    if (high != 0 && table[high - 1].name == nullptr) {
      --high;
    }
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      const int order = CompareCStringToText(table[middle].name, name);
      if (order == 0) {
        return &table[middle].handler;
      }
      if (order < 0) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    return nullptr;
  }
};
