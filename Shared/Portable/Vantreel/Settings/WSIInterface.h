#pragma once
#include <memory>

#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

namespace WindowsPlatform {

// An iterator over the settings of one section of a SettingStore (SettingStore.h). The settings
// come in ASCII-case-insensitive order of their names, and deleting the current one does not make
// the iterator skip the next. Each setting is read lazily, once. Failures of the store end the
// iteration. Ownership: owned by the caller through a WindowsSettingIterator. Threads: one thread
// at a time.
class WSIInterface {
 public:
  virtual ~WSIInterface() = default;

  // Moves to the next setting, or to the end.
  virtual void Next() = 0;
  virtual bool AtEnd() const = 0;
  // The current setting (not at the end).
  virtual UText<UTF8> Name() const = 0;
  // Its text, empty when it has none.
  virtual UText<UTF8> Value() = 0;
  // Its date, or the smallest Time when it has none.
  virtual Time EffectiveDate() = 0;
  // True when it has a value or a date.
  virtual bool Exists() = 0;
  // True when it has a date but no value.
  virtual bool IsDeleted() = 0;
  // Deletes its date (true also when it had none).
  virtual bool DeleteEffectiveDate() = 0;
  // Removes its key; on success the next Next moves to the setting that followed it.
  virtual bool DeleteCurrent() = 0;
  // An independent iterator at the same place.
  virtual std::unique_ptr<WSIInterface> Clone() const = 0;
};

// The caller's handle of an iterator: releasing it destroys the iterator. Null for "no iterator".
using WindowsSettingIterator = std::unique_ptr<WSIInterface>;

}  // namespace WindowsPlatform
