#include "Relay/GatherService/SiteGather/ExtractingReceiver.h"

#include <algorithm>
#include <cstring>

#include "Relay/GatherService/SiteGather/Errors.h"
#include "Relay/GatherService/SiteGather/InterruptibleReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/Formats/ExtractArchive.h"
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"

// Reads the buffer on the extracting thread: waits for bytes, the end of the stream or the owner
// giving up (ExtractionAbandoned), and runs the extraction as the thread's body.
class ExtractingReceiver::Extraction : public DataReader, public Callable<> {
 public:
  Extraction(ExtractingReceiver& owner, FileLocation folder) noexcept
      : owner_(owner), folder_(std::move(folder)) {}

  void Run() override {
    std::exception_ptr failure;
    try {
      NameCurrentThread("ArchiveExtract");
      InterruptibleReader watched(*this, owner_.interruptor_);
      ExtractArchiveEntries(watched, folder_, owner_.checks_, owner_.room_);
    } catch (...) {
      // The thread's boundary: the owner raises the failure on its own thread.
      failure = std::current_exception();
    }
    const std::lock_guard<std::mutex> hold(owner_.lock_);
    owner_.failure_ = failure;
    owner_.done_ = true;
    owner_.changed_.notify_all();
  }

  void Rewind() override { VYD_REQUIRE(!"a streamed archive cannot rewind"); }
  bool AtEnd() override {
    std::unique_lock<std::mutex> hold(owner_.lock_);
    WaitForBytes(hold);
    return owner_.held_ == 0;
  }
  void ReadSome(MutableByteRange& range) override {
    std::unique_lock<std::mutex> hold(owner_.lock_);
    WaitForBytes(hold);
    ExtractingReceiver& o = owner_;
    while (o.held_ != 0 && !range.IsFull()) {
      const std::size_t piece = std::min({o.held_, range.Length(), kBufferBytes - o.readAt_});
      std::memcpy(range.position, o.buffer_.get() + o.readAt_, piece);
      range.position += piece;
      o.readAt_ = (o.readAt_ + piece) % kBufferBytes;
      o.held_ -= piece;
    }
    o.changed_.notify_all();
  }

 private:
  // Returns with the lock held once a byte is there or the stream ended.
  void WaitForBytes(std::unique_lock<std::mutex>& hold) {
    ExtractingReceiver& o = owner_;
    o.changed_.wait(hold, [&o] { return o.held_ != 0 || o.ended_ || o.abandoned_; });
    if (o.abandoned_) {
      throw ExtractionAbandoned();
    }
  }

  ExtractingReceiver& owner_;
  FileLocation folder_;
};

ExtractingReceiver::ExtractingReceiver(const FileLocation& unpackParent,
                                       const ArchiveExtractionChecks& checks, WriteRoom& room,
                                       Interruptor& interruptor)
    : unpackParent_(unpackParent),
      checks_(checks),
      room_(room),
      interruptor_(interruptor),
      buffer_(std::make_unique<char[]>(kBufferBytes)) {}

ExtractingReceiver::~ExtractingReceiver() { Abandon(); }

void ExtractingReceiver::Abandon() noexcept {
  if (thread_.IsEmpty()) {
    return;
  }
  {
    const std::lock_guard<std::mutex> hold(lock_);
    abandoned_ = true;
    changed_.notify_all();
  }
  try {
    thread_.Join();
  } catch (...) {
    // A failing join leaves nothing to do: the thread was started by this receiver and is gone.
  }
}

void ExtractingReceiver::Begin() {
  Abandon();
  extraction_.reset();
  folder_.reset();
  readAt_ = 0;
  held_ = 0;
  ended_ = false;
  abandoned_ = false;
  done_ = false;
  failure_ = nullptr;
  folder_.emplace(unpackParent_);
  extraction_ = std::make_unique<Extraction>(*this, folder_->Location());
  thread_ = StartThread(*extraction_);
}

void ExtractingReceiver::Write(const char* begin, const char* end) {
  VYD_REQUIRE(extraction_ != nullptr);
  std::unique_lock<std::mutex> hold(lock_);
  while (begin != end) {
    changed_.wait(hold, [this] { return held_ != kBufferBytes || done_; });
    if (failure_ != nullptr) {
      std::rethrow_exception(failure_);
    }
    if (done_) {
      // The archive ended before the stream: the rest is not part of it.
      return;
    }
    const std::size_t writeAt = (readAt_ + held_) % kBufferBytes;
    const std::size_t piece = std::min(
        {static_cast<std::size_t>(end - begin), kBufferBytes - held_, kBufferBytes - writeAt});
    std::memcpy(buffer_.get() + writeAt, begin, piece);
    begin += piece;
    held_ += piece;
    changed_.notify_all();
  }
}

void ExtractingReceiver::End() {
  VYD_REQUIRE(extraction_ != nullptr);
  const std::lock_guard<std::mutex> hold(lock_);
  ended_ = true;
  changed_.notify_all();
}

void ExtractingReceiver::Finish() {
  if (extraction_ == nullptr) {
    // No body came at all: as an empty archive.
    throw NoMoreData();
  }
  End();
  {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return done_; });
  }
  thread_.Join();
  if (failure_ != nullptr) {
    std::rethrow_exception(failure_);
  }
}

std::exception_ptr ExtractingReceiver::Failure() {
  const std::lock_guard<std::mutex> hold(lock_);
  return failure_;
}

FileLocation ExtractingReceiver::Folder() const {
  return folder_.has_value() ? folder_->Location() : FileLocation();
}
