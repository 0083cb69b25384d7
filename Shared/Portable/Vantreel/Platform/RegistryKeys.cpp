/*
 * Carries out registry calls on the hive stores. Each call turns its parent and subkey, or its
 * open key, into a root and a full path, then works on that hive's document inside a Read or
 * Update callback. An open key holds only the root and the path, so a key deleted after it was
 * opened is noticed at the next call that looks it up. The Checked forms turn the error numbers of
 * the plain ones into exceptions.
 */
#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Text/TextConversion.h"

namespace {

// The hive and the full key path that parent\subkey names.
struct KeyAddress {
  RegistryRoot root;
  // An own copy, because a joined path has no other owner and the Read and Update callbacks use it
  // after Resolve has returned.
  CopiedUString<UTF8> path;
};

// Accepts a root or an open key as the parent and looks at names alone, so a path that does not
// exist resolves too. An open key at "A\B" with the subkey "C" gives "A\B\C" in that key's hive.
// On EBADF the address is left as it was.
std::uint32_t Resolve(RegistryParent parent, UText<UTF8> subkey, KeyAddress& address) {
  if (parent.Key() == nullptr) {
    // Tested here so that an unknown root comes back as a number; HiveStoreOf would throw for it.
    if (parent.Root() != RegistryRoot::kLocalMachine &&
        parent.Root() != RegistryRoot::kCurrentUser) {
      return EBADF;
    }
    address = KeyAddress{parent.Root(), CopiedUString<UTF8>(subkey)};
    return 0;
  }
  // The cast gives null for an empty key as well as for a key that another layer opened.
  const auto* key = dynamic_cast<const HiveRegistryKey*>(parent.Key()->Get());
  if (key == nullptr) {
    return EBADF;
  }
  address.root = key->Root();
  // With one side empty the other is taken alone, so the join puts no separator at either end of
  // the path.
  if (subkey.IsEmpty()) {
    address.path = CopiedUString<UTF8>(key->Path());
  } else if (key->Path().IsEmpty()) {
    address.path = CopiedUString<UTF8>(subkey);
  } else {
    address.path = JoinText({key->Path(), subkey}, "\\");
  }
  return 0;
}

RegistryKey MakeKey(const KeyAddress& address) {
  return RegistryKey(std::make_unique<HiveRegistryKey>(address.root, address.path.Text()));
}

}  // namespace

HiveStore HiveStoreOf(RegistryRoot root) {
  switch (root) {
    case RegistryRoot::kLocalMachine:
      return HiveStore("HKEY_LOCAL_MACHINE");
    case RegistryRoot::kCurrentUser:
      return HiveStore("HKEY_CURRENT_USER");
  }
  // Reached by a value outside the enumerators, which a cast can produce.
  throw Windows::Error(EBADF);
}

// The reference points into the key's own object and is valid only until the key is reset,
// replaced or destroyed.
const HiveRegistryKey& HiveKeyOf(const RegistryKey& key) {
  const auto* hiveKey = dynamic_cast<const HiveRegistryKey*>(key.Get());
  if (hiveKey == nullptr) {
    throw Windows::Error(EBADF);
  }
  return *hiveKey;
}

// The access mask is ignored. The caller's key is replaced only on success, so after an error it
// still holds whatever it held before.
std::uint32_t RegistryOpenKey(RegistryParent parent, UText<UTF8> subkey, RegistryKey& key,
                              std::uint32_t) {
  KeyAddress address;
  if (const std::uint32_t error = Resolve(parent, subkey, address)) {
    return error;
  }
  bool exists = false;
  HiveStoreOf(address.root).Read([&](const HiveDocument& document) {
    exists = document.HasKey(address.path.Text());
  });
  if (!exists) {
    return ENOENT;
  }
  key = MakeKey(address);
  return 0;
}

RegistryKey RegistryOpenKeyChecked(RegistryParent parent, UText<UTF8> subkey,
                                   std::uint32_t access) {
  RegistryKey key;
  RaiseWindowsError(RegistryOpenKey(parent, subkey, key, access));
  return key;
}

std::uint32_t RegistryCreateKey(RegistryParent parent, UText<UTF8> subkey, RegistryKey& key,
                                std::uint32_t, std::uint32_t, std::uint32_t* disposition) {
  KeyAddress address;
  if (const std::uint32_t error = Resolve(parent, subkey, address)) {
    return error;
  }
  HiveStore store = HiveStoreOf(address.root);
  bool exists = false;
  store.Read([&](const HiveDocument& document) { exists = document.HasKey(address.path.Text()); });
  bool created = false;
  // Looking first keeps the opening of an existing key from starting an update of the hive.
  if (!exists) {
    const std::uint32_t error = store.Update(
        [&](HiveDocument& document) { return document.CreateKey(address.path.Text(), created); });
    if (error != 0) {
      return error;
    }
  }
  key = MakeKey(address);
  // Answered from the flag that CreateKey sets inside the update and not from the earlier look,
  // since another process may have made the key in between.
  if (disposition != nullptr) {
    *disposition = created ? kRegistryCreatedNewKey : kRegistryOpenedExistingKey;
  }
  return 0;
}

RegistryCreatedKey RegistryCreateKeyChecked(RegistryParent parent, UText<UTF8> subkey,
                                            std::uint32_t options, std::uint32_t access) {
  RegistryCreatedKey created;
  RaiseWindowsError(
      RegistryCreateKey(parent, subkey, created.key, options, access, &created.disposition));
  return created;
}

// Any error number counts as absence, EBADF for an unusable parent included.
bool RegistryKeyExists(RegistryParent parent, UText<UTF8> subkey, std::uint32_t access) {
  RegistryKey key;
  return RegistryOpenKey(parent, subkey, key, access) == 0;
}

// True for a key that was already there as well as for a new one; the key opened on the way is
// closed on return.
bool RegistryEnsureKey(RegistryRoot root, UText<UTF8> keyPath) {
  RegistryKey key;
  return RegistryCreateKey(root, keyPath, key) == 0;
}

RegistryValueInfo RegistryQueryValueInfo(const RegistryKey& key, UText<UTF8> valueName,
                                         void* buffer, std::uint32_t bufferBytes) {
  const HiveRegistryKey& hiveKey = HiveKeyOf(key);
  // Starts as "missing", so the callback can simply return when it finds no value.
  std::uint32_t error = ENOENT;
  RegistryValueInfo info;
  HiveStoreOf(hiveKey.Root()).Read([&](const HiveDocument& document) {
    const HiveValue* value = document.FindValue(hiveKey.Path(), valueName);
    if (value == nullptr) {
      return;
    }
    info = {value->type, static_cast<std::uint32_t>(value->bytes.size())};
    // Tested before copying, so a short buffer is left untouched: 10 stored bytes with room for 8
    // give ERANGE and no partial data.
    if (buffer != nullptr && value->bytes.size() > bufferBytes) {
      error = ERANGE;
      return;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (buffer != nullptr && !value->bytes.empty()) {
      std::memcpy(buffer, value->bytes.data(), value->bytes.size());
    }
    error = 0;
  });
  // Raised only after Read has returned, so this error never travels through the store's callback.
  RaiseWindowsError(error);
  return info;
}

// Fetches the whole list of names again for each index, so deleting subkeys during a walk can
// shift the later ones and make the walk skip some.
std::uint32_t RegistryEnumSubkey(const RegistryKey& key, std::uint32_t index,
                                 RegistryKeyInfo& info) {
  const auto* hiveKey = dynamic_cast<const HiveRegistryKey*>(key.Get());
  if (hiveKey == nullptr) {
    return EBADF;
  }
  const HiveStore store = HiveStoreOf(hiveKey->Root());
  std::uint32_t error = ENOENT;
  CopiedUString<UTF8> name;
  store.Read([&](const HiveDocument& document) {
    // Keeps a missing key (ENOENT) apart from one without subkeys, which gives
    // kRegistryNoMoreItems at index 0.
    if (!document.HasKey(hiveKey->Path())) {
      return;
    }
    std::vector<CopiedUString<UTF8>> names = document.Subkeys(hiveKey->Path());
    if (index >= names.size()) {
      error = kRegistryNoMoreItems;
      return;
    }
    name = std::move(names[index]);
    error = 0;
  });
  if (error != 0) {
    return error;
  }
  // Filled in only after success, so an error leaves the caller's record alone.
  info.name = UTF8TextToUTF16(name.Text());
  info.className = CopiedUString<UTF16>();
  // The store is asked without naming a key, so this is not a time of the subkey's own.
  info.lastWriteTime = store.LastWriteTime();
  return 0;
}

// Made for a loop that counts the index up from 0 until the answer is false; errors other than the
// end of the list are raised.
bool RegistryEnumSubkeyChecked(const RegistryKey& key, std::uint32_t index, RegistryKeyInfo& info) {
  const std::uint32_t error = RegistryEnumSubkey(key, index, info);
  if (error == kRegistryNoMoreItems) {
    return false;
  }
  RaiseWindowsError(error);
  return true;
}

// Works as RegistryEnumSubkey does, a fresh list for each index included, and changes the name
// only on success.
std::uint32_t RegistryEnumValue(const RegistryKey& key, std::uint32_t index,
                                CopiedUString<UTF8>& name) {
  const auto* hiveKey = dynamic_cast<const HiveRegistryKey*>(key.Get());
  if (hiveKey == nullptr) {
    return EBADF;
  }
  std::uint32_t error = ENOENT;
  HiveStoreOf(hiveKey->Root()).Read([&](const HiveDocument& document) {
    if (!document.HasKey(hiveKey->Path())) {
      return;
    }
    std::vector<CopiedUString<UTF8>> names = document.ValueNames(hiveKey->Path());
    if (index >= names.size()) {
      error = kRegistryNoMoreItems;
      return;
    }
    name = std::move(names[index]);
    error = 0;
  });
  return error;
}

// An empty subkey resolves to the parent itself, so an open key passed alone is the one handed to
// DeleteKey.
std::uint32_t RegistryDeleteKey(RegistryParent parent, UText<UTF8> subkey) {
  KeyAddress address;
  if (const std::uint32_t error = Resolve(parent, subkey, address)) {
    return error;
  }
  return HiveStoreOf(address.root).Update([&](HiveDocument& document) {
    return document.DeleteKey(address.path.Text());
  });
}

std::uint32_t RegistryDeleteValue(RegistryParent parent, UText<UTF8> subkey,
                                  UText<UTF8> valueName) {
  KeyAddress address;
  if (const std::uint32_t error = Resolve(parent, subkey, address)) {
    return error;
  }
  HiveStore store = HiveStoreOf(address.root);
  bool found = false;
  store.Read([&](const HiveDocument& document) {
    found = document.FindValue(address.path.Text(), valueName) != nullptr;
  });
  // A missing value is answered here, before any update of the hive begins.
  if (!found) {
    return ENOENT;
  }
  // The value may have gone since the look above; the caller then gets whatever number DeleteValue
  // returns for it.
  return store.Update(
      [&](HiveDocument& document) { return document.DeleteValue(address.path.Text(), valueName); });
}
