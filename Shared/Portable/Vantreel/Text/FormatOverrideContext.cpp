/*
 * Finds the replacement of a format text by walking a linked list of sorted tables, newest first,
 * and bisecting each one. The context does not own the nodes and tables: it only links them, and
 * its destructor unlinks them. One atomic pointer holds the installed context, and Current() falls
 * back to an empty static one, so callers need no null test.
 */
#include "Shared/Portable/Vantreel/Text/FormatOverrideContext.h"

#include <algorithm>
#include <atomic>

#include "Shared/Portable/Vantreel/Text/Errors.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

const FormatOverride* Find(std::span<const FormatOverride> entries, UText<UTF8> name) {
  // lower_bound gives the first entry not less than the name, which for a missing name is a
  // neighbour or the end, so equality is tested separately.
  const auto found = std::lower_bound(
      entries.begin(), entries.end(), name,
      [](const FormatOverride& entry, UText<UTF8> n) { return TextLess(entry.name, n); });
  return found != entries.end() && TextEquals(found->name, name) ? &*found : nullptr;
}

std::atomic<FormatOverrideContext*> installed{nullptr};

}  // namespace

bool FormatOverrideTable::Has(UText<UTF8> name) const { return Find(entries_, name) != nullptr; }

UText<UTF8> FormatOverrideTable::Lookup(UText<UTF8> name) const {
  const FormatOverride* entry = Find(entries_, name);
  if (entry == nullptr) {
    throw FormatOverrideNotFound();
  }
  return entry->replacement;
}

FormatOverrideContext::~FormatOverrideContext() {
  for (FormatOverrideTableNode* node = first_; node != nullptr;) {
    // Read before the links are cleared, or the walk would stop at this node.
    FormatOverrideTableNode* next = node->next;
    node->next = node->previous = nullptr;
    node->list = nullptr;
    node = next;
  }
}

bool FormatOverrideContext::Has(UText<UTF8> name) const {
  for (const FormatOverrideTableNode* node = first_; node != nullptr; node = node->next) {
    if (node->table->Has(name)) {
      return true;
    }
  }
  return false;
}

UText<UTF8> FormatOverrideContext::Lookup(UText<UTF8> name) const { return Lookup(name, name); }

UText<UTF8> FormatOverrideContext::Lookup(UText<UTF8> name, UText<UTF8> fallback) const {
  for (const FormatOverrideTableNode* node = first_; node != nullptr; node = node->next) {
    // The first holder wins, so a table added later hides an older table's entry for the same
    // name.
    if (node->table->Has(name)) {
      return node->table->Lookup(name);
    }
  }
  return fallback;
}

FormatOverrideTableNode* FormatOverrideContext::Add(FormatOverrideTableNode& node) {
  FormatOverrideTableNode* previousFirst = first_;
  node.next = first_;
  node.previous = nullptr;
  node.list = this;
  if (first_ != nullptr) {
    first_->previous = &node;
  }
  first_ = &node;
  return previousFirst;
}

bool FormatOverrideContext::IsTranslating() const { return false; }

std::unique_ptr<FormatOverrideContext> FormatOverrideContext::NewContext() const {
  return std::make_unique<FormatOverrideContext>();
}

FormatOverrideContext& FormatOverrideContext::Current() {
  FormatOverrideContext* context = installed.load(std::memory_order_acquire);
  if (context != nullptr) {
    return *context;
  }
  static FormatOverrideContext empty;
  return empty;
}

FormatOverrideContext* FormatOverrideContext::Install(FormatOverrideContext* context) {
  // The release half makes the tables linked before this call visible to threads that load the
  // pointer with acquire in Current().
  return installed.exchange(context, std::memory_order_acq_rel);
}
