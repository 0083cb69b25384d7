/*
 * Turns a location below the web root into a URL by climbing from it to the root, putting each
 * encoded name in front of the path, and resolving the result against a base URL. That base is one
 * mutex-guarded value shared by the process.
 */
#include "Relay/GatherService/GatherMirror/LocalFileURL.h"

#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/HTTP/URLTexts.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"

namespace {

MutexGuarded<std::optional<CopiedUString<UTF8>>>& BaseURL() {
  // Allocated once and never deleted, so threads that still run while static objects are destroyed
  // at exit can go on using it.
  static auto* const base = new MutexGuarded<std::optional<CopiedUString<UTF8>>>();
  return *base;
}

CopiedUString<UTF8> ReadBaseURL() {
  auto locked = BaseURL().Lock();
  // The lock is held across the reading, so two first callers can't both read the setting.
  if (!locked->has_value()) {
    AutoUString<UTF8> text("http://127.0.0.1:52311");
    ReadConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "Installer", "Hostname", text);
    *locked = CopiedUString<UTF8>(text.Text());
  }
  return **locked;
}

}  // namespace

CopiedUString<UTF8> LocalFileURL(const FileLocation& webRoot, const FileLocation& location,
                                 bool folder) {
  std::string path = folder ? "/" : "";
  for (FileLocation at = location; at.Text() != webRoot.Text(); at = at.Parent()) {
    path = "/" + PathToURLText(at.NameText().Text()).Text().StdString() + path;
  }
  return ResolveURLText(UText<UTF8>(path), ReadBaseURL().Text());
}

void ResetLocalFileBaseURLForTest() { BaseURL().Lock()->reset(); }
