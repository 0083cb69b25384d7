/*
 * Picks the stages for an entity's body once its Content-Type is known. A signed entity feeds its
 * first part back into this same object, so the calls nest, and the header and content-type state
 * is that of the entity begun last.
 */
#include "Shared/Portable/Vantreel/FileLists/FileListMaker.h"

#include "Shared/Portable/Vantreel/FileLists/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MediaTypes.h"

FileListMaker::FileListMaker() : headerMaker_(headers_), reading_(kMediaTypeTextPlain) {
  contentTypeMaker_.SetTarget(contentType_);
  parts_.SetReceiver(partMaker_);
}

void FileListMaker::Reset(FileListReceiver& target) noexcept {
  target_ = &target;
  partMaker_.SetEntryLines(entryMaker_.SetReceiver(target));
  stages_.Pop(stages_.Count());
  reading_ = kMediaTypeTextPlain;
}

void FileListMaker::Begin(std::uint64_t) {
  contentType_.Reset();
  headerMaker_.Begin();
}

DataReceiver& FileListMaker::Header(std::uint64_t, UText<UTF8> name) {
  if (name == UText<UTF8>("content-type")) {
    return contentTypeMaker_;
  }
  return headerMaker_.Header(name);
}

LineReceiver& FileListMaker::Body(std::uint64_t) {
  const std::uint32_t code = contentType_.Code();
  if (code == kMediaTypeMultipartSigned) {
    // Built from the inside out: lines pass through the splitter, the remover and the message
    // maker, then return here.
    MessageMaker& content = stages_.Push<MessageMaker>(*this);
    SignatureRemover& remover = stages_.Push<SignatureRemover>(content);
    reading_ = code;
    return stages_.Push<MultipartSplitter>(remover, contentType_.Boundary());
  }
  if (code == kMediaTypeMultipartXDirectory2) {
    target_->OnListHeaders(headers_);
    reading_ = code;
    return stages_.Push<MultipartSplitter>(parts_, contentType_.Boundary());
  }
  throw NotAFileList();
}

void FileListMaker::End(std::uint64_t) {
  // Decided by reading_, because an inner entity has reset contentType_ by now. For a signed list,
  // the inner End pops 1 stage and the outer one 3.
  if (reading_ == kMediaTypeMultipartSigned) {
    stages_.Pop(3);
  } else if (reading_ == kMediaTypeMultipartXDirectory2) {
    target_->OnListEnd();
    stages_.Pop(1);
  }
  // An enclosing entity, if any, is a signed one whose stages are still open.
  reading_ = kMediaTypeMultipartSigned;
}
