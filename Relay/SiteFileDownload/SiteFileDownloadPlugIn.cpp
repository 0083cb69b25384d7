/*
 * Answers a request for a site file with either an error page or the file itself. The constructor
 * keeps the character-set name, and Answer goes through its refusals in order before handing the
 * path to the response senders, which do the file work.
 */
#include "Relay/SiteFileDownload/SiteFileDownloadPlugIn.h"

#include <optional>

#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ResponseSenderSet.h"

SiteFileDownloadPlugIn::SiteFileDownloadPlugIn(const CharacterSetNames& characterSets)
    : PumpPlugIn("qzsites"), pmfCharset_(characterSets.PmfName()) {}

void SiteFileDownloadPlugIn::Answer(const SharingPtr<HTTPRequestParameters>& request,
                                    ResponseSenderSet& senders,
                                    const HTTPServerConfiguration& configuration) {
  const std::optional<UText<UTF8>> path = request->TargetPath();
  // Tested before the method, so a POST while static files are off gets 501 and not 405.
  if (!configuration.ServeStaticFiles) {
    senders.Send(request, MakeErrorPageResponse(501));
  } else if (request->Method().View() != "GET") {
    senders.Send(request, MakeErrorPageResponse(405));
  } else if (!path) {
    // Reached when the request yields no target path; the branch below may therefore dereference
    // it.
    senders.Send(request, MakeErrorPageResponse(404));
  } else {
    senders.ServeFile(request, *path, UText<UTF8>(pmfCharset_));
  }
}
