#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "Shared/Portable/Vantreel/Data/MessageMaker.h"
#include "Shared/Portable/Vantreel/Data/MessageReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/ContentTypeReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartSplitter.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/SignatureRemover.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/StructuredFieldMaker.h"

class MastheadHeaderReceiver;

// Reads one message as a masthead (behind a MessageMaker): its header fields go to the header
// receiver (Reset at every Begin), its parts, each through a MessageMaker of its own, to the parts
// receiver. The message must be multipart/related with a "type" parameter equal to
// "Application/x-Plomet-Site-Masthead" (letter case ignored), or multipart/signed around such a
// message, which is then read again from its first part (the signature dropped), so a masthead
// signed twice reads like one signed once. Anything else, a message without Content-Type among
// them, raises NotAMasthead at Body; InvalidMIMEData comes from the Content-Type parser.
// Ownership: borrows both receivers, which must outlive it. Threads: the reader's.
class MastheadMaker : public MessageReceiver {
 public:
  MastheadMaker();
  MastheadMaker(MastheadHeaderReceiver& headers, MessageReceiver& parts);
  ~MastheadMaker() override;
  MastheadMaker(const MastheadMaker&) = delete;
  MastheadMaker& operator=(const MastheadMaker&) = delete;

  // Binds the receivers, drops what an unfinished read left and resets the header receiver.
  void SetReceivers(MastheadHeaderReceiver& headers, MessageReceiver& parts);

  void Begin(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t offset, UText<UTF8> name) override;
  void EndHeader(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t offset) override;
  void End(std::uint64_t total) override;

 private:
  // What one Body pushed: the splitter of a multipart/related body, or for multipart/signed the
  // splitter, the signature remover and the nested message maker over this maker.
  struct Level {
    std::unique_ptr<MessageMaker> nested;
    std::unique_ptr<SignatureRemover> remover;
    std::unique_ptr<MultipartSplitter> splitter;
  };

  MastheadHeaderReceiver* headers_ = nullptr;
  MessageReceiver* parts_ = nullptr;
  MessageMaker partMessages_;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker contentTypeMaker_;
  std::vector<Level> levels_;
};
