#pragma once
#include <vector>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"

// Appends a byte stream to a caller's vector (a ByteVector is one): constructed detached, the owner
// attaches a vector before Begin; Begin keeps the content, Write appends, End detaches the vector,
// so the next stream needs a new Attach. Ownership: the vector is borrowed until End.
class VectorAppender : public DataReceiver {
 public:
  VectorAppender() noexcept = default;
  void Attach(std::vector<char>& target) noexcept { target_ = &target; }
  bool IsAttached() const noexcept { return target_ != nullptr; }

  void Begin() override {}
  void Write(const char* begin, const char* end) override {
    if (end > begin) {
      target_->insert(target_->end(), begin, end);
    }
  }
  void End() override { target_ = nullptr; }

 private:
  std::vector<char>* target_ = nullptr;
};
