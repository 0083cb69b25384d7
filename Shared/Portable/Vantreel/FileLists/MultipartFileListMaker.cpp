/*
 * Walks nested multipart/mixed entities and hands every other entity to a leaf reader, whose lists
 * gather in the merger. An entity's kind is known only after its head, so the head is kept here
 * and replayed by BeginLeaf. Nested parts re-enter this object: the head fields describe the
 * entity begun last, while depth_ and stages_ span all open ones.
 */
#include "Shared/Portable/Vantreel/FileLists/MultipartFileListMaker.h"

#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/FileLists/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MediaTypes.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignatureAcceptancePolicy.h"

MultipartFileListMaker::MultipartFileListMaker()
    : headerMaker_(headers_), signedContent_(listMaker_) {
  contentTypeMaker_.SetTarget(contentType_);
  contentTypeTee_.Attach(contentTypeFiller_, contentTypeMaker_);
}

void MultipartFileListMaker::ResetSigned(SignatureAcceptancePolicy& policy,
                                         FileListReceiver& target) {
  Reset(target);
  // Must follow Reset, which sets policy_ to null.
  policy_ = &policy;
  signedMaker_.SetUp(signatures_, signedContent_, policy.Revocations());
}

void MultipartFileListMaker::Reset(FileListReceiver& target) {
  target_ = &target;
  policy_ = nullptr;
  signatures_.Clear();
  depth_ = 0;
  leaf_ = nullptr;
  stages_.Pop(stages_.Count());
  merger_.Reset();
}

void MultipartFileListMaker::Begin(std::uint64_t offset) {
  entityStart_ = offset;
  contentTypeText_.Clear();
  hasContentType_ = false;
  contentType_.Reset();
  if (policy_ == nullptr) {
    headerMaker_.Begin();
  }
  ++depth_;
}

DataReceiver& MultipartFileListMaker::Header(std::uint64_t offset, UText<UTF8> name) {
  if (name == UText<UTF8>("content-type")) {
    hasContentType_ = true;
    inContentType_ = true;
    contentTypeStart_ = offset;
    // The value goes two ways at once: parsed, to tell mixed from leaf, and as text, for the
    // replay.
    contentTypeFiller_.Attach(contentTypeText_, copy_);
    return contentTypeTee_;
  }
  if (policy_ != nullptr) {
    return IgnoreDataReceiver::Instance();  // the list headers are in the signed content
  }
  return headerMaker_.Header(name);
}

void MultipartFileListMaker::EndHeader(std::uint64_t offset) {
  if (inContentType_) {
    contentTypeEnd_ = offset;
    inContentType_ = false;
  }
}

LineReceiver& MultipartFileListMaker::Body(std::uint64_t offset) {
  if (contentType_.Code() != kMediaTypeMultipartMixed) {
    return BeginLeaf(offset);
  }
  // Each open level holds two stages, so 64 stages mean 32 levels and the next one is refused.
  if (stages_.Count() / 2 >= kMaxMixedDepth) {
    throw NotAFileList();
  }
  MessageMaker& parts = stages_.Push<MessageMaker>(*this);
  return stages_.Push<MultipartSplitter>(parts, contentType_.Boundary());
}

LineReceiver& MultipartFileListMaker::BeginLeaf(std::uint64_t offset) {
  listMaker_.Reset(merger_);
  if (policy_ != nullptr) {
    leaf_ = &signedMaker_;
    leaf_->Begin(entityStart_);
  } else {
    leaf_ = &listMaker_;
    leaf_->Begin(entityStart_);
    // Has to follow Begin, which clears the list maker's header set.
    listMaker_.HeaderSet() = headers_;
  }
  if (hasContentType_) {
    DataReceiver& value = leaf_->Header(contentTypeStart_, "content-type");
    value.Begin();
    value.Write(contentTypeText_.Text().begin(), contentTypeText_.Text().end());
    value.End();
    leaf_->EndHeader(contentTypeEnd_);
  }
  return leaf_->Body(offset);
}

void MultipartFileListMaker::End(std::uint64_t total) {
  if (leaf_ != nullptr) {
    MessageReceiver* const leaf = leaf_;
    // A null leaf_ tells the End of an enclosing multipart/mixed entity to pop its own two stages
    // instead.
    leaf_ = nullptr;
    leaf->End(total);
    if (policy_ != nullptr) {
      // The leaf's list is already in merger_, but a raise here keeps Finish from being reached.
      // Clearing keeps one leaf's signatures from counting for the next.
      signatures_.AuthorizeSigners(*policy_);
      signatures_.RequireAcceptedSignature();
      signatures_.Clear();
    }
  } else {
    stages_.Pop(2);
  }
  // For a mixed entity with two lists the depth runs 1, 2, 1, 2, 1, 0, so Finish runs once.
  if (--depth_ == 0) {
    merger_.Finish(*target_);
  }
}
