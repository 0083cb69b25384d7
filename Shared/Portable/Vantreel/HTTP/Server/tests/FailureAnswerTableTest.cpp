#include "Shared/Portable/Vantreel/HTTP/Server/FailureAnswerTable.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/Holds/Errors.h"

namespace {

struct OverloadedForTest : std::runtime_error {
  OverloadedForTest() : std::runtime_error("overloaded") {}
};
struct LockedForTest : std::runtime_error {
  explicit LockedForTest(bool locked) : std::runtime_error("locked"), locked(locked) {}
  bool locked;
};

template <class E>
std::exception_ptr Raised(E failure) {
  return std::make_exception_ptr(std::move(failure));
}

struct AnswerCase {
  const char* name;
  std::exception_ptr failure;
  std::int32_t status;
  const char* text;
  const char* channel;
};

template <std::size_t N>
void ExpectAnswers(const FailureAnswerTable& table, const AnswerCase (&cases)[N]) {
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const FailureAnswer answer = table.Answer(c.failure);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.text.Text().StdString(), c.text);
    EXPECT_EQ(answer.channel.StdString(), c.channel);
  }
}

}  // namespace

// The server's own rows: the client's bad input is a debug 400, anything else a critical 500,
// whatever its type (a failure that is not a std::exception included).
TEST(FailureAnswerTableTest, DefaultsClassBadInputAndEverythingElse) {
  const FailureAnswerTable table;
  const AnswerCase cases[] = {
      {"BadInput", Raised(InvalidParameterString()), 400, "Bad Request", "debug"},
      {"StandardFailure", Raised(std::runtime_error("broke")), 500, "Internal Server Error",
       "critical"},
      {"NotAnException", Raised(42), 500, "Internal Server Error", "critical"},
  };
  ExpectAnswers(table, cases);
  for (const AnswerCase& c : cases) {
    EXPECT_FALSE(table.FindRegistered(c.failure).has_value()) << c.name;
  }
}

// Each class has its status, text and channel.
TEST(FailureAnswerTableTest, EachClassHasItsStatusTextAndChannel) {
  const FailureAnswerTable table;
  const struct {
    FailureClass failureClass;
    std::int32_t status;
    const char* text;
    const char* channel;
  } rows[] = {
      {FailureClass::kBadInput, 400, "Bad Request", "debug"},
      {FailureClass::kNotFound, 404, "Not Found", "debug"},
      {FailureClass::kTooLarge, 413, "Request Entity Too Large", "debug"},
      {FailureClass::kBusy, 503, "Service Unavailable", "debug"},
      {FailureClass::kInternal, 500, "Internal Server Error", "critical"},
      {FailureClass::kTimeout, 408, "Request Timeout", "debug"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    const FailureAnswer answer = table.ClassAnswer(row.failureClass);
    EXPECT_EQ(answer.failureClass, row.failureClass);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.text.Text().StdString(), row.text);
    EXPECT_EQ(answer.channel.StdString(), row.channel);
  }
}

// A plug-in's rows come first, in the order registered: a fixed text, the class's text, a text
// that depends on the failure (and passes the failure on when it gives none), then a catch-all
// that takes what the defaults would have called bad input. Class texts and channels set by the
// plug-in hold for its rows and for the defaults alike. Only the server's own row comes before
// them: a client too slow for its request is a 408, whatever the catch-all says.
TEST(FailureAnswerTableTest, APlugInsRowsAndTextsComeFirst) {
  FailureAnswerTable table;
  table.Register<OverloadedForTest>(FailureClass::kBusy, "Overloaded. Try again later.");
  table.Register<LockedForTest>(
      FailureClass::kBusy,
      FailureAnswerTable::TextOf<LockedForTest>(
          [](const LockedForTest& failure) -> std::optional<CopiedUString<UTF8>> {
            if (!failure.locked) {
              return std::nullopt;
            }
            return CopiedUString<UTF8>("locked elsewhere");
          }));
  table.Register<std::length_error>(FailureClass::kTooLarge);
  table.Register<std::exception>(FailureClass::kInternal);
  table.SetText(FailureClass::kInternal, "Internal Error");
  table.SetChannel(FailureClass::kInternal, "debug");

  const AnswerCase cases[] = {
      {"FixedText", Raised(OverloadedForTest()), 503, "Overloaded. Try again later.", "debug"},
      {"TextOfTheFailure", Raised(LockedForTest(true)), 503, "locked elsewhere", "debug"},
      {"DeclinedByItsRow", Raised(LockedForTest(false)), 500, "Internal Error", "debug"},
      {"ClassText", Raised(std::length_error("long")), 413, "Request Entity Too Large", "debug"},
      {"CatchAllBeforeBadInput", Raised(InvalidParameterString()), 500, "Internal Error", "debug"},
      {"NotAnException", Raised(42), 500, "Internal Error", "debug"},
      {"TheClientTooSlow", Raised(HTTPPlugInTimeoutException()), 408, "Request Timeout", "debug"},
  };
  ExpectAnswers(table, cases);
  EXPECT_FALSE(table.FindRegistered(Raised(42)).has_value());
  EXPECT_EQ(table.FindRegistered(Raised(OverloadedForTest()))->status, 503);
}

// A row of its own channel keeps it whatever the class's, set before or after; the class's other
// rows follow the class.
TEST(FailureAnswerTableTest, ARowOnItsOwnChannelKeepsIt) {
  FailureAnswerTable table;
  table.RegisterOnChannel<OverloadedForTest>(FailureClass::kBusy, "debug");
  table.Register<LockedForTest>(FailureClass::kBusy);
  table.SetChannel(FailureClass::kBusy, "critical");
  const AnswerCase cases[] = {
      {"OwnChannel", Raised(OverloadedForTest()), 503, "Service Unavailable", "debug"},
      {"ClassChannel", Raised(LockedForTest(true)), 503, "Service Unavailable", "critical"},
  };
  ExpectAnswers(table, cases);
}

// A busy answer to a share refusal says when to try again, from the server's rows or a plug-in's,
// in both forms an answer takes (a record's header, a written head's line); a busy answer to
// anything else, and a share refusal a plug-in classes otherwise, do not.
TEST(FailureAnswerTableTest, OnlyBusyAnswersToShareRefusalsSayWhenToTryAgain) {
  struct FullForTest : std::runtime_error, ShareRefusal {
    FullForTest() : std::runtime_error("full") {}
  };
  struct SpentForTest : std::runtime_error, ShareRefusal {
    SpentForTest() : std::runtime_error("spent") {}
  };
  FailureAnswerTable table;
  table.Register<HoldEnded>(FailureClass::kBusy, "Overloaded. Try again later.");
  table.Register<FullForTest>(FailureClass::kBusy);
  table.Register<OverloadedForTest>(FailureClass::kBusy);
  table.Register<SpentForTest>(FailureClass::kTooLarge);
  const struct {
    const char* name;
    std::exception_ptr failure;
    bool retryLater;
  } cases[] = {
      {"ThreadTakenBack", Raised(ThreadTakenBack()), true},
      {"PlaceTakenBack", Raised(PlaceTakenBack()), true},
      {"HoldEndedOfAPlugIn", Raised(HoldEnded()), true},
      {"ResourceFull", Raised(FullForTest()), true},
      {"BusyForAnotherCause", Raised(OverloadedForTest()), false},
      {"ShareRefusalOfAnotherClass", Raised(SpentForTest()), false},
      {"Internal", Raised(std::runtime_error("broke")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FailureAnswer answer = table.Answer(c.failure);
    EXPECT_EQ(answer.retryLater, c.retryLater);
    HTTPResponse response(answer.status, answer.text.Text());
    answer.AddHeadersTo(response);
    EXPECT_EQ(response.Headers().FindFirst("Retry-After").StdString(),
              c.retryLater ? kRetryAfterSeconds.StdString() : "");
    EXPECT_EQ(answer.HeadLines().Text().StdString(),
              c.retryLater ? "Retry-After: " + kRetryAfterSeconds.StdString() + "\r\n" : "");
  }
}
