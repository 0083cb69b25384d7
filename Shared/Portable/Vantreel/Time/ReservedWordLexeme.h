#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "Shared/Portable/Vantreel/Data/Lexeme.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Takes the words of a ReservedWordLexeme. Each operation may raise to refuse the word.
template <class Action>
class ReservedWordAcceptor {
 public:
  virtual ~ReservedWordAcceptor() = default;
  // A word found in the table, with what it stands for.
  virtual void AcceptReservedWord(const Action& action) = 0;
  // A word of up to three letters that the table does not hold (lower-cased).
  virtual void AcceptUnknownWord(UText<UTF8> word) = 0;
  // A word of four letters or more.
  virtual void AcceptOverlongWord() = 0;
};

// One entry of a word table: a lower-case word of up to three letters and its action.
template <class Action>
struct ReservedWord {
  std::string_view word;
  Action action;
};

// The lexeme of a run of ASCII letters ('A'-'Z', 'a'-'z'), lower-cased and looked up in a table
// sorted by word. Only words of one to three letters can be reserved: the word buffer holds four
// letters, and a word that fills it is overlong ("thursday", "january").
// Ownership: borrows the table (a constant of the program) and the acceptor.
template <class Action>
class ReservedWordLexeme : public Lexeme {
 public:
  static constexpr std::size_t kWordBufferBytes = 4;

  ReservedWordLexeme(std::span<const ReservedWord<Action>> sortedTable,
                     ReservedWordAcceptor<Action>& acceptor) noexcept
      : table_(sortedTable), acceptor_(&acceptor) {}

  static bool IsLetter(char byte) noexcept {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
  }

  void Begin(std::uint64_t) override { length_ = 0; }
  bool Consume(std::uint64_t start, std::uint64_t offset, ConstByteRange& input) override {
    while (!input.IsEmpty() && IsLetter(*input.begin)) {
      if (length_ < kWordBufferBytes) {
        word_[length_] = static_cast<char>(*input.begin | 0x20);  // ASCII lower case
      }
      ++length_;
      ++input.begin;
    }
    if (input.IsEmpty()) {
      return false;
    }
    End(start, offset);
    return true;
  }
  void End(std::uint64_t, std::uint64_t) override {
    if (length_ >= kWordBufferBytes) {
      acceptor_->AcceptOverlongWord();
      return;
    }
    const std::string_view word(word_, length_);
    const auto found = std::lower_bound(
        table_.begin(), table_.end(), word,
        [](const ReservedWord<Action>& entry, std::string_view w) { return entry.word < w; });
    if (found != table_.end() && found->word == word) {
      acceptor_->AcceptReservedWord(found->action);
    } else {
      acceptor_->AcceptUnknownWord(UText<UTF8>(word));
    }
  }

 private:
  std::span<const ReservedWord<Action>> table_;
  ReservedWordAcceptor<Action>* acceptor_;
  char word_[kWordBufferBytes] = {};
  std::size_t length_ = 0;
};
