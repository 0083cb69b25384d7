// Spellings of one request path, read as the server reads a request target and routed and served
// as the server routes and serves it. Whatever the path: its normal form reads as itself, in place;
// every spelling made of it (dot, empty and parent segments, escapes of its unreserved bytes and
// dots, escapes' digits in lower case, the absolute form, a query) reads as that same form; and a
// file that the static road serves for it is one whose own plain path no plug-in takes, so that no
// spelling reaches a file past a plug-in that the plain path reaches only through it. The input is
// a byte for the target's form, the path up to a NUL, then a byte per segment for its spelling.
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "Shared/Portable/Vantreel/HTTP/Server/RequestTargetPath.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ServedFilePath.h"
#include "Shared/Portable/Vantreel/HTTP/URLCharacterClasses.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "Shared/Portable/Vantreel/Text/ICUResult.h"
#include "fuzz/FuzzSupport.h"

namespace {

class NamedPlugIn : public HTTPPlugIn {
 public:
  explicit NamedPlugIn(UText<UTF8> name) : HTTPPlugIn(name, true) {}
  void HandleRequest(std::unique_ptr<HTTPPlugInInterface>) override {}
};

const PlugInRegistry& Registry() {
  static const PlugInRegistry* const registry = [] {
    auto* made = new PlugInRegistry;
    for (const char* path : {"qzmirror/downloads", "qzsites", "a/b", "notify"}) {
      made->Register(std::make_unique<NamedPlugIn>(UText<UTF8>(path)));
    }
    return made;
  }();
  return *registry;
}

// A root whose published trees hold a plug-in's tree (qzmirror/downloads) beside static files.
const FileLocation& Root() {
  static const FileLocation root = [] {
    const std::string top = FuzzScratchDirectory() + "/root";
    std::filesystem::create_directories(top + "/qzmirror/downloads/ActiveDownloads");
    std::filesystem::create_directories(top + "/a/b");
    WriteFuzzFile(top + "/qzmirror/downloads/ActiveDownloads/part", "p");
    WriteFuzzFile(top + "/qzmirror/a.txt", "a");
    WriteFuzzFile(top + "/a/b/c", "c");
    return FileLocation(top.c_str());
  }();
  return root;
}

const std::vector<CopiedUString<UTF8>> kPublished = {"qzmirror", "a"};

std::string Escaped(char byte, bool lower) {
  constexpr char kUpper[] = "0123456789ABCDEF";
  constexpr char kLower[] = "0123456789abcdef";
  const auto value = static_cast<unsigned char>(byte);
  const char* digits = lower ? kLower : kUpper;
  return {'%', digits[value >> 4], digits[value & 15]};
}

// The segment spelled another way that normalises back to it, as the choice says.
std::string Spelled(std::string_view segment, std::uint8_t choice) {
  std::string spelled;
  switch (choice % 8) {
    case 1:
      spelled = "./";
      break;
    case 2:
      spelled = "/";
      break;
    case 3:
      spelled = (choice & 8) != 0 ? "%2e/" : "%2E/";
      break;
    case 4:
      spelled = (choice & 8) != 0 ? "x/../" : "x/%2E%2e/";
      break;
    default:
      break;
  }
  for (std::size_t at = 0; at < segment.size(); ++at) {
    if (segment[at] == '%') {
      // An escape of the normal form (two digits follow), its digits in lower case or as they are.
      spelled += '%';
      for (const char digit : segment.substr(at + 1, 2)) {
        spelled += choice % 8 == 5 ? static_cast<char>(std::tolower(static_cast<unsigned char>(digit)))
                                   : digit;
      }
      at += 2;
    } else if (choice % 8 >= 6 && URLUnreservedChars().Contains(segment[at])) {
      spelled += Escaped(segment[at], (at & 1) != 0);
    } else {
      spelled += segment[at];
    }
  }
  return spelled;
}

// The path as the server reads it from the target, or none; raises HTTPRequestError.
std::optional<std::string> Read(std::string_view target) {
  std::string storage;
  const std::optional<UText<UTF8>> path =
      RequestTargetPath(UText<UTF8>(target.data(), target.data() + target.size()), storage);
  return path ? std::optional<std::string>(path->StdString()) : std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t form = input.TakeByte();
  const std::string raw = "/" + std::string(input.TakeUntil('\0'));
  std::optional<std::string> plain;
  if (!FuzzExpecting<HTTPRequestError>([&] { plain = Read(raw); })) {
    return 0;
  }
  FUZZ_CHECK(plain.has_value() && plain->front() == '/');
  const std::string& normal = *plain;

  // The normal form is read as itself without a copy.
  std::string storage;
  const std::optional<UText<UTF8>> again =
      RequestTargetPath(UText<UTF8>(normal.data(), normal.data() + normal.size()), storage);
  FUZZ_CHECK(again && again->View() == normal && again->begin() == normal.data());
  FUZZ_CHECK(normal.find("//") == std::string::npos);

  // Every spelling reads as the normal form.
  std::string spelling = (form & 1) != 0 ? "http://h" : "";
  std::string_view rest = std::string_view(normal).substr(1);
  for (;;) {
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    spelling += "/" + Spelled(rest.substr(0, slash), input.TakeByte());
    if (slash == rest.size()) {
      break;
    }
    rest.remove_prefix(slash + 1);
  }
  if ((form & 2) != 0) {
    spelling += "?q=/../x";
  }
  std::optional<std::string> read;
  FUZZ_CHECK(FuzzExpecting<>([&] { read = Read(spelling); }));
  FUZZ_CHECK(read == plain);

  // A file the static road serves is one no plug-in takes by its plain path.
  FuzzExpecting<ICUResult>([&] {
    if (Registry().FindPlugIn(UText<UTF8>(normal)) != nullptr) {
      return;
    }
    const ServedFilePath served = ResolveServedFilePath(Root(), UText<UTF8>(normal), "utf-8", kPublished);
    if (served.status != 0) {
      return;
    }
    std::string filePath;
    for (const FileName& name : served.names) {
      filePath += "/" + URLEncodeText(name.Text(), URLUnreservedChars()).Text().StdString();
    }
    FUZZ_CHECK(Registry().FindPlugIn(UText<UTF8>(filePath)) == nullptr);
  });
  return 0;
}
