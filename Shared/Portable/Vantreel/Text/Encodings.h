#pragma once

// Encodings are tag types used as template arguments of the text types (UText<UTF8>,
// AutoUString<UTF16>) and of the text receivers (UTextReceiver<Latin1>). Each names the code unit
// that its texts are made of. A text receiver is told its encoding by value when a text begins; the
// tags below carry nothing, IANANamedTextEncoding (its own header) carries a charset name.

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

// US-ASCII: bytes below 0x80. Text labelled so is turned into UTF-8 by the stream transcoders,
// which refuse any other byte.
struct USAscii {
  using CodeUnit = char;
};

// ISO-8859-1: one byte per character, 0x00-0xFF being U+0000-U+00FF.
struct Latin1 {
  using CodeUnit = char;
};
