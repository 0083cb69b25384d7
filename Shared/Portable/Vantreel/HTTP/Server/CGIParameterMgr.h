#pragma once
#include <cstdint>
#include <map>

#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLParameter.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The named parameters of one request, from its URL query or from its form body, URL-encoded or
// "multipart/form-data". Each name (ordered by its bytes) has one URLParameter: its values in
// arrival order and a side text (RawText), which is the part's "Content-Type" for parameters of a
// multipart body and empty for all others. Parameters with an empty value are never added.
//
// URL-encoded text (a query, or a body whose content type is not multipart): one CR LF at the very
// end of a body is dropped; any other CR or LF raises InvalidParameterString; then the pairs of
// ParseURLQuery ("&" and ";" separate, "+" is a blank, "%" escapes are decoded).
//
// Multipart text (the content type holds "multipart/form-data" and "boundary=", both as written):
// the boundary is everything after "boundary=" to the end of the content type, quotes included,
// and a line holding it anywhere ends a part. A part adds the value of its
// 'Content-Disposition: form-data; name="..."' under that name (the empty name without one): its
// content lines joined by LF, without CR bytes and without empty lines, with its "Content-Type"
// (spelled exactly so, and the last header line of the part) as side text. A 'filename="..."'
// adds the file's name as one more value of "wr__filename". The byte after "; " and the one after
// "=" in a disposition are skipped whatever they are. Text it cannot place is dropped; it never
// fails.
//
// Ownership: owns copies of everything. Threads: a plain value.
class CGIParameterMgr {
 public:
  struct NameLess {
    using is_transparent = void;
    bool operator()(UText<UTF8> a, UText<UTF8> b) const noexcept { return a < b; }
  };
  using ParameterMap = std::map<CopiedUString<UTF8>, URLParameter, NameLess>;

  // No parameters.
  CGIParameterMgr() = default;
  // The query's parameters, when the URL has one; the script URL is the URL before its "?".
  explicit CGIParameterMgr(const URLInfo& url);
  // The whole body read as UTF-8 text within `bodyLimit` bytes (a request's
  // HTTPPlugInInterface::BodyLimit), then parsed by the content type. A larger body raises
  // HTTPBodySizeLimitReached before anything is parsed; the reader's failures pass through.
  CGIParameterMgr(DataReader& body, UText<UTF8> contentType, std::uint64_t bodyLimit);

  // Empties the parameters and reads the text as the content type says (see above).
  void Parse(UText<UTF8> text, UText<UTF8> contentType);

  bool Contains(UText<UTF8> name) const;
  // URLParameterNotFound when absent.
  const URLParameter& Find(UText<UTF8> name) const;
  // The single value (empty when the name has none); MoreThanOneURLValue for several values,
  // URLParameterNotFound when absent.
  UText<UTF8> Get(UText<UTF8> name) const;
  // Get, but the empty text for an absent name.
  UText<UTF8> GetOr(UText<UTF8> name) const;
  // The single value as a decimal number (NotANumeral, NumeralTooLarge), URLParameterNotFound when
  // absent; GetNumber64Or gives the default for an absent name.
  std::uint32_t GetNumber(UText<UTF8> name) const;
  std::int64_t GetNumber64(UText<UTF8> name) const;
  std::int64_t GetNumber64Or(UText<UTF8> name, std::int64_t defaultValue) const;

  // A new name is inserted as a copy; for a name already present the values are appended (the
  // side text that entry has stays).
  void Add(const URLParameter& parameter);
  // Add of a parameter with this one value and side text, only when the value is not empty.
  void AddValue(UText<UTF8> name, UText<UTF8> value, UText<UTF8> sideText);

  const ParameterMap& Parameters() const noexcept { return parameters_; }
  UText<UTF8> ScriptURL() const noexcept { return scriptURL_; }

 private:
  void ParseURLEncoded(UText<UTF8> text);
  void ParseMultipart(UText<UTF8> text, UText<UTF8> boundary);

  ParameterMap parameters_;
  CopiedUString<UTF8> scriptURL_;
};
