#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataTee2.h"
#include "Shared/Portable/Vantreel/Data/TextEncodingDataLabeller.h"
#include "Shared/Portable/Vantreel/Data/UStringReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseReceiver.h"

// Records a response into an HTTPResponse and passes every call on to an inner receiver as well:
// Status sets the record's status and puts the reason in its text; each field is added at EndHeader
// (HTTPHeaderMap::Add, so the header size limit applies); at End the collected body replaces the
// reason in the text. The inner receiver gets each call after the record has it (values and body
// through a tee, collector first). Ownership: record and inner receiver are borrowed and must
// outlive the maker; the default inner receiver ignores everything.
class HTTPResponseMaker : public HTTPResponseReceiver {
 public:
  HTTPResponseMaker() = default;
  explicit HTTPResponseMaker(HTTPResponse& record) : record_(&record) {}
  HTTPResponseMaker(const HTTPResponseMaker&) = delete;
  HTTPResponseMaker& operator=(const HTTPResponseMaker&) = delete;

  // The record; the inner receiver back to the ignoring default.
  void SetTarget(HTTPResponse& record) noexcept;
  void SetTarget(HTTPResponseReceiver& inner, HTTPResponse& record) noexcept;

  void Status(std::int32_t code, UText<UTF8> reason) override;
  DataReceiver& Header(UText<UTF8> name) override;
  void EndHeader() override;
  DataReceiver& Body() override;
  void End() override;

 private:
  HTTPResponse* record_ = nullptr;
  HTTPResponseReceiver* inner_ = &IgnoringHTTPResponseReceiver();
  CopiedUString<UTF8> name_;
  CopiedUString<UTF8> value_;
  CopiedUString<UTF8> body_;
  UStringReceiver<CopiedUString<UTF8>> valueText_{value_};
  TextEncodingDataLabeller<UTF8> valueCollector_{valueText_};
  UStringReceiver<CopiedUString<UTF8>> bodyText_{body_};
  TextEncodingDataLabeller<UTF8> bodyCollector_{bodyText_};
  DataTee2 tee_;
};
