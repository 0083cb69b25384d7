/*
 * Forwards each operation of one request to the shared usage under the request's number, keeping
 * no counts itself, and ends the request on destruction.
 */
#include "Relay/ReportUpload/Buffer/BufferReservation.h"

#include "Relay/ReportUpload/Buffer/BufferDirectoryUsage.h"

BufferReservation::~BufferReservation() {
  // A moved-from handle is null here, so the request is ended once, by the handle that took it
  // over.
  if (usage_ != nullptr) {
    usage_->EndRequest(request_);
  }
}

bool BufferReservation::TryGrow(std::uint64_t files, std::uint64_t bytes) {
  // Not read afterwards: the caller learns only whether room was taken.
  bool waited = false;
  return usage_->TakeRoom(request_, files, bytes, false, waited);
}

void BufferReservation::Publish(const FileLocation& report, std::uint64_t bytes) noexcept {
  usage_->PublishReport(request_, report, bytes);
}

bool BufferReservation::HandOver() noexcept { return usage_->HandOver(request_); }

void BufferReservation::Withdraw() noexcept { usage_->Withdraw(request_); }

void BufferReservation::Release() noexcept { usage_->Release(request_); }

bool BufferReservation::WasTakenBack() { return usage_->WasTakenBack(request_); }

std::uint64_t BufferReservation::AheadBytes() { return usage_->AheadBytes(request_); }

bool BufferReservation::IsUseless() { return usage_->IsUseless(request_); }
