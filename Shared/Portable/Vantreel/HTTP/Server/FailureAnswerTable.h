#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// What a failure that ends a request is, as far as its answer goes.
enum class FailureClass { kBadInput, kNotFound, kTooLarge, kBusy, kInternal, kTimeout };

class HTTPResponse;

// The answer to one failure: its class, the status and text the client gets, the channel of the
// failure's log line, and whether the client may try again later.
struct FailureAnswer {
  FailureClass failureClass;
  std::int32_t status;
  CopiedUString<UTF8> text;
  UText<UTF8> channel;
  // A busy answer (kBusy) to a refusal for what others hold (ShareRefusal, Holds/Errors.h): the
  // answer says when to try again ("Retry-After", AddRetryAfter), whatever its form.
  bool retryLater = false;

  // Adds the answer's "Retry-After" to its response when retryLater.
  void AddHeadersTo(HTTPResponse& response) const;
  // The same as head lines for an answer written through a ClientWriter ("Retry-After: 10\r\n";
  // WriteTextPlainResponseWithHead), empty without retryLater.
  CopiedUString<UTF8> HeadLines() const;
};

// The one road from a failure to its answer: the server's boundaries (HTTPPlugIn's request
// boundary, the pump's plug-ins) ask it what a failure is and what the client hears. The classes:
//   kBadInput  400 "Bad Request"               "debug"     a NonDumpableException: the client's
//              bad input, its time-out, a client that went away
//   kNotFound  404 "Not Found"                 "debug"
//   kTooLarge  413 "Request Entity Too Large"  "debug"
//   kBusy      503 "Service Unavailable"       "debug"     busy or overloaded
//   kInternal  500 "Internal Server Error"     "critical"  every other failure
//   kTimeout   408 "Request Timeout"           "debug"     the client fell behind its request's
//              time-out or least rate (HTTPPlugInTimeoutException): the server's own row, which
//              comes before every row of a plug-in
// The server's own rows also answer a request whose thread, connection place or head memory was
// taken back (ThreadTakenBack, PlaceTakenBack, MemoryTakenBack) with kBusy and the text "Server
// too busy". Every kBusy answer to a share refusal (ShareRefusal: those three, a ledger's
// HoldEnded, a resource full for what others hold) has retryLater, from whichever row, so that its
// client hears when to try again.
// The 404, 413 and 503 classes are reached
// through a plug-in's rows: a plug-in registers the failure types it raises with their class, and
// may give its own texts, per type or per class, and its own channel, per class or per type, so
// that what a peer receives stays the plug-in's. A plug-in's rows are tried in the order they
// were registered, after the server's row and before the defaults; a row whose text function
// gives nothing passes the failure on. Text
// functions run while the failure is the exception being handled (DescribeCurrentException
// describes it).
// Ownership: a copy per plug-in, filled in the plug-in's constructor. Threads: read-only (any
// number of request threads) once filled.
class FailureAnswerTable {
 public:
  // Gives the text of a row for a failure of its type, or nothing to pass the failure on.
  template <class E>
  using TextOf = std::function<std::optional<CopiedUString<UTF8>>(const E&)>;

  FailureAnswerTable();

  // Failures of type E (and its subclasses) are of the class, with the class's text.
  template <class E>
  void Register(FailureClass failureClass) {
    AddRow<E>(failureClass, {});
  }
  // Failures of type E are of the class, with this text.
  template <class E>
  void Register(FailureClass failureClass, UText<UTF8> text) {
    AddRow<E>(failureClass,
              [copy = CopiedUString<UTF8>(text)](const E&) -> std::optional<CopiedUString<UTF8>> {
                return copy;
              });
  }
  // Failures of type E are of the class, with the prefix and their description
  // (DescribeCurrentException) as the text.
  template <class E>
  void RegisterDescribed(FailureClass failureClass, UText<UTF8> prefix = UText<UTF8>()) {
    AddRow<E>(failureClass,
              [copy = CopiedUString<UTF8>(prefix)](const E&) -> std::optional<CopiedUString<UTF8>> {
                return DescribedFailure(copy.Text());
              });
  }
  // Failures of type E for which `text` gives a text are of the class, with that text.
  template <class E>
  void Register(FailureClass failureClass, TextOf<E> text) {
    AddRow<E>(failureClass, std::move(text));
  }
  // Failures of type E are of the class, with the class's text, and their line goes on `channel`
  // whatever the class's (a refusal that a flood would repeat, said once elsewhere).
  template <class E>
  void RegisterOnChannel(FailureClass failureClass, UText<UTF8> channel) {
    AddRow<E>(failureClass, {}, channel);
  }
  // The class's text and channel for this table's failures.
  void SetText(FailureClass failureClass, UText<UTF8> text);
  void SetChannel(FailureClass failureClass, UText<UTF8> channel);

  // The answer to the failure: the first row of a plug-in that takes it, else the defaults.
  // Never raises but what copying a text raises.
  FailureAnswer Answer(const std::exception_ptr& failure) const;
  // The answer of the server's row or a plug-in's, or nothing when none takes the failure.
  std::optional<FailureAnswer> FindRegistered(const std::exception_ptr& failure) const;
  // The class's status, text and channel.
  FailureAnswer ClassAnswer(FailureClass failureClass) const;

 private:
  struct ClassRow {
    std::int32_t status;
    CopiedUString<UTF8> text;
    UText<UTF8> channel;
  };
  struct Row {
    FailureClass failureClass;
    // False: the class's text.
    bool ownText;
    // The row's text for a failure it takes (empty without ownText), nothing for one it does not.
    std::function<std::optional<CopiedUString<UTF8>>(const std::exception&)> take;
    // Empty: the class's channel.
    UText<UTF8> channel;
  };

  template <class E>
  void AddRow(FailureClass failureClass, TextOf<E> text, UText<UTF8> channel = UText<UTF8>()) {
    const bool ownText = static_cast<bool>(text);
    rows_.push_back({failureClass, ownText,
                     [text = std::move(text)](
                         const std::exception& failure) -> std::optional<CopiedUString<UTF8>> {
                       const E* const typed = dynamic_cast<const E*>(&failure);
                       if (typed == nullptr) {
                         return std::nullopt;
                       }
                       return text ? text(*typed) : CopiedUString<UTF8>();
                     },
                     channel});
  }
  // The prefix and the description of the failure being handled.
  static CopiedUString<UTF8> DescribedFailure(UText<UTF8> prefix);
  ClassRow& RowOf(FailureClass failureClass);
  const ClassRow& RowOf(FailureClass failureClass) const;

  ClassRow classes_[6];

  std::vector<Row> rows_;
};
