/*
 * Converts between bytes and Base64 by shifting bits through a small accumulator whose count_
 * tells how many low bits are still pending. Because that state lives in the filter, a stream may
 * be cut at any byte on either side. The encoder needs Flush after its last input, while the
 * decoder simply leaves incomplete bits behind.
 */
#include "Shared/Portable/Vantreel/Data/Base64Filters.h"

#include <array>

#include "Shared/Portable/Vantreel/Data/FixedBufferWriter.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Data/VectorAppender.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Cannot clash with a decoded value, since those end at 63.
constexpr std::uint8_t kSkipped = 0xFF;

// Each alphabet character to its 6-bit value, every other byte to kSkipped.
constexpr std::array<std::uint8_t, 256> MakeDecodingTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kSkipped);
  for (std::uint8_t value = 0; value < 64; ++value) {
    table[static_cast<unsigned char>(kAlphabet[value])] = value;
  }
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecoding = MakeDecodingTable();

}  // namespace

void Base64Encoder::Filter(ConstByteRange& input, MutableByteRange& output) {
  FixedBufferWriter out(output);
  for (;;) {
    WholeCharacters(out);
    if (count_ >= 6 || input.IsEmpty()) {
      return;  // output full (the bits wait for the next call), or input used up
    }
    // A byte is taken only with fewer than 6 bits pending, so at most 12 bits are ever pending,
    // however small the output ranges are.
    accumulator_ = (accumulator_ << 8) | static_cast<unsigned char>(*input.begin++);
    count_ += 8;
  }
}

void Base64Encoder::WholeCharacters(FixedBufferWriter& out) {
  while (count_ >= 6 && out.Room() != 0) {
    count_ -= 6;
    // Bits above count_ were written earlier and stay in the accumulator; the mask removes them.
    out.PutByte(kAlphabet[(accumulator_ >> count_) & 0x3F]);
  }
}

void Base64Encoder::Flush(MutableByteRange& output) {
  FixedBufferWriter out(output);
  WholeCharacters(out);
  // Only 2 or 4 bits can be left here. For the single byte 0x41, Filter wrote 'Q' (16) and left
  // the bits 01; shifted up by 4 they give 16 again, so the result is "QQ==".
  if (count_ != 0 && count_ < 6 && out.Room() != 0) {
    out.PutByte(kAlphabet[(accumulator_ << (6 - count_)) & 0x3F]);
    padding_ = count_ == 2 ? 2 : 1;
    count_ = 0;
  }
  // Padding that finds no room stays owed, and a later Flush continues here.
  while (count_ == 0 && padding_ != 0 && out.Room() != 0) {
    out.PutByte('=');
    --padding_;
  }
}

void Base64Decoder::Filter(ConstByteRange& input, MutableByteRange& output) {
  FixedBufferWriter out(output);
  while (!input.IsEmpty()) {
    const std::uint8_t value = kDecoding[static_cast<unsigned char>(*input.begin++)];
    if (value == kSkipped) {
      continue;
    }
    // At most 6 bits were pending, so 12 at most are now, and the mask keeps them all. "QQ" gives
    // 0x410 with 12 bits; shifting out 4 yields 0x41.
    accumulator_ = ((accumulator_ << 6) | value) & 0xFFFF;
    count_ += 6;
    if (count_ >= 8) {
      count_ -= 8;
      out.PutByte(static_cast<char>(accumulator_ >> count_));
      if (out.Room() == 0) {
        return;
      }
    }
  }
}

void Base64DecodingDataMaker::Begin(std::uint64_t) {
  // Bits left over from an earlier body would otherwise shift every byte of this one.
  decoder_.Reset();
  target_->Begin();
}

void Base64DecodingDataMaker::Text(UText<UTF8> piece) {
  ConstByteRange input(piece);
  char buffer[80];
  while (!input.IsEmpty()) {
    // A fresh window each pass means the decoder always starts with room, so it cannot raise
    // DataOverflow here.
    MutableByteRange output(buffer, buffer + sizeof buffer);
    decoder_.Filter(input, output);
    target_->Write(buffer, output.position);
  }
}

void Base64DecodingDataMaker::End(std::uint64_t) { target_->End(); }

std::string Base64Encode(UText<UTF8> bytes) {
  Base64Encoder encoder;
  return FilterToString(bytes, encoder);
}

CopiedUString<UTF8> Base64EncodeToUString(UText<UTF8> bytes) {
  Base64Encoder encoder;
  return CopiedUString<UTF8>(FilterToUString(bytes, encoder));
}

ByteVector Base64Decode(UText<UTF8> text) {
  ByteVector bytes;
  VectorAppender appender;
  appender.Attach(bytes);
  Base64Decoder decoder;
  FilterWholeData(appender, text, decoder);
  return bytes;
}
