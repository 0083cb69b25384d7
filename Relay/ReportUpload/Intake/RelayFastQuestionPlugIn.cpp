/*
 * Answers a client's request for one query: the id text is parsed to a number, the store is
 * searched with it, and the outcome goes back as a text response. An id that does not parse is
 * answered here, so its exception does not leave the method.
 */
#include "Relay/ReportUpload/Intake/RelayFastQuestionPlugIn.h"

#include <string>

#include "Relay/ReportUpload/FastQuery/QueryStore.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

HTTPResponse RelayFastQuestionPlugIn::LookUpQuery(UText<UTF8> id) {
  std::uint32_t queryId = 0;
  try {
    queryId = ParseUInt32(id);
  } catch (const NotANumeral& failure) {
    return MakeTextStatusResponse(400, failure.Message());
  } catch (const NumeralTooLarge& failure) {
    return MakeTextStatusResponse(400, failure.Message());
  }
  const CopiedUString<UTF8> body = store_.Find(queryId);
  // Empty text stands for "not found", so a query held with empty text would be answered with 503
  // too.
  if (body.Text().IsEmpty()) {
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "Error: No query available for a client requesting query id = "
                                << std::uint64_t{queryId};
    }
    return MakeTextStatusResponse(503, "No query available for the required id");
  }
  return MakeTextStatusResponse(200, body.Text());
}
