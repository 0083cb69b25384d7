#pragma once
#include <cstddef>

#include "Shared/Portable/Vantreel/Data/UTextReceiver.h"
#include "Shared/Portable/Vantreel/Text/Encodings.h"
#include "Shared/Portable/Vantreel/Text/IANANamedTextEncoding.h"

// Transcoders of the fixed cases that need no ICU: a UTextReceiver of the source encoding that
// writes the converted text into a UTextReceiver of the target encoding given at construction.
// Begin passes Begin on (with the target's encoding), End passes End on; Length answers 0. Each
// Write converts through a buffer of 4096 bytes that is handed on whenever it is nearly full and at
// the end of the Write, so the target sees blocks of at most 4096 bytes, in order; nothing is
// carried from one Write to the next. A byte the source encoding does not allow raises
// InvalidTextEncoding: the bytes before it have been handed on or are lost with the buffer.
// Ownership: the target is borrowed and must outlive the transcoder. Threads: one at a time.
template <class To, class From>
class GenericTranscoder : public UTextReceiver<From> {
 public:
  explicit GenericTranscoder(UTextReceiver<To>& target) noexcept : target_(&target) {}

  void End() override { target_->End(); }

 protected:
  UTextReceiver<To>& Target() const noexcept { return *target_; }

 private:
  UTextReceiver<To>* target_;
};

template <class To, class From>
class StreamTranscoder;

// Bytes below 0x80 are copied; any other byte raises InvalidTextEncoding.
template <>
class StreamTranscoder<UTF8, USAscii> : public GenericTranscoder<UTF8, USAscii> {
 public:
  using GenericTranscoder::GenericTranscoder;
  void Begin(const USAscii& encoding) override;
  void Write(UText<USAscii> text) override;
};

// Each byte below 0x80 becomes one UTF-16 unit; any other byte raises InvalidTextEncoding.
template <>
class StreamTranscoder<UTF16, USAscii> : public GenericTranscoder<UTF16, USAscii> {
 public:
  using GenericTranscoder::GenericTranscoder;
  void Begin(const USAscii& encoding) override;
  void Write(UText<USAscii> text) override;
};

// Bytes below 0x80 are copied; any other byte becomes its two-byte UTF-8 form (E9 gives C3 A9).
template <>
class StreamTranscoder<UTF8, Latin1> : public GenericTranscoder<UTF8, Latin1> {
 public:
  using GenericTranscoder::GenericTranscoder;
  void Begin(const Latin1& encoding) override;
  void Write(UText<Latin1> text) override;
};

// Text labelled by charset name, for the three names that need no ICU. Begin chooses by the label
// (EquivalentLabels): "utf-8" passes the bytes through unchanged and unchecked, "iso-8859-1" reads
// them as Latin-1, "us-ascii" as US-ASCII; any other label raises
// EncodingUnknownToSimpleIANATranscoder, and Begin is not passed on.
template <>
class StreamTranscoder<UTF8, IANANamedTextEncoding>
    : public GenericTranscoder<UTF8, IANANamedTextEncoding> {
 public:
  using GenericTranscoder::GenericTranscoder;
  void Begin(const IANANamedTextEncoding& encoding) override;
  void Write(UText<IANANamedTextEncoding> text) override;

 private:
  enum class Source { UTF8, Latin1, USAscii };
  Source source_ = Source::UTF8;
};

template <class To>
using SimpleIANATranscoder = StreamTranscoder<To, IANANamedTextEncoding>;
