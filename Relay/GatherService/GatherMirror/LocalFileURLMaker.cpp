/*
 * Makes a URL by climbing from a location to the web root and resolving the collected path against
 * a base URL that the object keeps under a lock after its first use.
 */
#include "Relay/GatherService/GatherMirror/LocalFileURLMaker.h"

#include <string>

#include "Shared/Portable/Vantreel/HTTP/URLTexts.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"

CopiedUString<UTF8> LocalFileURLMaker::BaseURL() {
  auto locked = baseURL_.Lock();
  if (!locked->has_value()) {
    AutoUString<UTF8> text("http://127.0.0.1:52311");
    ReadConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "Installer", "Hostname", text);
    *locked = CopiedUString<UTF8>(text.Text());
  }
  return **locked;
}

CopiedUString<UTF8> LocalFileURLMaker::URL(const FileLocation& webRoot,
                                           const FileLocation& location, bool folder) {
  std::string path = folder ? "/" : "";
  for (FileLocation at = location; at.Text() != webRoot.Text(); at = at.Parent()) {
    // Names are put in front because the walk goes upwards: for a/b below the root, with `folder`,
    // the path grows from "/" to "/b/" to "/a/b/".
    path = "/" + PathToURLText(at.NameText().Text()).Text().StdString() + path;
  }
  return ResolveURLText(UText<UTF8>(path), BaseURL().Text());
}
