/*
 * Repeats each stream call on both outputs, finishing the first output's step before the second's
 * begins.
 */
#include "Shared/Portable/Vantreel/Data/DataTee2.h"

void DataTee2::Begin() {
  first_->Begin();
  second_->Begin();
}

void DataTee2::Write(const char* begin, const char* end) {
  first_->Write(begin, end);
  second_->Write(begin, end);
}

void DataTee2::End() {
  first_->End();
  second_->End();
}
