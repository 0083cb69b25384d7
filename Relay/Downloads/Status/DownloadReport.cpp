/*
 * Condenses the stored download state into one summary per action and writes the summaries as an
 * XML report. The state names the actions, the targets of an action are looked up one by one, and
 * a target with a stored row adds a record; the action's state, date and error text are then
 * worked out from these records. The writers work on the finished records alone, without the
 * database. WriteDownloadReport relies on that: it gathers everything first, lets go of the state
 * and then starts the answer.
 */
#include "Relay/Downloads/Status/DownloadReport.h"

#include <algorithm>
#include <optional>
#include <string>

#include "Relay/Downloads/Cache/DownloadCache.h"
#include "Relay/Downloads/State/DownloadState.h"
#include "Relay/Downloads/Settings/DownloadSettingsProvider.h"
#include "Relay/Downloads/Status/DownloadStatusWriters.h"
#include "Relay/Downloads/Manager/DownloadAvailability.h"
#include "Shared/Portable/Vantreel/Data/TextEncodingDataRemover.h"
#include "Shared/Portable/Vantreel/Data/WriteHeaderField.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Formats/ZlibDataMaker.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"
#include "Shared/Portable/Vantreel/XML/XMLWriter.h"

namespace {

// Gives the full size, or nothing when it is unknown. An indexed target that carries no size falls
// back on the content length recorded in the state; the two dereferences there rely on IsIndexed()
// meaning that both action ID and index are set.
std::optional<std::uint64_t> TotalBytes(const DownloadRequestTarget& target, DownloadState& state) {
  if (target.IsDynamic()) {
    return target.Size();
  }
  if (target.IsIndexed()) {
    if (target.Size()) {
      return target.Size();
    }
    return state.GetContentLength(*target.ActionID(), *target.Index());
  }
  return std::nullopt;
}

// Whole minutes to the retry, plus one; 0 once the retry is overdue.
std::uint32_t MinutesToRetry(Time lastUpdate, Time interval) {
  // With 29.5 minutes left the division gives 29 and the result is 30; five minutes late gives -5
  // + 1 = -4, which the clamp raises to 0. The clamp must come before the cast, which would turn
  // -4 into 4294967292.
  const std::int64_t minutes = (lastUpdate + interval - CurrentTime()) / kMicrosecondsPerMinute + 1;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(minutes, 0, UINT32_MAX));
}

void Element(XMLWriter& writer, UText<UTF8> name, UText<UTF8> text) {
  writer.StartElement(name);
  writer.WriteText(text);
  writer.EndElement();
}

void Number(XMLWriter& writer, UText<UTF8> name, std::uint64_t number) {
  Element(writer, name, FormatDecimal(number).Text());
}

void Date(XMLWriter& writer, UText<UTF8> name, Time time) {
  Element(writer, name, FormatInternetDate(time, UTCOffset()).Text());
}

void WriteTarget(XMLWriter& writer, const DownloadRequestTarget& target) {
  writer.StartElement("DownloadRequestTarget");
  if (target.ActionID()) {
    Number(writer, "ActionID", *target.ActionID());
  }
  if (target.Index()) {
    Number(writer, "Index", *target.Index());
  }
  for (const OpenSSLHashValue& hash : target.Hashes()) {
    writer.StartElement("Hashes");
    // A hash without a value or an algorithm still gets its element, just without the attribute.
    if (!hash.IsEmpty() && hash.AlgorithmNID() != 0) {
      writer.WriteAttribute("hashAlgorithm", hash.AlgorithmName());
    }
    writer.WriteText(hash.ToHex().Text());
    writer.EndElement();
  }
  if (target.Size()) {
    Number(writer, "Size", *target.Size());
  }
  if (target.URL()) {
    Element(writer, "URL", target.URL()->Text());
  }
  writer.EndElement();
}

void WriteDownload(XMLWriter& writer, const DownloadStatus& download) {
  writer.StartElement("Downloads");
  WriteTarget(writer, download.target);
  writer.StartElement("Status");
  writer.StartElement("State");
  WriteDownloadStateStatus(writer, download.status);
  writer.EndElement();
  Date(writer, "Timestamp", download.lastUpdate);
  Number(writer, "RetryCount", download.retryCount);
  if (download.error) {
    writer.StartElement("Error");
    writer.StartElement("ErrorCode");
    // The cast checks nothing: a stored kind outside the known ones ends as a requirement failure
    // in DownloadErrorName, which in WriteDownloadReport comes after the head of the answer.
    WriteDownloadError(writer, static_cast<DownloadError>(download.error->kind));
    writer.EndElement();
    Element(writer, "ErrorString", download.error->message.Text());
    writer.EndElement();
  }
  writer.EndElement();
  // Status is closed by now. It holds what the state row stores, while the values beside it were
  // worked out or read from the settings when the summary was built.
  writer.StartElement("Available");
  writer.WriteBool(download.available);
  writer.EndElement();
  if (download.bytesDownloaded) {
    Number(writer, "BytesDownloaded", *download.bytesDownloaded);
  }
  if (download.totalBytes) {
    Number(writer, "TotalBytes", *download.totalBytes);
  }
  if (download.minutesToNextRetry) {
    Number(writer, "MinutesToNextRetry", *download.minutesToNextRetry);
  }
  Number(writer, "RetryLimit", download.retryLimit);
  writer.EndElement();
}

}  // namespace

void BuildDownloadStatus(const DownloadRequestTarget& target, DownloadSettingsProvider& settings,
                         DownloadCache& cache, DownloadState& state,
                         std::vector<DownloadStatus>& statuses) {
  const std::optional<DownloadStateRecord> record = state.GetState(target);
  if (!record) {
    return;
  }
  const std::optional<std::uint64_t> total = TotalBytes(target, state);
  const std::uint32_t retryLimit = settings.GetRetryLimit();
  const bool available = IsDownloadAvailable(target, state, cache);
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint32_t> minutes;
  // Availability is tested first, so a row still marked failed whose file is present shows its
  // full size and no retry countdown. At most one branch runs, hence a record never has both a
  // byte count and a countdown.
  if (available) {
    bytes = total;
  } else if (record->status == DownloadStateStatus::kFailed && record->retryCount < retryLimit) {
    // With a retry limit of 5, a failed row with 4 retries gets a countdown and one with 5 gets
    // none, as no further retry is due.
    minutes = MinutesToRetry(record->lastUpdate, settings.GetRetryInterval());
  } else if (record->status == DownloadStateStatus::kDownloading) {
    FileItem progress;
    // A file that is not found counts as 0 bytes rather than as unknown, so the report still
    // writes BytesDownloaded for it.
    bytes = progress.Find(settings.GetDownloadFileName(target)) ? progress.Size() : 0;
  }
  statuses.emplace_back(target, *record, available, bytes, total, minutes, retryLimit);
}

ActionDownloadStatus BuildActionDownloadStatus(std::uint32_t actionID,
                                               DownloadSettingsProvider& settings,
                                               DownloadCache& cache, DownloadState& state) {
  ActionDownloadStatus action;
  action.actionID = actionID;
  // Both kinds of target go into the same list, so the state, date and error text below cover
  // indexed and dynamic downloads alike.
  for (const DownloadRequestTarget& target : state.GetIndexedDownloads(actionID)) {
    BuildDownloadStatus(target, settings, cache, state, action.downloads);
  }
  for (const DownloadRequestTarget& target : state.GetRecentDynamicDownloads(actionID)) {
    BuildDownloadStatus(target, settings, cache, state, action.downloads);
  }
  bool failed = false;
  std::string error;
  for (const DownloadStatus& download : action.downloads) {
    action.date = std::max(action.date, download.lastUpdate);
    if (download.status == DownloadStateStatus::kDownloading) {
      action.isActive = true;
    } else if (download.status == DownloadStateStatus::kFailed) {
      failed = true;
      const bool told = download.error && !download.error->message.IsEmpty();
      error += "Error downloading {";
      error += FormatDownloadRequestTarget(download.target).Text().View();
      error += "}: ";
      error += told ? download.error->message.Text().View() : std::string_view("(unspecified)");
      error += "\r\n";
    }
  }
  action.error = CopiedUString<UTF8>(UText<UTF8>(error));
  // The order of the tests sets the precedence. One failed and one downloading record give
  // InProgress, though the error text is filled in all the same. Availability is asked only when
  // nothing is downloading or failed, which includes an action without any records.
  if (action.isActive) {
    action.state = DownloadMirrorActionStatus::kInProgress;
  } else if (failed) {
    action.state = DownloadMirrorActionStatus::kFailed;
  } else if (IsActionAvailable(actionID, state, cache)) {
    action.state = DownloadMirrorActionStatus::kReady;
  } else {
    action.state = DownloadMirrorActionStatus::kPending;
  }
  return action;
}

std::vector<ActionDownloadStatus> CollectActionDownloadStatuses(DownloadSettingsProvider& settings,
                                                                DownloadCache& cache,
                                                                DownloadState& state) {
  std::vector<ActionDownloadStatus> actions;
  for (const std::uint32_t actionID : state.GetActionIDs()) {
    // The XML report keeps this order, while the status page sorts its own copy by action ID.
    actions.push_back(BuildActionDownloadStatus(actionID, settings, cache, state));
  }
  return actions;
}

void WriteDownloadReportDocument(UTextReceiver<UTF8>& output,
                                 const std::vector<ActionDownloadStatus>& actions) {
  XMLWriter writer(output, 0);
  writer.StartDocument(false);
  writer.StartElement("DownloadReport");
  for (const ActionDownloadStatus& action : actions) {
    writer.StartElement("ActionDownload");
    Number(writer, "ActionID", action.actionID);
    writer.StartElement("State");
    WriteDownloadMirrorActionStatus(writer, action.state);
    writer.EndElement();
    // Error and Date are written for every action, even when the text is empty or the date is
    // still 0.
    Element(writer, "Error", action.error.Text());
    writer.StartElement("IsActive");
    writer.WriteBool(action.isActive);
    writer.EndElement();
    Date(writer, "Date", action.date);
    for (const DownloadStatus& download : action.downloads) {
      WriteDownload(writer, download);
    }
    writer.EndElement();
  }
  // The root element has no EndElement call of its own; ending the document is what finishes it.
  writer.EndDocument(true);
}

void WriteDownloadReport(HTTPPlugInInterface& interface, bool compressed,
                         DownloadSettingsProvider& settings, DownloadCache& cache) {
  std::vector<ActionDownloadStatus> actions;
  {
    // The inner block destroys the state before the first byte is sent, so a slow client does not
    // keep it open. A database failure also surfaces here, while a proper failure answer can still
    // be sent.
    DownloadState state(settings.GetDownloadStateDatabasePath());
    actions = CollectActionDownloadStatuses(settings, cache, state);
  }
  HTTPResponseReceiver& answer = interface.ResponseReceiver();
  answer.Status(200, "OK");
  WriteHeaderField(answer, "Content-Type", "text/xml");
  if (compressed) {
    WriteHeaderField(answer, "Content-Encoding", "deflate");
  }
  DataReceiver& body = answer.Body();
  // Declared before the encoder below, which writes into it, so that it is destroyed after it.
  // Without compression it is never attached and stays unused.
  ZlibCompressingDataMaker zlib;
  if (compressed) {
    zlib.Attach(body);
  }
  // The report text is turned into UTF-8 bytes here, which go through zlib to the body when
  // compressed and straight to the body otherwise.
  TextEncodingDataRemover<UTF8> bytes(compressed ? static_cast<DataReceiver&>(zlib) : body);
  WriteDownloadReportDocument(bytes, actions);
  answer.End();
}
