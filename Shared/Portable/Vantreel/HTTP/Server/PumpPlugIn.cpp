/*
 * Runs the plug-in's Answer and turns a failure that one of its registered rows takes into an
 * error page, sent through the same senders.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/PumpPlugIn.h"

#include <optional>

#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ResponseSenderSet.h"

void PumpPlugIn::HandleConnection(const SharingPtr<HTTPRequestParameters>& request,
                                  ResponseSenderSet& senders, const std::atomic<bool>&,
                                  const HTTPServerConfiguration& configuration, ThreadGroup&) {
  std::optional<FailureAnswer> answer;
  try {
    Answer(request, senders, configuration);
    return;
  } catch (const std::exception&) {
    // The pump's boundary for the plug-in: only its own rows are answered here.
    answer = FailureAnswers().FindRegistered(std::current_exception());
    if (!answer) {
      throw;
    }
  }
  // Stands outside the try, so a failure while building or sending the page goes to the caller and
  // is not looked up again.
  HTTPResponse response = MakeErrorPageResponse(answer->status);
  answer->AddHeadersTo(response);
  senders.Send(request, response);
}
