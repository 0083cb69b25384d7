/*
 * Keeps a file of one-time passwords, one per line, turning plain lines into salted hashes and
 * dropping a line once its password is presented. Both public operations run through Update, which
 * holds the lock from reading to replacing, so two callers cannot consume the same line.
 */
#include "Relay/ClientRegister/PlugIns/KeyExchangePasswordFile.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileErrorTables.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/FileWriter.h"
#include "Shared/Portable/Vantreel/Files/TemporaryFileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/SaltedPasswordHash.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"

// With the password "xyz", the text "abc\r\n\r\nxyz" becomes the hash of "abc", a newline and an
// empty line, with matched set. The loop does not stop at a match, so duplicates of the password
// go together.
PasswordFileUpdate UpdatePasswordFileText(UText<UTF8> text, std::optional<UText<UTF8>> password) {
  PasswordFileUpdate update;
  update.text.reserve(text.Length());
  const char* line = text.begin();
  while (line < text.end()) {
    const char* lineEnd = std::find(line, text.end(), '\n');
    const char* next = lineEnd == text.end() ? lineEnd : lineEnd + 1;
    const char* contentEnd = lineEnd;
    // Carriage returns are stripped so that a line from a CRLF file equals the bare password.
    while (contentEnd > line && contentEnd[-1] == '\r') {
      --contentEnd;
    }
    const UText<UTF8> content(line, contentEnd);
    if (content.IsEmpty()) {
      update.text += '\n';
    } else if (IsSaltedPasswordHash(content)) {
      if (password.has_value() && MatchesSaltedPasswordHash(content, *password)) {
        update.matched = true;
      } else {
        update.text.append(content.begin(), content.end());
        update.text += '\n';
      }
    } else if (password.has_value() && SecretsEqual(content, *password)) {
      update.matched = true;
    } else {
      const CopiedUString<UTF8> stored = MakeSaltedPasswordHash(content);
      update.text.append(stored.Text().begin(), stored.Text().end());
      update.text += '\n';
    }
    line = next;
  }
  // Changed line endings or an added final newline count as well, even when nothing matched.
  update.changed = UText<UTF8>(update.text) != text;
  return update;
}

bool KeyExchangePasswordFile::Exists() const {
  return FileAttributes::Read(location_) != FileAttributes::kMissing;
}

void KeyExchangePasswordFile::ProtectPlainLines() { Update(std::nullopt); }

bool KeyExchangePasswordFile::ConsumePassword(UText<UTF8> password) { return Update(password); }

bool KeyExchangePasswordFile::Update(std::optional<UText<UTF8>> password) {
  CriticalSectionLock hold(lock_);
  // A missing file matches nothing and is not created.
  if (!Exists()) {
    return false;
  }
  std::string text;
  {
    const WindowsPlatform::FileReadingPath file(location_);
    if (const std::uint32_t error = ReadToEnd(file.Descriptor(), text, kMostBytes)) {
      ThrowFileErrorForCode(location_, error);
    }
  }
  const PasswordFileUpdate update = UpdatePasswordFileText(UText<UTF8>(text), password);
  // The new text is flushed before it takes the old file's place, so the name never stands for
  // half-written content. A match is returned only after that: if a step throws, the caller gets
  // no true for a password still on file.
  if (update.changed) {
    TemporaryFileLocation replacement(location_);
    FileWriter writer(replacement.Path(), 0);
    writer.Write(UText<UTF8>(update.text));
    replacement.Path().Flush();
    replacement.CommitReplacing(location_);
  }
  return update.matched;
}
