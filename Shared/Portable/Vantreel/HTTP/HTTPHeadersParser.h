#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/MessageReceiver.h"
#include "Shared/Portable/Vantreel/Data/TextEncodingDataLabeller.h"
#include "Shared/Portable/Vantreel/Data/UStringReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"

// A MessageReceiver that adds every field to a header map (HTTPHeaderMap::Add, so the header size
// limit applies and its ExceptionPL passes out of the parse); the body is ignored. Ownership: the
// map is borrowed and must outlive the parser.
class HTTPHeadersParser : public MessageReceiver {
 public:
  explicit HTTPHeadersParser(HTTPHeaderMap& target) : target_(&target) {}
  HTTPHeadersParser(const HTTPHeadersParser&) = delete;
  HTTPHeadersParser& operator=(const HTTPHeadersParser&) = delete;

  void Begin(std::uint64_t) override {}
  DataReceiver& Header(std::uint64_t offset, UText<UTF8> name) override;
  void EndHeader(std::uint64_t offset) override;
  LineReceiver& Body(std::uint64_t offset) override;
  void End(std::uint64_t) override {}

 private:
  HTTPHeaderMap* target_;
  CopiedUString<UTF8> name_;
  CopiedUString<UTF8> value_;
  UStringReceiver<CopiedUString<UTF8>> valueText_{value_};
  TextEncodingDataLabeller<UTF8> valueLabeller_{valueText_};
};
