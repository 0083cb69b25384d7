#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/BufferFiller.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MediaTypes.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/StructuredFieldReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmSet.h"
#include "Shared/Portable/Vantreel/Text/ByteRange.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Reads a Content-Type value, cut by a StructuredFieldMaker, into a media-type code (MediaTypes.h)
// and the parameters "boundary", "type" and "protocol" (kept as written), "charset" (lower-cased)
// and "micalg" (the digest algorithms a signed message announces, as NIDs; unknown names are
// left out, a name over 20 bytes among them).
// It claims "/" and "=" as delimiters. A token is read by the delimiter before it: the first is
// the type, the one after "/" the subtype (names lower-cased, so "TEXT/PLAIN" is text/plain), one
// after ";" a parameter name, one after "=" that parameter's value (a quoted value may hold "/"
// and "="; in an unquoted one they end the value, and a piece after "/" replaces the code). A
// parameter given twice keeps its last value; unknown parameters and comments are ignored. Values
// longer than their buffers (token, boundary, type and protocol 80 bytes, charset 40) are cut
// without error. Any delimiter but "/", ";" and "=" raises InvalidMIMEData at the next delimiter,
// token or End ("text/plain, x", "text@plain"). An empty value is text/plain.
// Ownership: holds its buffers; not copyable (the fillers point into them). Threads: one at a time.
class ContentTypeReceiver : public StructuredFieldReceiver {
 public:
  static constexpr std::size_t kTokenBytes = 80;
  static constexpr std::size_t kBoundaryBytes = 80;
  static constexpr std::size_t kTypeBytes = 80;
  static constexpr std::size_t kCharsetBytes = 40;
  static constexpr std::size_t kProtocolBytes = 80;

  ContentTypeReceiver() noexcept { Reset(); }
  ContentTypeReceiver(const ContentTypeReceiver&) = delete;
  ContentTypeReceiver& operator=(const ContentTypeReceiver&) = delete;

  // Empties the parameters and sets the code, and the type index from it, for a message whose
  // Content-Type is never read. A value read later starts again from text/plain.
  void Reset(std::uint32_t defaultCode = kMediaTypeTextPlain) noexcept;

  void Start() override;
  void Delimiter(char byte) override;
  DataReceiver& Token() override;
  void End() override;
  const CharacterClass& Delimiters() const override;

  // The receiver of the named parameter's value (a name in lower case, compared byte for byte).
  DataReceiver& ParameterValue(UText<UTF8> name);

  std::uint32_t TypeIndex() const noexcept { return typeIndex_; }
  std::uint32_t Code() const noexcept { return code_; }
  UText<UTF8> Boundary() const noexcept { return boundary_.Text(); }
  UText<UTF8> TypeParameter() const noexcept { return type_.Text(); }
  UText<UTF8> Charset() const noexcept { return charset_.Text(); }
  UText<UTF8> Protocol() const noexcept { return protocol_.Text(); }
  const HashAlgorithmSet& MicAlg() const noexcept { return micAlg_; }

 private:
  // A fixed buffer and the window a BufferFiller writes into; the text is the part written.
  template <std::size_t N>
  struct TextField {
    char bytes[N];
    MutableByteRange window{bytes, bytes + N};
    UText<UTF8> Text() const noexcept { return UText<UTF8>(bytes, window.position); }
    void Clear() noexcept { window.position = bytes; }
  };

  // Interprets the token just finished by the delimiter before it.
  void InterpretToken();
  template <std::size_t N>
  DataReceiver& Fill(TextField<N>& field, bool lowerCase);

  std::uint32_t typeIndex_ = 0;
  std::uint32_t code_ = 0;
  char preceding_ = ' ';    // the delimiter before the current token; a space at the start
  bool haveToken_ = false;  // a token was read since the last delimiter
  TextField<kTokenBytes> token_;
  TextField<kBoundaryBytes> boundary_;
  TextField<kTypeBytes> type_;
  TextField<kCharsetBytes> charset_;
  TextField<kProtocolBytes> protocol_;
  HashAlgorithmSet micAlg_;
  HashAlgorithmReceiver micAlgReceiver_{micAlg_};
  BufferFiller filler_;
};
