#include "Shared/Portable/Vantreel/Service/SystemdUnit.h"

#include <pwd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// One value of a unit line, escaped for systemd's command-line and environment parsing.
std::string UnitValue(UText<UTF8> value) {
  bool quote = false;
  std::string escaped;
  for (const char c : value) {
    switch (c) {
      case '%':
        escaped += "%%";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      case '"':
        escaped += "\\\"";
        quote = true;
        break;
      case ' ':
      case '\'':
        escaped += c;
        quote = true;
        break;
      default:
        escaped += c;
        break;
    }
  }
  return quote ? "\"" + escaped + "\"" : escaped;
}

}  // namespace

FileLocation SystemdUnitLocation() {
  const char* directory = std::getenv("VYD_SYSTEMD_DIR");
  if (directory == nullptr || *directory == '\0') {
    directory = "/etc/systemd/system";
  }
  return FileLocation(FileLocation(directory), kSystemdUnitName);
}

bool IsValidSystemdValue(UText<UTF8> value) noexcept {
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return false;
    }
  }
  return true;
}

bool IsKnownAccount(UText<UTF8> user) {
  const std::string name = user.StdString();
  if (name.empty() || name.find('\0') != std::string::npos) {
    return false;
  }
  if (name.size() <= 10 &&
      std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return std::stoull(name) < 0xFFFFFFFFull;
  }
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  return ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
         found != nullptr;
}

CopiedUString<UTF8> SystemdUnitText(UText<UTF8> displayName, UText<UTF8> executablePath,
                                    UText<UTF8> stateRoot, UText<UTF8> user) {
  std::string environment = "VYD_ROOT=";
  environment.append(stateRoot.begin(), stateRoot.end());
  std::string text = "[Unit]\nDescription=";
  text.append(displayName.begin(), displayName.end());
  text += "\n\n[Service]\nType=notify\nExecStart=" + UnitValue(executablePath) +
          "\nEnvironment=" + UnitValue(UText<UTF8>(environment)) + "\nUser=" + UnitValue(user) +
          "\nUMask=0077\nRestart=on-failure\nSuccessExitStatus=1\n\n[Install]\n"
          "WantedBy=multi-user.target\n";
  return CopiedUString<UTF8>(text);
}
