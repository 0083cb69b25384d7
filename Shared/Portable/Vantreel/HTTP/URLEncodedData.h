#pragma once
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class URLBuilder;

// A query (or form body) being built as "name=value" pairs joined by "&"; used alone, or bound to a
// URLBuilder (URLBuilder::EditQuery) and applied to it. Ownership: the target builder is borrowed
// and must outlive this one. Threads: a plain value.
class URLEncodedData {
 public:
  URLEncodedData() = default;
  explicit URLEncodedData(URLBuilder& target) noexcept : target_(&target) {}
  URLEncodedData(URLBuilder& target, UText<UTF8> initialQuery);

  void Clear() noexcept { text_.Clear(); }
  UText<UTF8> Text() const noexcept { return text_.Text(); }
  // Sets the target's query to this text and returns the target (a builder without target is a
  // fault of the caller: RequirementFailure).
  URLBuilder& ApplyToURL();

 private:
  friend URLEncodedData& AppendURLParameter(URLEncodedData&, UText<UTF8>, UText<UTF8>);
  friend URLEncodedData& AppendQueryPair(URLEncodedData&, UText<UTF8>, UText<UTF8>);

  CopiedUString<UTF8> text_;
  URLBuilder* target_ = nullptr;
};

// Appends "&" unless the query is empty, then "name=value", both escaped with
// URLQueryParameterChars and every blank then written as "+": a "+" becomes "%2b", "&" "%26", and
// a "%" passes (a value holding "%" is taken to be escaped already).
URLEncodedData& AppendURLParameter(URLEncodedData& query, UText<UTF8> name, UText<UTF8> value);
// The same without any escaping.
URLEncodedData& AppendQueryPair(URLEncodedData& query, UText<UTF8> name, UText<UTF8> value);
