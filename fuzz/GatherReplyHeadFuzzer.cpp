// Reply heads of gather transfers from the parent: HeaderHandler::ReadReplyHead, the directory
// handler's search for its URL headers and ResolveHeaderURL of each value. Whatever the bytes: no
// failure; an empty content length reads as 0; every URL value is a piece of the head without CR,
// LF or NUL; resolving a value never fails and gives an empty text only for an empty value.
#include <string>
#include <string_view>

#include "Relay/GatherService/SiteGather/DirectoryHeaderHandler.h"
#include "Relay/GatherService/SiteGather/HeaderHandler.h"
#include "fuzz/FuzzSupport.h"

namespace {

void CheckValue(std::string_view head, UText<UTF8> value) {
  const std::string_view text(value.begin(), value.Length());
  FUZZ_CHECK(text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
  FUZZ_CHECK(head.find(text) != std::string_view::npos);
  const CopiedUString<UTF8> resolved =
      ResolveHeaderURL("http://127.0.0.1:52311/p/gather?url=x&Time=1", value);
  FUZZ_CHECK(resolved.IsEmpty() == text.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const UText<UTF8> text(head.data(), head.data() + head.size());
  try {
    HeaderHandler plain;
    plain.ReadReplyHead(text);
    if (plain.ContentLengthEmpty()) {
      FUZZ_CHECK(plain.ContentLength() == 0);
    }
    FUZZ_CHECK(plain.SendBackChannel() == (head.find("x-vyd-sendbackchannel:") != head.npos));
    DirectoryHeaderHandler directory("<enterprisemirror>", 0, true, {}, "Tarvok VYDGather", "", 0);
    directory.ReadReplyHead(text);
    FUZZ_CHECK(directory.ContentLength() == plain.ContentLength());
    FUZZ_CHECK(directory.StatusCode() == plain.StatusCode());
    for (const UText<UTF8> value :
         {directory.DownloadAddress(), directory.DiffSiteURL(), directory.FullSiteURL(),
          directory.ManyDirListURL(), directory.AllDiffsURL(), directory.SingleFullSiteURL()}) {
      CheckValue(head, value);
    }
  } catch (...) {
    FuzzUnexpectedException();
  }
  return 0;
}
