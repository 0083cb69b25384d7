#include "Relay/GatherService/Masthead/MastheadFIPSStandIn.h"

#include "Relay/GatherService/Masthead/ActionSiteMastheadPath.h"
#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Data/IgnoreLineReceiver.h"
#include "Shared/Portable/Vantreel/Data/MessageMaker.h"
#include "Shared/Portable/Vantreel/Data/MessageReceiver.h"
#include "Shared/Portable/Vantreel/Data/TransferMessage.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartSignedSignatureIgnorer.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartSignedSplitter.h"
#include "Shared/Portable/Vantreel/Values/IntegerMaker.h"

namespace {

constexpr UText<UTF8> kRequireFIPSHeader = "x-vyd-require-fips-cryptography";

// The signed content's header block: the FIPS header into the number, everything else ignored.
// Each message begins with the number at 0, as a masthead's header set does.
class FIPSHeaderReceiver : public MessageReceiver {
 public:
  void Begin(std::uint64_t) override { number_.AttachOutput(&requireFIPS_, 0); }
  DataReceiver& Header(std::uint64_t, UText<UTF8> name) override {
    if (name == kRequireFIPSHeader) {
      return number_;
    }
    return IgnoreDataReceiver::Instance();
  }
  void EndHeader(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t) override { return IgnoreLineReceiver::Instance(); }
  void End(std::uint64_t) override {}

  bool RequiresFIPS() const noexcept { return requireFIPS_ != 0; }

 private:
  UInt32 requireFIPS_ = 0;
  IntegerMaker number_;
};

}  // namespace

bool ReadMastheadRequiresFIPSHeader(DataReader& message) {
  FIPSHeaderReceiver headers;
  MessageMaker content(headers);
  MultipartSignedSignatureIgnorer ignorer(content);
  MultipartSignedSplitter splitter(ignorer);
  TransferMessage(message, splitter);
  return headers.RequiresFIPS();
}

bool ActionSiteMastheadRequiresFIPSStandIn() {
  const FileLocation masthead = ActionSiteMastheadPath();
  if (!masthead.Exists()) {
    return false;
  }
  WindowsPlatform::FileReadingPath path(masthead);
  FileReader reader(path, 0);
  return ReadMastheadRequiresFIPSHeader(reader);
}
