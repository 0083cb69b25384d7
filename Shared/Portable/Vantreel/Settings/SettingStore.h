#pragma once
#include <memory>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

// A store of sections of dated settings: each setting has a text ("value") and the time from which
// it is in force ("effective date"). A setting is present (it has a value), deleted (a date but no
// value: reads see it absent, but its date still wins against older writes) or absent.
// `Iterator` is the store's iterator handle (WindowsSettingIterator, WSIInterface.h).
// Threads: any thread; the store keeps no state between calls.
template <class Iterator>
class SettingStore {
 public:
  virtual ~SettingStore() = default;

  // An iterator over the settings of the section, standing on the first (at its end when none).
  virtual Iterator IterateSection(UText<UTF8> section) = 0;
  // An iterator standing on the one setting, at its end when the setting does not exist; a null
  // handle when the section or the name is empty.
  virtual Iterator FindSetting(UText<UTF8> section, UText<UTF8> name) = 0;
  // Writes the text (protected first for a password setting, ProtectedSettingValues.h) and the
  // date, unless the stored date is strictly later: then nothing is written, `skipped` is set and
  // the result is false. Otherwise `skipped` is cleared and the result tells whether both were
  // written.
  virtual bool SetSetting(UText<UTF8> section, UText<UTF8> name, UText<UTF8> text,
                          Time effectiveDate, bool& skipped) = 0;
  // Writes the value only (no date, no protection).
  virtual bool WriteValue(UText<UTF8> section, UText<UTF8> name, UText<UTF8> text) = 0;
  // Writes the date only.
  virtual bool WriteEffectiveDate(UText<UTF8> section, UText<UTF8> name, Time effectiveDate) = 0;
  // Deletes the value and writes the date, keeping the setting's key, unless the stored date is
  // strictly later: then nothing changes, `skipped` is set and the result is true.
  virtual bool DeleteSetting(UText<UTF8> section, UText<UTF8> name, Time effectiveDate,
                             bool& skipped) = 0;
  // Writes are on the disk when they return: the flushes succeed at once.
  virtual bool FlushRoot() = 0;
  virtual bool FlushSection(UText<UTF8> section) = 0;
  virtual bool FlushSetting(UText<UTF8> section, UText<UTF8> name) = 0;
  // Removes the setting's key with both values; true also when there was none.
  virtual bool RemoveSetting(UText<UTF8> section, UText<UTF8> name) = 0;
};
