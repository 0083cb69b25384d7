// Folder and file settings as an admin writes them ("/data/x", "..\wwwroot", "C:\Reports"): an
// absolute text is that path; any other text lies within the state root, however many ".." it
// climbs, or raises IllegalFileName for a name the file system cannot hold.
#include <string>
#include <string_view>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
#include "Shared/Portable/Vantreel/Files/PathComponents.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzScratchDirectory();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FileLocation location;
  if (!FuzzExpecting<IllegalFileName>([&] {
        location = PathSettingLocation(UText<UTF8>(text.data(), text.data() + text.size()));
      })) {
    return 0;
  }
  if (text.empty()) {
    FUZZ_CHECK(location.IsEmpty());
  } else if (text.front() == '/') {
    const std::string_view expected =
        text.size() >= 2 && text.back() == '/' ? text.substr(0, text.size() - 1) : text;
    FUZZ_CHECK(location.Text().View() == expected);
  } else {
    const FileLocation root = MachineStateRoot();
    FUZZ_CHECK(LocationIsWithin(root, location));
    // Nothing climbs out through a name of the result: no component is "." or "..".
    const std::string_view rest = location.Text().View().substr(root.Text().Length());
    FUZZ_CHECK(rest.find("/../") == std::string_view::npos && !rest.ends_with("/..") &&
               rest.find("/./") == std::string_view::npos && !rest.ends_with("/."));
  }
  return 0;
}
