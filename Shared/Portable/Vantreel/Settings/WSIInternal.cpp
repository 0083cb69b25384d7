/*
 * Enumerates the settings below a section key by index, opening the key afresh in Next so that no
 * handle is held between steps. An iterator built for a whole section has no current setting yet,
 * so Next must have found one before the accessors or DeleteCurrent are used.
 */
#include "Shared/Portable/Vantreel/Settings/WSIInternal.h"

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"
#include "Shared/Portable/Vantreel/Text/TextConversion.h"

namespace WindowsPlatform {

WSIInternal::WSIInternal(RegistryRoot hive, UText<UTF8> sectionKeyPath)
    : hive_(hive), sectionKeyPath_(sectionKeyPath) {}

WSIInternal::WSIInternal(RegistryRoot hive, UText<UTF8> sectionKeyPath, UText<UTF8> name)
    : hive_(hive), sectionKeyPath_(sectionKeyPath), atEndOfSource_(true) {
  current_.emplace(hive_, sectionKeyPath_.Text(), name);
  exhausted_ = !current_->Exists();
}

void WSIInternal::Next() {
  if (atEndOfSource_ || exhausted_) {
    exhausted_ = true;
    return;
  }
  try {
    RegistryKey key;
    RegistryKeyInfo info;
    if (RegistryOpenKey(hive_, sectionKeyPath_.Text(), key) != 0 ||
        RegistryEnumSubkey(key, index_, info) != 0) {
      exhausted_ = true;
      return;
    }
    current_.emplace(hive_, sectionKeyPath_.Text(), ToUTF8Text(info.name.Text()).Text());
    ++index_;
  } catch (const Windows::Error&) {
    exhausted_ = true;
  }
}

bool WSIInternal::DeleteCurrent() {
  if (!current_->DeleteKey()) {
    return false;
  }
  // Once Next has read subkey 2, index_ is 3; after the deletion its follower sits at 2, so the
  // index steps back. An iterator made on one setting has index_ 0, which must not wrap.
  if (index_ > 0) {
    --index_;
  }
  return true;
}

std::unique_ptr<WSIInterface> WSIInternal::Clone() const {
  return std::make_unique<WSIInternal>(*this);
}

}  // namespace WindowsPlatform
