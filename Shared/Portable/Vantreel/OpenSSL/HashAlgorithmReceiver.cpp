/*
 * Splits a byte stream into digest names. The unfinished name stays in name_ and length_ between
 * calls, so one name may span several Writes.
 */
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmReceiver.h"

#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

void HashAlgorithmReceiver::Begin() {
  length_ = 0;
  target_->Clear();
}

void HashAlgorithmReceiver::Write(const char* begin, const char* end) {
  for (const char* byte = begin; byte < end; ++byte) {
    const unsigned char c = static_cast<unsigned char>(*byte);
    if (c == ',') {
      EndName();
    } else if (c > 0x20 && length_ < kMaximumNameBytes) {
      name_[length_++] = AsciiLowerCase(*byte);
    }
  }
}

void HashAlgorithmReceiver::End() { EndName(); }

void HashAlgorithmReceiver::EndName() {
  // An empty name, as after a trailing comma, gives 0, which Add ignores.
  target_->Add(DigestNIDFromName(UText<UTF8>(name_, name_ + length_)));
  length_ = 0;
}
