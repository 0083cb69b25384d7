#pragma once
#include <concepts>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/UTextReceiver.h"

// The bridge from bytes to text: a DataReceiver that hands its stream on to a UTextReceiver<E> as
// text in E. Begin calls the target's Begin with a copy of the encoding value (an empty tag, or the
// charset name for IANANamedTextEncoding), each block becomes one Write, End ends the target. It
// checks nothing: the bytes are taken to be in E. Exists for UTF8, USAscii, Latin1 and
// IANANamedTextEncoding. Ownership: the target is borrowed and must outlive the labeller.
template <class E>
requires std::same_as<typename E::CodeUnit, char>
class TextEncodingDataLabeller : public DataReceiver {
 public:
  TextEncodingDataLabeller() = default;
  explicit TextEncodingDataLabeller(UTextReceiver<E>& target, const E& encoding = E())
      : encoding_(encoding), target_(&target) {}
  void SetTarget(UTextReceiver<E>& target) noexcept { target_ = &target; }
  // The label handed to the target at the next Begin.
  void SetEncoding(const E& encoding) { encoding_ = encoding; }

  void Begin() override { target_->Begin(encoding_); }
  void Write(const char* begin, const char* end) override { target_->Write(UText<E>(begin, end)); }
  void End() override { target_->End(); }

 private:
  E encoding_;
  UTextReceiver<E>* target_ = nullptr;
};

extern template class TextEncodingDataLabeller<UTF8>;
extern template class TextEncodingDataLabeller<USAscii>;
extern template class TextEncodingDataLabeller<Latin1>;
extern template class TextEncodingDataLabeller<IANANamedTextEncoding>;
