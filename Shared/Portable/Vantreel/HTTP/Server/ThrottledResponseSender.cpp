#include "Shared/Portable/Vantreel/HTTP/Server/ThrottledResponseSender.h"

#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

std::uint64_t Reading(std::int64_t now) noexcept { return static_cast<std::uint64_t>(now); }

}  // namespace

ThrottledResponseSender::ThrottledResponseSender(SharingPtr<HTTPRequestParameters> request,
                                                 std::unique_ptr<AsyncDataReader> reader,
                                                 const HTTPServerConfiguration& configuration,
                                                 const DownloadThrottleOptions& throttle,
                                                 std::int64_t now)
    : request_(std::move(request)),
      reader_(std::move(reader)),
      writer_(request_->Connection()),
      configuration_(configuration),
      throttleOptions_(throttle),
      lastProgress_(now) {
  throttle_.Throttle().Start(Reading(now));
  throttle_.BackChannel().Begin();
}

ThrottledResponseSender::~ThrottledResponseSender() {
  if (!finished_) {
    request_->Connection().Close();
  }
}

bool ThrottledResponseSender::IsDynamic() const noexcept {
  return configuration_.DynamicThrottleEnabled && throttleOptions_.dynamic.enabled;
}

SenderRates ThrottledResponseSender::ApplyRates(const ThrottleShares& shares) {
  return throttle_.ApplyRates(throttleOptions_, IsDynamic(), shares);
}

bool ThrottledResponseSender::WantsToWrite(std::int64_t now) {
  DataThrottle& throttle = throttle_.Throttle();
  if (Reading(now) + kWriteAhead < throttle.NextSendTime() || throttle.Allowance() == 0) {
    lastProgress_ = now;
    return false;
  }
  return !reader_->IsDone();
}

void ThrottledResponseSender::WriteSome(std::int64_t now) {
  DataThrottle& throttle = throttle_.Throttle();
  const std::uint32_t allowance = throttle.Allowance();
  const std::uint32_t sent = reader_->Read(writer_, allowance);
  throttle.OnSent(Reading(now), sent, allowance);
  if (sent > 0) {
    bytesSent_ += sent;
    lastProgress_ = now;
  }
  if (reader_->IsDone() && !IsDynamic()) {
    Finish();
  }
}

void ThrottledResponseSender::ReadBackChannel(std::int64_t now) {
  char bytes[kBackChannelBytes];
  MutableByteRange room(bytes, bytes + sizeof bytes);
  const std::size_t read = request_->Connection().Read(room);
  if (read == 0) {
    return;
  }
  throttle_.TakeBackChannel(ConstByteRange(bytes, bytes + read), Reading(now));
  if (reader_->IsDone() && throttle_.Policy().Arrived() >= bytesSent_) {
    Finish();
  }
}

void ThrottledResponseSender::CheckWriteTimeout(std::int64_t now) {
  if (!finished_ && now - lastProgress_ > configuration_.WriteTimeOut) {
    Finish();
  }
}

bool ThrottledResponseSender::KeepsConnection() {
  if (!configuration_.UseKeepAlive || request_->Method() != UText<UTF8>("GET") ||
      TextEqualsIgnoringCase(request_->Headers().FindFirst("Connection"), "Close")) {
    return false;
  }
  if (!reader_->IsComplete()) {
    return false;
  }
  return !IsDynamic() || throttle_.Policy().Arrived() >= bytesSent_;
}

void ThrottledResponseSender::Finish() {
  if (finished_) {
    return;
  }
  throttle_.Throttle().Finish();
  throttle_.BackChannel().End();
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "Closing HTTP connection on "
                              << IPAddress::Format(ClientAddress()).Text();
  }
  if (!KeepsConnection()) {
    request_->Connection().Close();
  }
  finished_ = true;
}
