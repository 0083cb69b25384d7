#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/UStringReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"

// Collects a request or answer body into a caller's string within a byte limit (the HTTP body
// size limit, for instance): a UStringReceiver<S> whose Write first compares the text collected so
// far with the limit and raises HTTPBodySizeLimitReached, appending nothing, when it is already
// longer. A text may so end up longer than the limit by its last piece; the piece after that is
// refused. At End the target gets the text (moved; a CopiedUString target owns its copy). After a
// refusal the target keeps what it held. Ownership: the target is borrowed and must outlive the
// receiver. Threads: one at a time.
template <class S>
class UStringHTTPReceiver : public UStringReceiver<S> {
 public:
  UStringHTTPReceiver(S& target, std::uint64_t limitBytes) noexcept
      : UStringReceiver<S>(target), limitBytes_(limitBytes) {}

  void Write(UText<UTF8> text) override {
    if (this->Builder().Text().Length() > limitBytes_) {
      throw HTTPBodySizeLimitReached();
    }
    UStringReceiver<S>::Write(text);
  }

 private:
  std::uint64_t limitBytes_;
};

extern template class UStringHTTPReceiver<AutoUString<UTF8>>;
extern template class UStringHTTPReceiver<CopiedUString<UTF8>>;
