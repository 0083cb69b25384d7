#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"
#include "Shared/Portable/Vantreel/Values/ManyVersionLexemeAcceptor.h"
#include "Shared/Portable/Vantreel/Values/ManyVersionLexer.h"

// The parser of many-version text as a pipeline stage (a header value, a JSON string): the text is
// written as one stream into the receiver that SetOutput returns, and at its End the bound table
// holds the value by ParseManyVersion's rules. Begin puts the cursor back at the first component,
// so a maker may read one text after another into the same or another table; End sets every
// component after the last numeral to 0. Never raises.
// Ownership: the table is borrowed and must outlive the stream; not copyable (the lexer points at
// the maker). Threads: one at a time.
class ManyVersionMaker : public ManyVersionLexemeAcceptor {
 public:
  ManyVersionMaker() noexcept : lexer_(*this) {}
  ManyVersionMaker(const ManyVersionMaker&) = delete;
  ManyVersionMaker& operator=(const ManyVersionMaker&) = delete;

  // Binds the table and returns the receiver of the text.
  DataReceiver& SetOutput(ManyVersion& output) noexcept;

  void AcceptNumeral(std::uint64_t start, std::uint64_t end, std::uint64_t value) override;
  void AcceptOversizedNumeral(std::uint64_t start, std::uint64_t end) override;
  void AcceptCharacter(std::uint64_t, char) override {}
  void AcceptText(std::uint64_t, UText<UTF8>) override {}
  void AcceptTextRunEnd(std::uint64_t) override {}
  void BeginInput() override { cursor_ = 0; }
  void EndInput(std::uint64_t offset) override;

 private:
  void Store(std::uint32_t component) noexcept;

  ManyVersion* output_ = nullptr;
  std::size_t cursor_ = 0;
  ManyVersionLexer lexer_;
};
