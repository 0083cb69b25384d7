/*
 * Turns a masthead message into header values and parts by building a chain of receivers that fits
 * its content type. For each message the calls run Begin, Header for each field, Body and End;
 * Content-Type is kept here for Body's choice, and the other headers go to the header receiver. A
 * signed wrapper sends its content back into this same object, so a second Begin to End runs
 * inside the outer body, and levels_ is the stack that keeps the two apart.
 */
#include "Relay/GatherService/Masthead/MastheadMaker.h"

#include "Relay/GatherService/Masthead/Errors.h"
#include "Relay/GatherService/Masthead/MastheadHeaderReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MediaTypes.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

constexpr UText<UTF8> kMastheadType = "Application/x-Plomet-Site-Masthead";

}  // namespace

MastheadMaker::MastheadMaker() { contentTypeMaker_.SetTarget(contentType_); }

MastheadMaker::MastheadMaker(MastheadHeaderReceiver& headers, MessageReceiver& parts)
    : MastheadMaker() {
  SetReceivers(headers, parts);
}

MastheadMaker::~MastheadMaker() = default;

void MastheadMaker::SetReceivers(MastheadHeaderReceiver& headers, MessageReceiver& parts) {
  headers_ = &headers;
  parts_ = &parts;
  partMessages_.SetReceiver(parts);
  levels_.clear();
  contentType_.Reset();
  headers_->Reset();
}

// Every message, the inner one of a masthead signed twice too, opens a level of its own, so that
// its End drops only what its own Body made.
void MastheadMaker::Begin(std::uint64_t) {
  // An inner message must not inherit the outer type: without Content-Type of its own it would
  // otherwise be taken for another signed wrapper.
  contentType_.Reset();
  headers_->Reset();
  levels_.emplace_back();
}

DataReceiver& MastheadMaker::Header(std::uint64_t, UText<UTF8> name) {
  if (name == UText<UTF8>("content-type")) {
    return contentTypeMaker_;
  }
  return headers_->Receiver(name);
}

LineReceiver& MastheadMaker::Body(std::uint64_t) {
  // An inner Begin may grow levels_ and move its elements. The receivers themselves stay put
  // behind their unique_ptrs, so the reference returned from here remains valid.
  Level& level = levels_.back();
  switch (contentType_.Code()) {
    case kMediaTypeMultipartRelated:
      if (!TextEqualsIgnoringCase(contentType_.TypeParameter(), kMastheadType)) {
        throw NotAMasthead();
      }
      level.splitter = std::make_unique<MultipartSplitter>(partMessages_, contentType_.Boundary());
      return *level.splitter;
    case kMediaTypeMultipartSigned:
      // Built from the inside out, as each receiver refers to the one before: data flows from
      // splitter to remover to nested maker and back into this object. Level declares them in this
      // order too, so destruction starts with the splitter.
      level.nested = std::make_unique<MessageMaker>(*this);
      level.remover = std::make_unique<SignatureRemover>(*level.nested);
      level.splitter = std::make_unique<MultipartSplitter>(*level.remover, contentType_.Boundary());
      return *level.splitter;
    default:
      throw NotAMasthead();
  }
}

void MastheadMaker::End(std::uint64_t) {
  if (!levels_.empty()) {
    // Destroys the receivers that Body returned, so nothing may be written to them after End.
    levels_.pop_back();
  }
}
