#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"

#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/URLCharacterClasses.h"
#include "Shared/Portable/Vantreel/HTTP/URLDecoder.h"
#include "Shared/Portable/Vantreel/HTTP/URLEncoder.h"
#include "Shared/Portable/Vantreel/HTTP/URLPathComponentIterator.h"
#include "Shared/Portable/Vantreel/Text/ICUConverter.h"

namespace {

CopiedUString<UTF8> Decode(UText<UTF8> text, bool complete) {
  CopiedUString<UTF8> result;
  result.Allocate(text.Length());
  MutableByteRange output(result.begin(), result.begin() + text.Length());
  ConstByteRange input(text);
  URLDecoder decoder;
  decoder.Filter(input, output);
  if (complete) {
    decoder.Flush(output);
  }
  result.SetEnd(output.position);
  return result;
}

CopiedUString<UTF8> ToUTF8(const CopiedUString<UTF8>& bytes,
                           const IANANamedTextEncoding& encoding) {
  ICUConverter converter(encoding.Text(), InvalidCharacterAction::SubstituteInvalidCharacter);
  AutoUString<UTF8> text;
  const CharacterSetResult result = converter.ToUTF8(bytes.Text(), text);
  if (!result.Succeeded()) {
    throw result;
  }
  return CopiedUString<UTF8>(std::move(text));
}

}  // namespace

CopiedUString<UTF8> URLEncodeText(UText<UTF8> text, const CharacterClass& unescaped) {
  std::size_t length = text.Length();
  for (char byte : text.View()) {
    if (!unescaped.Contains(byte)) {
      length += 2;
    }
  }
  CopiedUString<UTF8> result;
  result.Allocate(length);
  MutableByteRange output(result.begin(), result.begin() + length);
  ConstByteRange input(text);
  URLEncoder encoder(unescaped);
  encoder.Filter(input, output);
  result.SetEnd(output.position);
  return result;
}

CopiedUString<UTF8> URLDecodeText(UText<UTF8> text) { return Decode(text, false); }

CopiedUString<UTF8> URLDecodeTextComplete(UText<UTF8> text) { return Decode(text, true); }

CopiedUString<UTF8> URLDecodeNamedText(UText<UTF8> text, const IANANamedTextEncoding& encoding) {
  return ToUTF8(URLDecodeText(text), encoding);
}

CopiedUString<UTF8> URLDecodeNamedTextComplete(UText<UTF8> text,
                                               const IANANamedTextEncoding& encoding) {
  return ToUTF8(URLDecodeTextComplete(text), encoding);
}

CopiedUString<UTF8> CanonicalURLPathEncoding(const URLInfo& url) {
  if (!url.HasPath()) {
    return CopiedUString<UTF8>(url.Text());
  }
  URLBuilder builder(url);
  builder.ClearPath();
  URLPathBuilder path(builder);
  for (URLPathComponentIterator it = URLPathComponentIterator::FromFirst(url.Path()); !it.IsAtEnd();
       it.Next()) {
    path.Append(URLEncodeText(URLDecodeTextComplete(it.Current().Name()), URLUnreservedChars()));
  }
  path.ApplyToURL();
  return builder.ToText();
}
