// The parent's answer to a registration as the relay passes it on (the body and the computer-ID
// header with this relay's UDP port put in): any bytes give an answer without raising, that ends
// without a separator, and that the same substitution leaves as it is.
#include <string>

#include "Relay/ClientRegister/PlugIns/ClientRegisterPlugIn.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UText<UTF8> text(reinterpret_cast<const char*>(data),
                         reinterpret_cast<const char*>(data) + size);
  FuzzExpecting<>([&] {
    const CopiedUString<UTF8> body = ClientRegisterPlugIn::SetUDPPortInReplyBody(text, 41000);
    FUZZ_CHECK(!body.Text().StdString().ends_with("\r\n"));
    FUZZ_CHECK(ClientRegisterPlugIn::SetUDPPortInReplyBody(body.Text(), 41000).Text() ==
               body.Text());
    const CopiedUString<UTF8> header =
        ClientRegisterPlugIn::SetUDPPortInComputerIDHeader(text, 41000);
    FUZZ_CHECK(!header.Text().StdString().ends_with(","));
    FUZZ_CHECK(ClientRegisterPlugIn::SetUDPPortInComputerIDHeader(header.Text(), 41000).Text() ==
               header.Text());
  });
  return 0;
}
