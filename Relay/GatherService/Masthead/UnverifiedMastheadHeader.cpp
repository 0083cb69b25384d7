/*
 * Extracts header values from a multipart/signed masthead without checking its signature.
 * ReadSignedContentHeaders passes the message through a splitter, a stage that ignores the
 * signature and a message maker, which reports the signed content's headers to one of two
 * receivers. NamedHeaderReceiver picks out a single header, while HeaderSetReceiver hands each one
 * to a masthead header receiver. What comes out is unverified, so it must not stand in for an
 * accepted masthead.
 */
#include "Relay/GatherService/Masthead/UnverifiedMastheadHeader.h"

#include "Relay/GatherService/Masthead/MastheadHeaderReceiver.h"
#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Data/IgnoreLineReceiver.h"
#include "Shared/Portable/Vantreel/Data/MessageMaker.h"
#include "Shared/Portable/Vantreel/Data/MessageReceiver.h"
#include "Shared/Portable/Vantreel/Data/TransferMessage.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartSignedSignatureIgnorer.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartSignedSplitter.h"

namespace {

// The signed content's header block: the named header into the caller's receiver, everything
// else ignored.
class NamedHeaderReceiver : public MessageReceiver {
 public:
  // Keeps the name as a UText and the value receiver as a reference, so both must last until the
  // transfer ends.
  NamedHeaderReceiver(UText<UTF8> name, DataReceiver& value) noexcept
      : name_(name), value_(value) {}

  void Begin(std::uint64_t) override {}
  DataReceiver& Header(std::uint64_t, UText<UTF8> name) override {
    // A header that occurs twice is sent to the same receiver twice; deciding what that means is
    // left to the receiver.
    if (name == name_) {
      return value_;
    }
    return IgnoreDataReceiver::Instance();
  }
  void EndHeader(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t) override { return IgnoreLineReceiver::Instance(); }
  void End(std::uint64_t) override {}

 private:
  UText<UTF8> name_;
  DataReceiver& value_;
};

// The signed content's header block into a masthead header receiver.
class HeaderSetReceiver : public MessageReceiver {
 public:
  explicit HeaderSetReceiver(MastheadHeaderReceiver& headers) noexcept : headers_(headers) {}

  // Clears the header receiver as the signed content begins, so values from an earlier message do
  // not mix with this one's.
  void Begin(std::uint64_t) override { headers_.Reset(); }
  DataReceiver& Header(std::uint64_t, UText<UTF8> name) override {
    return headers_.Receiver(name);
  }
  void EndHeader(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t) override { return IgnoreLineReceiver::Instance(); }
  void End(std::uint64_t) override {}

 private:
  MastheadHeaderReceiver& headers_;
};

void ReadSignedContentHeaders(DataReader& message, MessageReceiver& headers) {
  // Declared in reverse of the data's path, since each stage needs the next one to exist:
  // splitter, ignorer, content, then the caller's headers.
  MessageMaker content(headers);
  MultipartSignedSignatureIgnorer ignorer(content);
  MultipartSignedSplitter splitter(ignorer);
  TransferMessage(message, splitter);
}

}  // namespace

void ReadUnverifiedMastheadHeader(DataReader& message, UText<UTF8> name, DataReceiver& value) {
  NamedHeaderReceiver headers(name, value);
  ReadSignedContentHeaders(message, headers);
}

void ReadUnverifiedMastheadHeaders(DataReader& message, MastheadHeaderReceiver& headers) {
  HeaderSetReceiver receiver(headers);
  ReadSignedContentHeaders(message, receiver);
}
