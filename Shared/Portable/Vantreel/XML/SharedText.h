#pragma once
#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// The text type of the XML trees: a UTF-8 string whose heap storage (text over 64 bytes) is shared
// by its copies instead of copied, so that trees and their texts copy cheaply. Text of up to 64
// bytes lives inline and is copied. The shared storage is freed by the last of its holders,
// whichever thread releases it last. A SharedText never changes storage that another holder sees:
// Assign and Append build new storage and release the old. Threads: copies may live and be released
// on different threads; one SharedText object (the source of a copy included, which starts a share
// group) belongs to one thread at a time.
class SharedText {
 public:
  SharedText() noexcept = default;
  // Takes over the string's storage.
  SharedText(AutoUString<UTF8> text) noexcept : text_(std::move(text)) {}
  // A copy of the bytes.
  explicit SharedText(UText<UTF8> text) : text_(text) {}
  explicit SharedText(const char* text) : text_(text) {}
  SharedText(const SharedText& other);
  SharedText(SharedText&& other) noexcept = default;
  SharedText& operator=(const SharedText& other);
  SharedText& operator=(SharedText&& other) noexcept;
  ~SharedText() { Clear(); }

  // Empty; the storage is freed when this was its last holder.
  void Clear() noexcept;
  // Replaces the text by a copy of the bytes (which may lie in this text).
  void Assign(UText<UTF8> text);
  // New storage of max(new length, twice the old length, 64) bytes receives the old bytes and the
  // text; the old storage is released. Nothing happens for an empty text.
  void Append(UText<UTF8> text);

  UText<UTF8> Text() const noexcept { return text_.Text(); }
  operator UText<UTF8>() const noexcept { return text_.Text(); }
  std::size_t Length() const noexcept { return text_.Length(); }
  bool IsEmpty() const noexcept { return text_.IsEmpty(); }

 private:
  // The heap block of a share group; the last holder's release frees it.
  struct SharedBlock {
    char* storage = nullptr;
    ~SharedBlock() { delete[] storage; }
  };

  // Copying shares the source's heap block, which makes the source a member of the share group.
  mutable AutoUString<UTF8> text_;
  mutable SharingPtr<SharedBlock> block_;
};

// An attribute of an XML tree: name, then value.
struct SharedTextPair {
  SharedText name;
  SharedText value;
};
