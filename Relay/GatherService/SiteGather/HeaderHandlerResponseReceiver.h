#pragma once
#include <cstdint>
#include <exception>
#include <optional>

#include "Relay/GatherService/SiteGather/HeaderHandler.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Relay/Volume/VolumeWriteRoom.h"
#include "Shared/Portable/Vantreel/Data/DataTee2.h"
#include "Shared/Portable/Vantreel/Data/TextEncodingDataLabeller.h"
#include "Shared/Portable/Vantreel/Data/UStringAppender.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Formats/FileDataSink.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseReceiver.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// Hands a gather transfer's reply head to its HeaderHandler and stores the body in a file or only
// counts it. The head is "http/1.0 {code} {reason}" CR LF, "{name}: {value}" CR LF per header and
// an empty line, handed over at Body. Every body is counted (BodyBytes); its bound is the request's
// answer limit, which the requester applies before a block reaches this receiver
// (GatherTransfer.h). A block of a body written into the target raises GatherAnswerTooLarge when
// the volume's room has none left for it (VolumeWriteRoom with RaiseGatherVolumeFull, asked by the
// file's sink before the body copy sees the block). The body of a 2xx answer goes to the target
// file (created or truncated at Body); the body of any other answer, or of any answer when the
// target is empty, is only counted, so an error page never becomes a gather file; the body copy,
// when given, gets the same bytes as the file (one stream per body begun). A failure of the room or
// of the file's own writes is remembered (BodyFailure) before it leaves, since the client reports
// it as its own transfer failure. End closes the file without flushing it: what a gather keeps of
// its transfers is flushed once, with the rest of the version, before it is published; the
// write-back of a large body starts as it arrives (every kWritebackBytes), so that flush finds
// little left. One response per receiver.
// Ownership: the handler, the body copy and the room are borrowed and must outlive the receiver.
// Threads: one transfer's thread.
class HeaderHandlerResponseReceiver : public HTTPResponseReceiver {
 public:
  static constexpr std::uint64_t kWritebackBytes = 8 * 1024 * 1024;

  HeaderHandlerResponseReceiver(HeaderHandler& handler, const FileLocation& target,
                                VolumeRoom& room, DataReceiver* bodyCopy = nullptr);
  HeaderHandlerResponseReceiver(const HeaderHandlerResponseReceiver&) = delete;
  HeaderHandlerResponseReceiver& operator=(const HeaderHandlerResponseReceiver&) = delete;

  void Status(std::int32_t code, UText<UTF8> reason) override;
  DataReceiver& Header(UText<UTF8> name) override;
  void EndHeader() override;
  DataReceiver& Body() override;
  void End() override;

  std::int32_t Status() const noexcept { return status_; }
  // The body bytes received so far.
  std::uint64_t BodyBytes() const noexcept { return counted_.Count(); }
  // True once the target file was opened (so it exists and may hold a part of the body).
  bool OpenedTarget() const noexcept { return openedTarget_; }
  // The room's GatherAnswerTooLarge or the failure of a write to the target file, or null.
  std::exception_ptr BodyFailure() const noexcept { return fileFailure_; }

 private:
  // Counts the body, then hands it on (to nothing when the body is only counted).
  class CountedBody : public DataReceiver {
   public:
    void Begin() override;
    void Write(const char* begin, const char* end) override;
    void End() override;
    std::uint64_t Count() const noexcept { return count_; }
    void SetNext(DataReceiver* next) noexcept { next_ = next; }

   private:
    std::uint64_t count_ = 0;
    DataReceiver* next_ = nullptr;
  };

  // The file sink that remembers its failures.
  class RememberingSink : public DataReceiver {
   public:
    explicit RememberingSink(HeaderHandlerResponseReceiver& owner) noexcept : owner_(owner) {}
    void Begin() override;
    void Write(const char* begin, const char* end) override;
    void End() override;

   private:
    HeaderHandlerResponseReceiver& owner_;
    // Where the body's bytes not yet handed to the write-back start.
    std::uint64_t writebackFrom_ = 0;
  };

  HeaderHandler& handler_;
  FileLocation target_;
  WindowsPlatform::FileWritingPath file_;
  // Made at Body, over the target's room.
  std::optional<FileDataSink> fileSink_;
  RememberingSink rememberingSink_{*this};
  CopiedUString<UTF8> head_;
  UStringAppender<UTF8> headAppender_{head_};
  TextEncodingDataLabeller<UTF8> headValue_{headAppender_};
  CountedBody counted_;
  DataReceiver* bodyCopy_;
  VolumeRoom& room_;
  // The target's share of the room, from the moment it is opened.
  std::optional<VolumeWriteRoom> targetRoom_;
  DataTee2 copyTee_;
  std::int32_t status_ = 0;
  bool openedTarget_ = false;
  std::exception_ptr fileFailure_;
};
