#pragma once
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The byte classes that decide which bytes URL encoding leaves as they are. None holds a byte of
// 0x80 or above, a control byte, the blank, '"', '\\', '`' or any of # < > [ ] ^ { | }. Because the
// path and query classes hold "%", text encoded with them is taken to be escaped already where it
// holds "%" (a "%" passes, it does not become "%25"); with URLUnreservedChars every "%" is escaped.
// Threads: constant tables fixed at build time, read from any thread.

namespace url_classes_detail {
constexpr CharacterClass Bytes(const char* bytes) {
  CharacterClass set;
  for (const char* b = bytes; *b != 0; ++b) {
    set.Add(*b);
  }
  return set;
}
inline constexpr CharacterClass kAlphanumeric =
    CharacterClass().Add('A', 'Z').Add('a', 'z').Add('0', '9');
inline constexpr CharacterClass kUnreserved = kAlphanumeric | Bytes("-._~");
inline constexpr CharacterClass kFirstSegment = kUnreserved | Bytes("!$&'()*+,;=@%");
inline constexpr CharacterClass kPathSegment = kFirstSegment | Bytes(":");
inline constexpr CharacterClass kQuery = kPathSegment | Bytes("/?");
inline constexpr CharacterClass kQueryParameter = kUnreserved | Bytes("!$%'()*,/:@ ");
inline constexpr CharacterClass kAllBytes = ~CharacterClass();
}  // namespace url_classes_detail

// A-Z a-z 0-9 - . _ ~ ! $ & ' ( ) * + , ; = : @ and %: path segments (URLPathBuilder::Append).
constexpr const CharacterClass& URLPathSegmentChars() { return url_classes_detail::kPathSegment; }
// URLPathSegmentChars plus / and ?: the base of the query.
constexpr const CharacterClass& URLQueryChars() { return url_classes_detail::kQuery; }
// URLPathSegmentChars without ":": the first segment of a relative path without a scheme.
constexpr const CharacterClass& URLFirstSegmentChars() { return url_classes_detail::kFirstSegment; }
// A-Z a-z 0-9 - . _ ~ only (no %): proxy credentials, re-encoded path segments, download values.
constexpr const CharacterClass& URLUnreservedChars() { return url_classes_detail::kUnreserved; }
// The names and values of URLEncodedData: URLQueryChars without & + ; = ? and with the blank (which
// AppendURLParameter then writes as "+").
constexpr const CharacterClass& URLQueryParameterChars() {
  return url_classes_detail::kQueryParameter;
}
// Every byte.
constexpr const CharacterClass& AllBytesCharClass() { return url_classes_detail::kAllBytes; }

// True when every byte is in the class.
bool TextInCharClass(UText<UTF8> text, const CharacterClass& allowed) noexcept;
// True when every byte is in the class or is "%" (parameter text checked by the server's parser).
bool TextHasOnlyCharClass(UText<UTF8> text, const CharacterClass& allowed) noexcept;
