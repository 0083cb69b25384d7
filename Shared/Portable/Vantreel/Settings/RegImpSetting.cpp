/*
 * Caches one setting's value and date, each with its own state: not read yet, present or absent.
 * The queries call Load first, which asks the derived class's readers only for a part still
 * unknown. KeepValue and KeepEffectiveDate settle a state, so a part kept by a write is not read
 * again.
 */
#include "Shared/Portable/Vantreel/Settings/RegImpSetting.h"

#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

RegImpSetting::RegImpSetting(RegistryRoot hive, UText<UTF8> sectionKeyPath, UText<UTF8> name)
    : hive_(hive), keyPath_(JoinText({sectionKeyPath, name}, "\\")), name_(name) {}

void RegImpSetting::Load() {
  if (valueState_ == State::kUnknown) {
    ReadValue();
  }
  if (effectiveDateState_ == State::kUnknown) {
    ReadEffectiveDate();
  }
}

bool RegImpSetting::Exists() {
  Load();
  return valueState_ == State::kYes || effectiveDateState_ == State::kYes;
}

bool RegImpSetting::IsDeleted() {
  Load();
  return valueState_ == State::kNo && effectiveDateState_ == State::kYes;
}

UText<UTF8> RegImpSetting::Value() {
  Load();
  return value_.Text();
}

Time RegImpSetting::EffectiveDate() {
  Load();
  return effectiveDate_;
}

void RegImpSetting::KeepValue(bool present, UText<UTF8> text) {
  valueState_ = present ? State::kYes : State::kNo;
  // An absent value also drops the old text, so Value gives an empty text after a deletion.
  value_ = present ? CopiedUString<UTF8>(text) : CopiedUString<UTF8>();
}

void RegImpSetting::KeepEffectiveDate(bool present, Time effectiveDate) {
  effectiveDateState_ = present ? State::kYes : State::kNo;
  effectiveDate_ = present ? effectiveDate : std::numeric_limits<Time>::min();
}
