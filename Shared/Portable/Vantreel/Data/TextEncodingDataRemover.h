#pragma once
#include <concepts>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/UTextReceiver.h"

// The bridge from text back to bytes, the reverse of TextEncodingDataLabeller: a UTextReceiver<E>
// that passes Begin, each piece of text as a block of bytes, and End on to a DataReceiver. The
// encoding given at Begin is dropped. Ownership: the target is borrowed and must outlive the
// remover.
template <class E>
requires std::same_as<typename E::CodeUnit, char>
class TextEncodingDataRemover : public UTextReceiver<E> {
 public:
  TextEncodingDataRemover() noexcept = default;
  explicit TextEncodingDataRemover(DataReceiver& target) noexcept : target_(&target) {}
  void SetTarget(DataReceiver& target) noexcept { target_ = &target; }

  void Begin(const E&) override { target_->Begin(); }
  void Write(UText<E> text) override { target_->Write(text.begin(), text.end()); }
  void End() override { target_->End(); }

 private:
  DataReceiver* target_ = nullptr;
};

extern template class TextEncodingDataRemover<UTF8>;
