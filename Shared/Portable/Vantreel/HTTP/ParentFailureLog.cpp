#include "Shared/Portable/Vantreel/HTTP/ParentFailureLog.h"

#include <algorithm>
#include <string_view>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPReasonPhrase.h"
#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/HTTP/ParentAnswerMeaning.h"
#include "Shared/Portable/Vantreel/HTTP/ParentFailureTally.h"
#include "Shared/Portable/Vantreel/HTTP/ParentLoopPolicy.h"
#include "Shared/Portable/Vantreel/HTTP/ParentRelayConfiguration.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

// The least status that is the parent's failure whatever the road makes of it, and the least
// that is one when the road refused it.
constexpr std::int32_t kLeastServerError = 500;
constexpr std::int32_t kLeastClientError = 400;

bool IsTransferFailure(const std::exception& failure) {
  if (const auto* curl = dynamic_cast<const curl::Error*>(&failure)) {
    return !curl->IsCallersOwnEnding();
  }
  return dynamic_cast<const HTTPAnswerTooLarge*>(&failure) != nullptr ||
         dynamic_cast<const HTTPBodySizeLimitReached*>(&failure) != nullptr ||
         dynamic_cast<const HTTPHeaderSizeLimitReached*>(&failure) != nullptr ||
         dynamic_cast<const UnexpectedHTTPResponse*>(&failure) != nullptr;
}

// What the lines of a URL are kept by: the URL up to its query or fragment, without its user
// information.
std::string LineKey(UText<UTF8> url) {
  const std::string text = url.StdString();
  return URLWithoutUserInfo(UText<UTF8>(text.substr(0, text.find_first_of("?#"))))
      .Text()
      .StdString();
}

// The name of the setting of the URL's road, when a parent setting names its host and port.
std::optional<CopiedUString<UTF8>> RoadSetting(UText<UTF8> url) {
  const std::optional<ParentLoopPolicy::SettingValue> road = ParentLoopPolicy::RoadOf(url);
  if (!road.has_value()) {
    return std::nullopt;
  }
  return road->setting->Name();
}

// The kind of a line of an answer about one request, not a failure of the parent: a status that
// refuses the request's content or road, or asks it to slow down (ParentAnswerMeaning.h).
bool IsRefusalKind(const std::string& kind) {
  constexpr std::string_view kStatus = "status ";
  if (kind.size() != kStatus.size() + 3 || !kind.starts_with(kStatus)) {
    return false;
  }
  const std::int32_t status = std::stoi(kind.substr(kStatus.size()));
  return IsJudgedByTheRoad(ParentAnswerOf(status));
}

std::string AnsweredWords(std::int32_t status, UText<UTF8> reason) {
  std::string words = "the parent answered " + std::to_string(status);
  const UText<UTF8> shown = reason.IsEmpty() ? HTTPReasonPhrase(status) : reason;
  if (!shown.IsEmpty()) {
    words += " " + shown.StdString();
  }
  return words;
}

}  // namespace

ParentFailureLog::ParentFailureLog(ParentSetting settingOf)
    : settingOf_(settingOf != nullptr ? settingOf : &RoadSetting) {}

bool ParentFailureLog::Classify(std::int32_t status, UText<UTF8> reason,
                                const std::exception* failure, UText<UTF8> description,
                                std::string& kind, std::string& words) {
  if (dynamic_cast<const StopRequest*>(failure) != nullptr) {
    return false;
  }
  if (const auto* unexpected = dynamic_cast<const UnexpectedHTTPResponse*>(failure)) {
    status = unexpected->StatusCode();
    reason = unexpected->Reason();
  } else if (failure != nullptr && status < kLeastClientError) {
    if (!IsTransferFailure(*failure)) {
      return false;
    }
    if (const auto* curl = dynamic_cast<const curl::Error*>(failure)) {
      kind = "curl " + std::to_string(curl->Code());
    } else if (dynamic_cast<const HTTPHeaderSizeLimitReached*>(failure) != nullptr) {
      kind = "head too large";
    } else {
      kind = "answer too large";
    }
    words = description.StdString();
    return true;
  } else if (failure == nullptr && status < kLeastServerError) {
    return false;
  }
  kind = "status " + std::to_string(status);
  words = AnsweredWords(status, reason);
  return true;
}

void ParentFailureLog::NoteAnswer(UText<UTF8> url, std::int32_t status, UText<UTF8> reason,
                                  ParentFailureTally* tally) noexcept {
  try {
    std::string kind;
    std::string words;
    if (Classify(status, reason, nullptr, UText<UTF8>(), kind, words)) {
      Say(url, kind, words, tally);
      return;
    }
    if (tally != nullptr) {
      if (tally->HasSaid()) {
        if (const std::optional<CopiedUString<UTF8>> setting = settingOf_(url)) {
          tally->NoteSuccess(setting->Text());
        }
      }
      return;
    }
    const std::string key = LineKey(url);
    const std::int64_t now = CurrentClock().MonotonicMicroseconds();
    const auto refusedAt = refusedAt_.Lock();
    said_.ForgetIf([&](const auto& line) {
      if (line.first != key) {
        return false;
      }
      if (!IsRefusalKind(line.second)) {
        return true;
      }
      const auto last = refusedAt->find(line);
      return last == refusedAt->end() || now - last->second >= kRefusalsQuiet;
    });
  } catch (const std::exception&) {
    // The note is lost; the request's answer is what counts.
  }
}

void ParentFailureLog::NoteFailure(UText<UTF8> url, std::int32_t status, UText<UTF8> reason,
                                   const std::exception& failure,
                                   ParentFailureTally* tally) noexcept {
  try {
    std::string kind;
    std::string words;
    if (Classify(status, reason, &failure, DescribeCurrentException().Text(), kind, words)) {
      Say(url, kind, words, tally);
    }
  } catch (const std::exception&) {
    // The note is lost; the caller rethrows the failure itself.
  }
}

void ParentFailureLog::Say(UText<UTF8> url, const std::string& kind, const std::string& words,
                           ParentFailureTally* tally) {
  if (tally != nullptr) {
    if (const std::optional<CopiedUString<UTF8>> setting = settingOf_(url)) {
      tally->Count(MaskedResourceURL(url).Text(), kind, words, setting->Text());
    }
    return;
  }
  const std::string key = LineKey(url);
  if (IsRefusalKind(kind)) {
    const auto refusedAt = refusedAt_.Lock();
    (*refusedAt)[{key, kind}] = CurrentClock().MonotonicMicroseconds();
    if (refusedAt->size() > kKeptLines) {
      // The one refused longest ago goes.
      refusedAt->erase(std::min_element(
          refusedAt->begin(), refusedAt->end(),
          [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }
  // The settings are read only for a line not said already.
  if (said_.IsSaid({key, kind})) {
    return;
  }
  const std::optional<CopiedUString<UTF8>> setting = settingOf_(url);
  if (!setting.has_value() || !said_.First({key, kind})) {
    return;
  }
  LogLine(kCriticalChannel, UText<UTF8>("Exchange with the parent relay at " +
                                        MaskedResourceURL(url).Text().StdString() + " failed: " +
                                        words + " (setting " + setting->Text().StdString() + ")"));
}

bool ParentFailureLog::IsSaid(const std::exception& failure) noexcept {
  return IsTransferFailure(failure) ||
         dynamic_cast<const ParentURLNamesThisRelay*>(&failure) != nullptr;
}
