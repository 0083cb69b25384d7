/*
 * Recognises a date text symbol by symbol and runs the semantics' actions as its productions
 * complete. The Accept methods turn lexer tokens into grammar symbols for Deliver, which first
 * reduces what the new symbol shows to be finished, then shifts the symbol, pushes its value, and
 * reduces what is now complete. Shift and Reduce work on items_, a stack of node indexes into a
 * grammar tree built once from kProductions. BeginInput must come before the tokens and EndInput
 * after them, since a text without a zone is accepted only at the end.
 */
#include "Shared/Portable/Vantreel/Time/TimeParser.h"

#include <array>

#include "Shared/Portable/Vantreel/Time/Errors.h"

namespace {

using S = TimeSymbol;

enum class Action : std::uint8_t {
  kNone,
  kCenturyYear,
  kMakeDate,
  kCheckWeekday,
  kTimeWithSeconds,
  kTimeWithoutSeconds,
  kPlusOffset,
  kMinusOffset,
  kNamedZone,
};

// length says how many places of right count; the rest are zero, which is also the value of
// kWeekday.
struct Production {
  TimeSymbol left;
  std::uint8_t length;
  std::array<TimeSymbol, 4> right;
  Action action;
};

// In this order: where a node offers several ways on, they are tried in the order their
// productions stand here, and every ending is listed after the ways that continue.
constexpr Production kProductions[] = {
    {S::kYear, 2, {S::kMonth, S::kNumeral4}, Action::kNone},
    {S::kYear, 2, {S::kMonth, S::kNumeral3}, Action::kNone},
    {S::kYear, 2, {S::kMonth, S::kNumeral2}, Action::kCenturyYear},
    {S::kDate, 2, {S::kNumeral1, S::kYear}, Action::kMakeDate},
    {S::kDate, 2, {S::kNumeral2, S::kYear}, Action::kMakeDate},
    {S::kDated, 3, {S::kWeekday, S::kComma, S::kDate}, Action::kCheckWeekday},
    {S::kDated, 1, {S::kDate}, Action::kNone},
    {S::kHourMinute, 3, {S::kNumeral2, S::kColon, S::kNumeral2}, Action::kNone},
    {S::kTime, 3, {S::kHourMinute, S::kColon, S::kNumeral2}, Action::kTimeWithSeconds},
    {S::kTime, 1, {S::kHourMinute}, Action::kTimeWithoutSeconds},
    {S::kAccept, 4, {S::kDated, S::kTime, S::kPlus, S::kNumeral4}, Action::kPlusOffset},
    {S::kAccept, 4, {S::kDated, S::kTime, S::kMinus, S::kNumeral4}, Action::kMinusOffset},
    {S::kAccept, 3, {S::kDated, S::kTime, S::kZoneName}, Action::kNamedZone},
    {S::kAccept, 3, {S::kDated, S::kTime, S::kMilitaryZone}, Action::kNone},
    {S::kAccept, 2, {S::kDated, S::kTime}, Action::kNone},
};

constexpr std::uint16_t kNoNode = 0xFFFF;

// A way on from a node: over a symbol to the next node, or the end of a production.
struct Alternative {
  bool ends;
  TimeSymbol symbol;
  std::uint16_t target;  // the next node, or the production that ends
};

// A point inside the productions stored under one first symbol, after that symbol and possibly
// more.
struct Node {
  // Five is the largest need: after kDated and kTime come "+", "-", a zone name, a military letter
  // or the end. Add does not check the limit, so a new production may require more room.
  std::array<Alternative, 5> alternatives;
  std::uint8_t count = 0;
};

struct Grammar {
  std::vector<Node> nodes;
  std::array<std::uint16_t, kTimeSymbolCount> roots;  // the node after each first symbol

  Grammar() {
    roots.fill(kNoNode);
    for (std::uint16_t p = 0; p < std::size(kProductions); ++p) {
      const Production& production = kProductions[p];
      std::uint16_t& root = roots[static_cast<std::size_t>(production.right[0])];
      if (root == kNoNode) {
        root = NewNode();
      }
      std::uint16_t node = root;
      for (std::uint8_t i = 1; i < production.length; ++i) {
        const Alternative* next = Find(node, production.right[i]);
        if (next == nullptr) {
          // Made before Add looks up its node, because growing the vector can move the nodes. For
          // the same reason nodes refer to each other by index.
          const std::uint16_t child = NewNode();
          Add(node, {false, production.right[i], child});
          node = child;
        } else {
          node = next->target;
        }
      }
      Add(node, {true, production.left, p});
    }
  }

  std::uint16_t NewNode() {
    nodes.emplace_back();
    return static_cast<std::uint16_t>(nodes.size() - 1);
  }
  void Add(std::uint16_t node, Alternative alternative) {
    Node& n = nodes[node];
    n.alternatives[n.count++] = alternative;
  }
  // The way on over the symbol, if the node has one.
  const Alternative* Find(std::uint16_t node, TimeSymbol symbol) const {
    const Node& n = nodes[node];
    for (std::uint8_t i = 0; i < n.count; ++i) {
      // An ending keeps its production's left symbol, and a production index in target, so it must
      // not be taken for a way on.
      if (!n.alternatives[i].ends && n.alternatives[i].symbol == symbol) {
        return &n.alternatives[i];
      }
    }
    return nullptr;
  }
  // The first alternative that either ends its production or goes on over the symbol.
  const Alternative* FirstFor(std::uint16_t node, TimeSymbol symbol) const {
    const Node& n = nodes[node];
    for (std::uint8_t i = 0; i < n.count; ++i) {
      if (n.alternatives[i].ends || n.alternatives[i].symbol == symbol) {
        return &n.alternatives[i];
      }
    }
    return nullptr;
  }
  const Alternative* Ending(std::uint16_t node) const {
    const Node& n = nodes[node];
    for (std::uint8_t i = 0; i < n.count; ++i) {
      if (n.alternatives[i].ends) {
        return &n.alternatives[i];
      }
    }
    return nullptr;
  }
  // Nothing but the end of a production is left.
  bool IsComplete(std::uint16_t node) const { return nodes[node].alternatives[0].ends; }
};

const Grammar& TheGrammar() {
  static const Grammar grammar;
  return grammar;
}

}  // namespace

void TimeParser::BeginInput() {
  items_.clear();
  accepted_ = false;
  semantics_->Reset();
}

void TimeParser::EndInput(std::uint64_t) {
  const Grammar& grammar = TheGrammar();
  while (!accepted_) {
    // Takes the ending even where the node could go on: for "5 Jan 2015 10:20" the first round
    // closes the time and the second accepts the text. An empty text or a date without a time has
    // no ending here and fails.
    const Alternative* ending = items_.empty() ? nullptr : grammar.Ending(items_.back());
    if (ending == nullptr) {
      throw ParsingFailure();
    }
    Reduce(ending->target);
  }
}

void TimeParser::AcceptReservedWord(const TimeParsingAction& action) {
  Deliver(action.symbol, &action.value);
}

void TimeParser::AcceptUnknownWord(UText<UTF8>) { throw ParsingFailure(); }

void TimeParser::AcceptOverlongWord() { throw ParsingFailure(); }

void TimeParser::AcceptNumeral(std::uint32_t digits, std::int32_t value) {
  // Outside 1 to 4 the sum below would name another symbol: five digits give 2 + 5 - 1 = 6,
  // kZoneName.
  if (digits == 0 || digits > 4) {
    throw ParsingFailure();
  }
  Deliver(static_cast<TimeSymbol>(static_cast<std::uint32_t>(TimeSymbol::kNumeral1) + digits - 1),
          &value);
}

void TimeParser::AcceptOverlongNumeral() { throw ParsingFailure(); }

void TimeParser::AcceptCharacter(std::uint64_t, char byte) {
  switch (byte) {
    case ',':
      return Deliver(TimeSymbol::kComma, nullptr);
    case ':':
      return Deliver(TimeSymbol::kColon, nullptr);
    case '+':
      return Deliver(TimeSymbol::kPlus, nullptr);
    case '-':
      return Deliver(TimeSymbol::kMinus, nullptr);
    default:
      throw ParsingFailure();
  }
}

void TimeParser::Deliver(TimeSymbol symbol, const std::int32_t* value) {
  const Grammar& grammar = TheGrammar();
  // A complete date takes nothing more: a second date after it would otherwise replace the first.
  if (accepted_) {
    throw ParsingFailure();
  }
  // Finishes what the symbol cannot continue before its value is pushed. In "10:20 GMT" the zone
  // name ends the time, and TimeWithoutSeconds has to pop 20 and 10 before the zone's 0 lies on
  // top of them.
  while (!items_.empty()) {
    const Alternative* first = grammar.FirstFor(items_.back(), symbol);
    if (first == nullptr || !first->ends) {
      break;
    }
    Reduce(first->target);
    if (accepted_) {
      throw ParsingFailure();
    }
  }
  Shift(symbol);
  if (value != nullptr) {
    semantics_->Push(*value);
  }
  // Needs no look at the next symbol. One numeral can close several productions, as 2015 in "5 Jan
  // 2015" closes kYear, kDate and kDated in turn.
  while (!items_.empty() && grammar.IsComplete(items_.back())) {
    Reduce(grammar.Ending(items_.back())->target);
  }
}

void TimeParser::Shift(TimeSymbol symbol) {
  const Grammar& grammar = TheGrammar();
  if (!items_.empty()) {
    if (const Alternative* next = grammar.Find(items_.back(), symbol)) {
      items_.back() = next->target;
      return;
    }
  }
  // A symbol the top item cannot take opens a new item above it, to be reduced later to what that
  // item waits for. A time without a date fails here, since no production starts with kTime.
  const std::uint16_t root = grammar.roots[static_cast<std::size_t>(symbol)];
  if (root == kNoNode) {
    throw ParsingFailure();
  }
  items_.push_back(root);
}

void TimeParser::Reduce(std::uint16_t production) {
  // One item stands for the whole production, since Shift moves it along instead of stacking
  // symbols. It goes first so that the left symbol meets the item below.
  items_.pop_back();
  const Production& p = kProductions[production];
  switch (p.action) {
    case Action::kNone:
      break;
    case Action::kCenturyYear:
      semantics_->CenturyYear();
      break;
    case Action::kMakeDate:
      semantics_->MakeDate();
      break;
    case Action::kCheckWeekday:
      semantics_->CheckWeekday();
      break;
    case Action::kTimeWithSeconds:
      semantics_->TimeWithSeconds();
      break;
    case Action::kTimeWithoutSeconds:
      semantics_->TimeWithoutSeconds();
      break;
    case Action::kPlusOffset:
      semantics_->PlusOffset();
      break;
    case Action::kMinusOffset:
      semantics_->MinusOffset();
      break;
    case Action::kNamedZone:
      semantics_->NamedZone();
      break;
  }
  if (p.left == TimeSymbol::kAccept) {
    if (!items_.empty()) {
      throw ParsingFailure();  // items left over from an abandoned start
    }
    accepted_ = true;
    return;
  }
  Shift(p.left);
}
