#pragma once
#include <memory>

#include "Shared/Portable/Vantreel/Text/UText.h"

class RevocationStore;
class SignatureVerificationState;

// How the masthead that governs a gathered site is found, and the revocation store its signed
// list is judged against, for the reading of the site's signed list. The relay's MastheadRegistry
// implements it (the registry, then the masthead files, over the run's revocation store).
// Ownership: borrowed; the implementation outlives every gather and archive unpack given it.
// Threads: any thread at once (each site gather on its own thread).
class SiteMastheadLookup {
 public:
  virtual ~SiteMastheadLookup() = default;
  // The signature verification state of the masthead that governs the site URL; raises when none
  // does. The state answered stays unchanged while a list read with it is judged.
  virtual std::shared_ptr<const SignatureVerificationState> FindSiteMasthead(
      UText<UTF8> siteURL) = 0;
  // The store that the site's list signers are checked against and that the CRLs the list's
  // signatures carry (and the action site's revoked-computers list) join (borrowed; it outlives
  // the lookup).
  virtual RevocationStore& Revocations() = 0;
};
