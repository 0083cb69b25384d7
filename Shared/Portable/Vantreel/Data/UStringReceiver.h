#pragma once
#include <concepts>

#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// Stores a finished UTF-8 text into a caller's string S (AutoUString<UTF8> or CopiedUString<UTF8>).
// The text is built in an embedded builder (size hint 256) and moved into the target only at End:
// before End, and after a text that never ends, the target keeps its previous content. The builder
// owns its bytes, so the target always ends up owning them. Begin and Write go to the inner
// receiver, which is the embedded builder unless SetInner put a stage in front of it (that stage
// must feed Builder()). Length answers 0. May be begun again after End. Ownership: the target and
// any inner stage are borrowed and must outlive the receiver.
template <class S>
requires std::same_as<S, AutoUString<UTF8>> || std::same_as<S, CopiedUString<UTF8>>
class UStringReceiver : public UTextReceiver<UTF8> {
 public:
  UStringReceiver() noexcept = default;
  explicit UStringReceiver(S& target) noexcept : target_(&target) {}
  // Not copyable: the inner receiver may point at this object's own builder.
  UStringReceiver(const UStringReceiver&) = delete;
  UStringReceiver& operator=(const UStringReceiver&) = delete;
  void SetTarget(S& target) noexcept { target_ = &target; }
  void SetInner(UTextReceiver<UTF8>& inner) noexcept { inner_ = &inner; }
  UStringBuilder<UTF8>& Builder() noexcept { return builder_; }

  void Begin(const UTF8& encoding) override { inner_->Begin(encoding); }
  void Write(UText<UTF8> text) override { inner_->Write(text); }
  // Ends the inner receiver, then replaces the target's content by the built text (discarded when
  // no target is set).
  void End() override {
    inner_->End();
    AutoUString<UTF8> text = builder_.TakeString();
    if (target_ != nullptr) {
      *target_ = std::move(text);
    }
  }

 private:
  S* target_ = nullptr;
  UStringBuilder<UTF8> builder_;
  UTextReceiver<UTF8>* inner_ = &builder_;
};

extern template class UStringReceiver<AutoUString<UTF8>>;
extern template class UStringReceiver<CopiedUString<UTF8>>;
