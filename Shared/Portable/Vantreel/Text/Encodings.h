#pragma once

// Encodings are tag types used as template arguments of the text types (UText<UTF8>,
// AutoUString<UTF16>). Each names the code unit that its texts are made of.

// UTF-8: the encoding of all text inside the relay. The code unit is a plain char; every comparison
// and search of this folder reads it as an unsigned byte.
struct UTF8 {
  using CodeUnit = char;
};

// UTF-16: only at the boundaries that need it (ICU, XML parsing). wchar_t is 32 bits here, so the
// code unit is char16_t.
struct UTF16 {
  using CodeUnit = char16_t;
};
