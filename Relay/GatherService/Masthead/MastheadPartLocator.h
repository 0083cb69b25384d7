#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "Relay/GatherService/Masthead/FixedText.h"
#include "Relay/GatherService/Masthead/MastheadPartLocations.h"
#include "Shared/Portable/Vantreel/Data/BufferFiller.h"
#include "Shared/Portable/Vantreel/Data/MessageMaker.h"
#include "Shared/Portable/Vantreel/Data/MessageReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/ContentTypeReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartSplitter.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/SignatureRemover.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/StructuredFieldMaker.h"

// Notes where each part of a masthead's body lies, without keeping its bytes: it receives every
// part as a message (MastheadMaker's parts receiver) and writes the body's range into the bound
// MastheadPartLocations by the part's kind: image/x-bmp the picture; text/plain (also a part
// without Content-Type) the operator list or encryption certificate by its "Content-ID"
// ("Operator-List", "Encryption-Certificate", letter case ignored), else the description. A part
// of another type leaves no trace; a multipart/signed part is opened and its first part located
// like a part of its own. A later part of the same kind wins. An offset beyond 32 bits raises
// RequiredValueWouldOverflow. Ownership: borrows the output. Threads: the reader's.
class MastheadPartLocator : public MessageReceiver {
 public:
  MastheadPartLocator();
  ~MastheadPartLocator() override;
  MastheadPartLocator(const MastheadPartLocator&) = delete;
  MastheadPartLocator& operator=(const MastheadPartLocator&) = delete;

  // Binds the output, sets its ranges to 0, 0 and drops what an unfinished read left.
  void SetOutput(MastheadPartLocations& locations) noexcept;

  void Begin(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t offset, UText<UTF8> name) override;
  void EndHeader(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t offset) override;
  void End(std::uint64_t total) override;

 private:
  struct Level {
    std::uint32_t code = 0;  // the part's media type, read at its Body
    std::unique_ptr<MessageMaker> nested;
    std::unique_ptr<SignatureRemover> remover;
    std::unique_ptr<MultipartSplitter> splitter;
  };

  MastheadPartLocations* output_ = nullptr;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker contentTypeMaker_;
  std::vector<Level> levels_;
  std::uint64_t bodyStart_ = 0;
  FixedText<256> contentID_;
  BufferFiller contentIDFiller_;
};
