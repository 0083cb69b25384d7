/*
 * Collects the parameters of a request, from a URL's query or from a form body, into one map by
 * name. Both constructors end in Parse, which picks the multipart or the URL-encoded reader by the
 * content type. Both readers store through AddValue and Add, which drop empty values and gather
 * repeated names under one entry. The getters then look names up in that map, and differ in
 * whether a missing name raises or yields a default.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/CGIParameterMgr.h"

#include "Shared/Portable/Vantreel/Data/TextEncodingDataLabeller.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/URLCharacterClasses.h"
#include "Shared/Portable/Vantreel/HTTP/URLQuery.h"
#include "Shared/Portable/Vantreel/HTTP/UStringHTTPReceiver.h"
#include "Shared/Portable/Vantreel/Text/TextSearch.h"

namespace {

constexpr UText<UTF8> kFileNameParameter = "wr__filename";
constexpr CharacterClass kNoLineBreaks = ~CharacterClass().Add('\r').Add('\n');

// An empty needle is answered first: in an empty text its match would be at the end, which
// otherwise means not found.
bool ContainsText(UText<UTF8> text, UText<UTF8> needle) {
  return needle.IsEmpty() || FindText(text, needle) != text.end();
}

// The states of the multipart reader.
enum class FormState {
  kPreamble,         // before the first boundary line
  kHeaderLine,       // in a part's header line
  kAfterHeaderLine,  // a header line just ended
  kDispositionName,  // reading a parameter name of the disposition
  kFieldName,        // reading the quoted field name
  kContent,          // in the part's content
  kFileName,         // reading the quoted file name
  kContentType,      // reading the Content-Type value
};

}  // namespace

CGIParameterMgr::CGIParameterMgr(const URLInfo& url) {
  if (url.HasQuery()) {
    const UText<UTF8> query = url.Query();
    // The query is a view into the URL's own text, so one character before it is the "?":
    // "/a/b?x=1" gives "/a/b".
    scriptURL_ = UText<UTF8>(url.Text().begin(), query.begin() - 1);
    Parse(query, UText<UTF8>());
  } else {
    scriptURL_ = url.Text();
  }
}

CGIParameterMgr::CGIParameterMgr(DataReader& body, UText<UTF8> contentType,
                                 std::uint64_t bodyLimit) {
  CopiedUString<UTF8> text;
  // The chain is built from its end: the labeller passes the body to the collector, which fills
  // text under bodyLimit. Parsing starts only once the transfer is over.
  UStringHTTPReceiver<CopiedUString<UTF8>> collector(text, bodyLimit);
  TextEncodingDataLabeller<UTF8> labeller(collector);
  TransferData(body, labeller);
  Parse(text, contentType);
}

void CGIParameterMgr::Parse(UText<UTF8> text, UText<UTF8> contentType) {
  parameters_.clear();
  const char* boundary = FindText(contentType, "boundary=");
  if (ContainsText(contentType, "multipart/form-data") && boundary != contentType.end()) {
    // 9 is the length of "boundary=".
    ParseMultipart(text, UText<UTF8>(boundary + 9, contentType.end()));
  } else {
    ParseURLEncoded(text);
  }
}

void CGIParameterMgr::ParseURLEncoded(UText<UTF8> text) {
  // One closing CR LF is tolerated; a line break elsewhere refuses the whole text. "a=1\r\n" is
  // read as "a=1", while "a=1\nb=2" raises InvalidParameterString.
  if (text.Length() >= 2 && text.end()[-2] == '\r' && text.end()[-1] == '\n') {
    text = UText<UTF8>(text.begin(), text.end() - 2);
  }
  if (!TextHasOnlyCharClass(text, kNoLineBreaks)) {
    throw InvalidParameterString();
  }
  for (const URLQueryPair& pair : ParseURLQuery(text)) {
    AddValue(pair.first, pair.second, UText<UTF8>());
  }
}

// Walks the body once, byte by byte, as a state machine. A byte that a state does not use as a
// delimiter is left unhandled and gathers in token; a delimiter consumes the token, moves the
// state on and is not stored itself. For name="a", the "=" turns the token "name" into kFieldName,
// and the closing quote stores "a" as partName.
void CGIParameterMgr::ParseMultipart(UText<UTF8> text, UText<UTF8> boundary) {
  FormState state = FormState::kPreamble;
  AutoUString<UTF8> token;
  CopiedUString<UTF8> partName;
  CopiedUString<UTF8> partContent;
  CopiedUString<UTF8> partContentType;
  bool skipNext = false;
  // The preamble grows line by line in one token; only its tail can hold a boundary not yet seen,
  // so each line is searched once (a preamble of many lines stays linear).
  std::size_t preambleSearched = 0;
  for (const char byte : text.View()) {
    // Dropped before the states see it, so that CR LF and a lone LF end a line alike.
    if (byte == '\r') {
      continue;
    }
    // Passes over the blank after ";" and the opening quote after "=", which would otherwise start
    // the token or end the quoted value at once.
    if (skipNext) {
      skipNext = false;
      continue;
    }
    bool handled = true;
    switch (state) {
      case FormState::kPreamble:
        if (byte == '\n') {
          // Line breaks are not put in the token, so a boundary could start in text already
          // searched. With a boundary of 10 characters and 25 searched, the search resumes at 25 -
          // 9 = 16.
          const std::size_t overlap = boundary.Length() > 0 ? boundary.Length() - 1 : 0;
          const std::size_t from = preambleSearched > overlap ? preambleSearched - overlap : 0;
          if (ContainsText(UText<UTF8>(token.begin() + from, token.end()), boundary)) {
            state = FormState::kHeaderLine;
            token.Clear();
          } else {
            preambleSearched = token.Length();
          }
        } else {
          handled = false;
        }
        break;
      case FormState::kHeaderLine:
        if (byte == '\n') {
          state = FormState::kAfterHeaderLine;
          token.Clear();
        } else if (byte == ':') {
          // Other header names are just dropped here, and their values are passed over in this
          // same state; a ";" in the line opens a parameter whatever the header is.
          if (token.Text() == UText<UTF8>("Content-Type")) {
            state = FormState::kContentType;
          }
          token.Clear();
        } else if (byte == ';') {
          skipNext = true;
          state = FormState::kDispositionName;
          token.Clear();
        } else {
          handled = false;
        }
        break;
      case FormState::kAfterHeaderLine:
        // A second line end in a row is the blank line that closes the part's headers. Any other
        // byte is the first of the next header line, so it must stay unhandled to reach the token.
        if (byte == '\n') {
          state = FormState::kContent;
          token.Clear();
        } else {
          state = FormState::kHeaderLine;
          handled = false;
        }
        break;
      case FormState::kDispositionName:
        if (byte == '=') {
          skipNext = true;
          if (token.Text() == UText<UTF8>("name")) {
            state = FormState::kFieldName;
          } else if (token.Text() == UText<UTF8>("filename")) {
            state = FormState::kFileName;
          } else {
            // The value of an unknown parameter is read as header text and dropped at the next
            // delimiter.
            state = FormState::kHeaderLine;
          }
          token.Clear();
        } else if (byte != '\n') {
          handled = false;
        }
        break;
      case FormState::kFieldName:
        if (byte == '"') {
          partName = token.Text();
          state = FormState::kHeaderLine;
          token.Clear();
        } else if (byte != '\n') {
          handled = false;
        }
        break;
      case FormState::kFileName:
        if (byte == '"') {
          // The file name is stored under its own fixed parameter name, not the field's, and
          // before the part's content is read. Several files gather as several values there; an
          // empty file name adds none.
          AddValue(kFileNameParameter, token, UText<UTF8>());
          state = FormState::kHeaderLine;
          token.Clear();
        } else if (byte != '\n') {
          handled = false;
        }
        break;
      case FormState::kContentType:
        if (byte == '\n') {
          partContentType = TrimLeadingWhitespace(token);
          // Content starts right after this line. The blank line that follows gives an empty token
          // there, which adds nothing.
          state = FormState::kContent;
          token.Clear();
        } else {
          handled = false;
        }
        break;
      case FormState::kContent:
        if (byte == '\n') {
          // Checked before the line is added, so the boundary line never becomes content. The
          // part's three texts are cleared for the next part, which might otherwise inherit a
          // content type it does not state.
          if (ContainsText(token, boundary)) {
            AddValue(partName, partContent, partContentType);
            partName.Clear();
            partContent.Clear();
            partContentType.Clear();
            state = FormState::kHeaderLine;
          } else if (!token.IsEmpty()) {
            // The line end was consumed as a delimiter, so it is put back between two lines but
            // not before the first: "a" and "b" become "a\nb".
            if (!partContent.IsEmpty()) {
              partContent.AppendText("\n");
            }
            partContent.AppendText(token);
          }
          token.Clear();
        } else {
          handled = false;
        }
        break;
    }
    if (!handled) {
      token.AppendText(UText<UTF8>(&byte, &byte + 1));
    }
  }
}

bool CGIParameterMgr::Contains(UText<UTF8> name) const {
  return parameters_.find(name) != parameters_.end();
}

// The reference points into the map, so it must not be used after this object is gone.
const URLParameter& CGIParameterMgr::Find(UText<UTF8> name) const {
  const ParameterMap::const_iterator found = parameters_.find(name);
  if (found == parameters_.end()) {
    throw URLParameterNotFound(name);
  }
  return found->second;
}

UText<UTF8> CGIParameterMgr::Get(UText<UTF8> name) const { return Find(name).SingleValue(); }

UText<UTF8> CGIParameterMgr::GetOr(UText<UTF8> name) const {
  const ParameterMap::const_iterator found = parameters_.find(name);
  return found == parameters_.end() ? UText<UTF8>() : found->second.SingleValue();
}

std::uint32_t CGIParameterMgr::GetNumber(UText<UTF8> name) const {
  return Find(name).SingleValueAsNumber();
}

std::int64_t CGIParameterMgr::GetNumber64(UText<UTF8> name) const {
  return Find(name).SingleValueAsNumber64();
}

// The default stands in only for a missing name; a value that is present is always converted, even
// if it is not a number.
std::int64_t CGIParameterMgr::GetNumber64Or(UText<UTF8> name, std::int64_t defaultValue) const {
  const ParameterMap::const_iterator found = parameters_.find(name);
  return found == parameters_.end() ? defaultValue : found->second.SingleValueAsNumber64();
}

// Under a name already present only the values are added, in order; the newcomer's raw text is not
// taken over.
void CGIParameterMgr::Add(const URLParameter& parameter) {
  const ParameterMap::iterator found = parameters_.find(parameter.Name());
  if (found == parameters_.end()) {
    parameters_.emplace(CopiedUString<UTF8>(parameter.Name()), parameter);
    return;
  }
  for (const CopiedUString<UTF8>& value : parameter.Values()) {
    found->second.AddValue(value);
  }
}

void CGIParameterMgr::AddValue(UText<UTF8> name, UText<UTF8> value, UText<UTF8> sideText) {
  // An empty value leaves no trace: after "a=&b=2", Contains("a") is false and Get("a") raises
  // URLParameterNotFound.
  if (value.IsEmpty()) {
    return;
  }
  URLParameter parameter(name, value);
  parameter.SetRawText(sideText);
  Add(parameter);
}
