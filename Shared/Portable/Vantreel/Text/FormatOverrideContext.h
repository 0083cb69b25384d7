#pragma once
#include <memory>
#include <span>

#include "Shared/Portable/Vantreel/Text/UText.h"

// One replacement of a format text: the original text and the text to render instead, which names
// the same variables, possibly in another order.
struct FormatOverride {
  UText<UTF8> name;
  UText<UTF8> replacement;
};

// A constant table of overrides sorted by name (TextLess order), searched by bisection. The entries
// must outlive the table.
class FormatOverrideTable {
 public:
  explicit FormatOverrideTable(std::span<const FormatOverride> entries) : entries_(entries) {}
  bool Has(UText<UTF8> name) const;
  // The replacement; throws FormatOverrideNotFound when the table does not hold the name.
  UText<UTF8> Lookup(UText<UTF8> name) const;

 private:
  std::span<const FormatOverride> entries_;
};

class FormatOverrideContext;

// The link of a table in a context's list (intrusive, doubly linked, newest first). The node and
// its table must outlive the context that it was added to.
struct FormatOverrideTableNode {
  explicit FormatOverrideTableNode(const FormatOverrideTable& t) : table(&t) {}
  FormatOverrideTableNode* next = nullptr;
  FormatOverrideTableNode* previous = nullptr;
  FormatOverrideContext* list = nullptr;
  const FormatOverrideTable* table;
};

// The process-wide hook through which a format text can be replaced before rendering
// (OverridableFormat), for example by a translation. The relay installs none, so every lookup
// yields the text itself. Threads: lookups read the installed context without a lock; installing
// and adding tables are start-up actions, done before other threads format.
class FormatOverrideContext {
 public:
  FormatOverrideContext() = default;
  FormatOverrideContext(const FormatOverrideContext&) = delete;
  FormatOverrideContext& operator=(const FormatOverrideContext&) = delete;
  virtual ~FormatOverrideContext();

  // True when one of its tables holds the name.
  virtual bool Has(UText<UTF8> name) const;
  // The replacement of the name, or the name itself.
  virtual UText<UTF8> Lookup(UText<UTF8> name) const;
  // The replacement from the first table (newest first) that holds the name, else `fallback`.
  virtual UText<UTF8> Lookup(UText<UTF8> name, UText<UTF8> fallback) const;
  // Links a table at the front of the list; returns the previous first node.
  virtual FormatOverrideTableNode* Add(FormatOverrideTableNode& node);
  // False for this class; a translating context answers true.
  virtual bool IsTranslating() const;
  // A new, empty context.
  virtual std::unique_ptr<FormatOverrideContext> NewContext() const;

  // The installed context, else a static empty one.
  static FormatOverrideContext& Current();
  // Installs `context` process-wide (nullptr: back to the empty default) and answers the context
  // installed before (nullptr for the default). The caller keeps it alive while it is installed.
  static FormatOverrideContext* Install(FormatOverrideContext* context);

 private:
  FormatOverrideTableNode* first_ = nullptr;
};
