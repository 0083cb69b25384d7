/*
 * Turns a failure into the status, text and log channel of its client's answer. The constructor
 * fills one row per class and registers the server's own failure types first, so a plug-in's later
 * rows are tried after them. Answer asks FindRegistered, which rethrows the failure and offers it
 * to the rows in order; a failure no row takes falls to the defaults. A chosen row starts from its
 * class's answer and overrides only what it has of its own.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/FailureAnswerTable.h"

#include <iterator>
#include <type_traits>
#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/Holds/Errors.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

namespace {

// The classes in the order of FailureClass.
struct ClassDefault {
  std::int32_t status;
  UText<UTF8> text;
  UText<UTF8> channel;
};
// RowOf turns the enumerator into an index, so the position here decides the answer: kBusy is the
// fourth enumerator, index 3, and gets 503. A new class needs its row at the same place in both
// lists.
constexpr ClassDefault kClassDefaults[] = {
    {400, "Bad Request", kDebugChannel},
    {404, "Not Found", kDebugChannel},
    {413, "Request Entity Too Large", kDebugChannel},
    {503, "Service Unavailable", kDebugChannel},
    {500, "Internal Server Error", kCriticalChannel},
    {408, "Request Timeout", kDebugChannel},
};

}  // namespace

FailureAnswerTable::FailureAnswerTable() {
  // Compares only the number of rows with the size of classes_; a swapped order would still
  // compile.
  static_assert(std::size(kClassDefaults) == std::extent_v<decltype(classes_)>);
  for (std::size_t i = 0; i < std::size(kClassDefaults); ++i) {
    classes_[i] = {kClassDefaults[i].status, CopiedUString<UTF8>(kClassDefaults[i].text),
                   kClassDefaults[i].channel};
  }
  // A client too slow for its request is the server's to answer, whatever the plug-in raises.
  Register<HTTPPlugInTimeoutException>(FailureClass::kTimeout);
  // So is a request whose thread was taken back: it hears what a refused request hears.
  Register<ThreadTakenBack>(FailureClass::kBusy, "Server too busy");
  Register<PlaceTakenBack>(FailureClass::kBusy, "Server too busy");
  Register<MemoryTakenBack>(FailureClass::kBusy, "Server too busy");
}

void FailureAnswer::AddHeadersTo(HTTPResponse& response) const {
  if (retryLater) {
    AddRetryAfter(response);
  }
}

CopiedUString<UTF8> FailureAnswer::HeadLines() const {
  if (!retryLater) {
    return CopiedUString<UTF8>();
  }
  return JoinText({kRetryAfterHeader, ": ", kRetryAfterSeconds, "\r\n"}, "");
}

CopiedUString<UTF8> FailureAnswerTable::DescribedFailure(UText<UTF8> prefix) {
  return ConcatenateText(prefix, DescribeCurrentException().Text());
}

FailureAnswerTable::ClassRow& FailureAnswerTable::RowOf(FailureClass failureClass) {
  return classes_[static_cast<std::size_t>(failureClass)];
}

const FailureAnswerTable::ClassRow& FailureAnswerTable::RowOf(FailureClass failureClass) const {
  return classes_[static_cast<std::size_t>(failureClass)];
}

void FailureAnswerTable::SetText(FailureClass failureClass, UText<UTF8> text) {
  RowOf(failureClass).text = CopiedUString<UTF8>(text);
}

void FailureAnswerTable::SetChannel(FailureClass failureClass, UText<UTF8> channel) {
  RowOf(failureClass).channel = channel;
}

FailureAnswer FailureAnswerTable::ClassAnswer(FailureClass failureClass) const {
  const ClassRow& row = RowOf(failureClass);
  return {failureClass, row.status, row.text, row.channel};
}

std::optional<FailureAnswer> FailureAnswerTable::FindRegistered(
    const std::exception_ptr& failure) const {
  if (!failure) {
    return std::nullopt;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& typed) {
    // The rows are tried inside the handler because a text function may describe the exception
    // being handled. What such a function raises leaves this method: the catch-all below does not
    // cover its sibling handler.
    for (const Row& row : rows_) {
      std::optional<CopiedUString<UTF8>> text = row.take(typed);
      if (!text) {
        continue;
      }
      FailureAnswer answer = ClassAnswer(row.failureClass);
      // A row without a text of its own takes the failure with an empty text; moving that in would
      // blank the class's text.
      if (row.ownText) {
        answer.text = std::move(*text);
      }
      if (!row.channel.IsEmpty()) {
        answer.channel = row.channel;
      }
      // Tested on the failure's type and not on the row, so a plug-in's own kBusy row gets it too.
      answer.retryLater = answer.failureClass == FailureClass::kBusy &&
                          dynamic_cast<const ShareRefusal*>(&typed) != nullptr;
      return answer;
    }
  } catch (...) {
    // Not a std::exception: no row can take it; the defaults class it.
  }
  return std::nullopt;
}

FailureAnswer FailureAnswerTable::Answer(const std::exception_ptr& failure) const {
  if (std::optional<FailureAnswer> registered = FindRegistered(failure)) {
    return std::move(*registered);
  }
  // A null pointer raises nothing here and so ends as kInternal, like a failure of unknown type.
  try {
    if (failure) {
      std::rethrow_exception(failure);
    }
  } catch (const NonDumpableException&) {
    return ClassAnswer(FailureClass::kBadInput);
  } catch (...) {
    // Anything else is the relay's own failure.
  }
  return ClassAnswer(FailureClass::kInternal);
}
