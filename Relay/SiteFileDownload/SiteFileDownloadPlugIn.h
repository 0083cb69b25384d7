#pragma once
#include <string>

#include "Shared/Portable/Vantreel/Charsets/CharacterSetNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PumpPlugIn.h"

// Serves the mirrored site files below "qzsites" (its name and only path) on the pump thread, as
// the server serves its static files, except that a path segment that names nothing as UTF-8 is
// read again in the content-file character set it was given, so that site files named in that
// character set are found; the converted name passes the same checks (no "..", no separator). 501
// with the error page while "ServeStaticFiles" is off, 405 for any method but GET; no request takes
// a thread. Only the published folders of the server root are served, and no link is followed
// (ResponseSenderSet::ServeFile).
// Ownership: keeps its own copy of the character-set name. Threads: the pump.
class SiteFileDownloadPlugIn : public PumpPlugIn {
 public:
  explicit SiteFileDownloadPlugIn(const CharacterSetNames& characterSets);

 protected:
  void Answer(const SharingPtr<HTTPRequestParameters>& request, ResponseSenderSet& senders,
              const HTTPServerConfiguration& configuration) override;

 private:
  const std::string pmfCharset_;
};
