#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"

// Plug-ins for the server's tests, each doing one thing a real plug-in may do.

// Answers 200 with the request body as text (plus, for a GET, the method and URL).
class EchoPlugIn : public HTTPPlugIn {
 public:
  explicit EchoPlugIn(UText<UTF8> name = "echo") : HTTPPlugIn(name, true) {}
  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override {
    const AutoUString<UTF8> body = ReadAllText(*interface);
    const HTTPRequestParameters& request = interface->RequestParameters();
    const std::string text = body.IsEmpty()
                                 ? request.Method().StdString() + " " + request.URL().StdString()
                                 : body.Text().StdString();
    SendHTTPResponse(interface->ResponseReceiver(), MakeTextResponse(text));
  }
};

// Writes a few raw bytes, then raises.
class ThrowerPlugIn : public HTTPPlugIn {
 public:
  ThrowerPlugIn() : HTTPPlugIn("thrower", true) {}
  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override {
    interface->WriteBytes("0123456789");
    throw std::runtime_error("handler broke");
  }
};

// Raises before answering: an expected failure (a bad parameter) when the URL asks "?bad", any
// other failure otherwise.
class FailingPlugIn : public HTTPPlugIn {
 public:
  FailingPlugIn() : HTTPPlugIn("failing", true) {}
  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override {
    if (interface->RequestParameters().URL().StdString().ends_with("?bad")) {
      throw InvalidParameterString();
    }
    throw std::runtime_error("handler broke before answering");
  }
};

// Holds each request until the test opens the latch (or the server stops), then answers "done".
// Counts the requests that reached the handler and notes the name of the last request thread.
class LatchPlugIn : public HTTPPlugIn {
 public:
  explicit LatchPlugIn(UText<UTF8> name = "slow") : HTTPPlugIn(name, true) {}
  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override {
    {
      std::unique_lock<std::mutex> hold(lock_);
      ++entered_;
      threadName_ = CurrentThreadName().Text().StdString();
      changed_.notify_all();
      while (!open_) {
        changed_.wait_for(hold, std::chrono::milliseconds(10));
        hold.unlock();
        interface->CheckForStop();
        hold.lock();
      }
    }
    SendHTTPResponse(interface->ResponseReceiver(), MakeTextResponse("done"));
  }

  void Open() {
    const std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (10 s at most) until `count` requests reached the handler.
  bool WaitForEntered(int count) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return entered_ >= count; });
  }
  int Entered() {
    const std::lock_guard<std::mutex> hold(lock_);
    return entered_;
  }
  std::string ThreadName() {
    const std::lock_guard<std::mutex> hold(lock_);
    return threadName_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
  std::string threadName_;
};

// Reads its body a few bytes at a time and answers with the count it read; `reading` is set once
// it starts reading.
class SlowReaderPlugIn : public HTTPPlugIn {
 public:
  SlowReaderPlugIn() : HTTPPlugIn("slowreader", true) {}
  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override {
    interface->SetTimeout(timeout_);
    reading.Set();
    std::size_t count = 0;
    char buffer[7];
    while (!interface->AtEnd()) {
      MutableByteRange range(buffer, buffer + sizeof buffer);
      interface->ReadSome(range);
      count += static_cast<std::size_t>(range.position - buffer);
    }
    SendHTTPResponse(interface->ResponseReceiver(), MakeTextResponse(std::to_string(count)));
  }
  void SetTimeout(std::int64_t timeout) { timeout_ = timeout; }
  Event reading;

 private:
  std::atomic<std::int64_t> timeout_{HTTPPlugInInterface::kDefaultTimeout};
};
