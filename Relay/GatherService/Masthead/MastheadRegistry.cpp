/*
 * Keeps accepted mastheads in a vector searched by gather URL, with one mutex around each access
 * to it. Add and Load both store through AddLocked, which expects the lock to be held already.
 * Results leave as copies, so no caller depends on the vector after the lock is released.
 */
#include "Relay/GatherService/Masthead/MastheadRegistry.h"

#include <algorithm>
#include <memory>

#include "Relay/GatherService/Masthead/Errors.h"
#include "Relay/GatherService/Masthead/FindMastheadForSiteURL.h"
#include "Relay/GatherService/Masthead/ReadMastheadFile.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

bool SameKey(UText<UTF8> a, UText<UTF8> b) { return TextEqualsIgnoringCase(a, b); }

}  // namespace

// Call with the lock held; the mutex is not recursive, so Load could not call Add instead. The
// record must not be an element of records_, because its key is read while elements are erased. A
// key registered again moves to the end of the order.
void MastheadRegistry::AddLocked(const MastheadRecord& record) {
  const UText<UTF8> key = record.headers.gatherURL.Text();
  std::erase_if(records_, [key](const MastheadRecord& held) {
    return SameKey(held.headers.gatherURL.Text(), key);
  });
  records_.push_back(record);
}

MastheadRecord MastheadRegistry::Add(const MastheadRecord& record) {
  const std::lock_guard<std::mutex> hold(lock_);
  AddLocked(record);
  return record;
}

MastheadRecord MastheadRegistry::Load(const FileLocation& location, std::uint32_t kinds) {
  const std::lock_guard<std::mutex> hold(lock_);
  MastheadRecord record;
  // A failure here leaves before AddLocked, so an earlier record of the same key stays registered.
  ReadMastheadFile(record, location, kinds, revocations_);
  AddLocked(record);
  return record;
}

// The answer can be out of date once the lock is released, so a Get that follows may still raise.
bool MastheadRegistry::Contains(UText<UTF8> key) {
  const std::lock_guard<std::mutex> hold(lock_);
  return std::any_of(records_.begin(), records_.end(), [key](const MastheadRecord& held) {
    return SameKey(held.headers.gatherURL.Text(), key);
  });
}

MastheadRecord MastheadRegistry::Get(UText<UTF8> key) {
  const std::lock_guard<std::mutex> hold(lock_);
  for (const MastheadRecord& held : records_) {
    if (SameKey(held.headers.gatherURL.Text(), key)) {
      return held;
    }
  }
  throw MastheadDoesNotExistException();
}

void MastheadRegistry::Remove(UText<UTF8> key) {
  const std::lock_guard<std::mutex> hold(lock_);
  std::erase_if(records_, [key](const MastheadRecord& held) {
    return SameKey(held.headers.gatherURL.Text(), key);
  });
}

std::shared_ptr<const SignatureVerificationState> MastheadRegistry::FindSiteMasthead(
    UText<UTF8> siteURL) {
  // No lock is taken here: the lookup works through this registry, whose own methods take it.
  auto record = std::make_shared<const MastheadRecord>(FindMastheadForSiteURL(*this, siteURL));
  // The answer points at the signatures but shares ownership of the whole record, so the copy
  // lives as long as any holder of the pointer.
  return std::shared_ptr<const SignatureVerificationState>(record, &record->Signatures());
}
