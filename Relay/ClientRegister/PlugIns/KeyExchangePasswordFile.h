#pragma once
#include <cstddef>
#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"

// The one-time passwords of manual key exchanges: "KeyExchangePasswords" in the server storage
// folder, one password a line, which an administrator writes in plain text. The relay keeps each
// line only as its salted hash (SaltedPasswordHash.h): plain lines are replaced by their stored
// form whenever the file is looked at, and a line that admits a key exchange is removed. Lines end
// with LF (CRs before it are not part of the line); the file is rewritten with LF after every line.
// Empty lines are kept and never match. The file is replaced as a whole (a 0600 temporary file
// beside it, flushed, then moved over it), so a failure leaves it as it was.
// Failures: the file layer's (FileNotFoundError, FilePermissionError, ...), EFBIG for a file over
// kMostBytes, and those of TemporaryFileLocation. OpenSSL must have started.
// Threads: any thread; rewrites are serialised by the object's lock, so a password admits one key
// exchange however many clients present it at once.
class KeyExchangePasswordFile {
 public:
  static constexpr std::size_t kMostBytes = 1 << 20;

  explicit KeyExchangePasswordFile(FileLocation location) : location_(std::move(location)) {}
  KeyExchangePasswordFile(const KeyExchangePasswordFile&) = delete;
  KeyExchangePasswordFile& operator=(const KeyExchangePasswordFile&) = delete;

  const FileLocation& Location() const noexcept { return location_; }
  // The file's attributes can be read.
  bool Exists() const;
  // Replaces plain lines by their stored form; writes only when there was one. A missing file is
  // left missing.
  void ProtectPlainLines();
  // Whether a line holds the password (compared in constant time); every such line is removed and
  // the plain lines protected in the same rewrite. A missing file admits nothing.
  bool ConsumePassword(UText<UTF8> password);

 private:
  // Rewrites the file as UpdatePasswordFileText says, when it changes; whether a line matched.
  bool Update(std::optional<UText<UTF8>> password);

  const FileLocation location_;
  Mutex lock_;
};

// What a password file's text becomes.
struct PasswordFileUpdate {
  std::string text;
  // A line held the password.
  bool matched = false;
  // The text differs from the one read.
  bool changed = false;
};

// The text of a password file with every plain line in its stored form and, with a password, every
// line that holds it removed (see KeyExchangePasswordFile). A text that needs no change comes back
// byte for byte with `changed` false.
PasswordFileUpdate UpdatePasswordFileText(UText<UTF8> text, std::optional<UText<UTF8>> password);
