/*
 * Turns the exception being handled into advice for the administrator. StartFailureAdvice rethrows
 * it, picks the sentence by its type, and lets the helpers fill in paths, the account's name and
 * the reason a signature was refused. The helpers that look up a folder or the masthead fall back
 * on a bare name, so that a second failure there does not replace the advice. A failure that no
 * handler has words for gives an empty result.
 */
#include "Relay/StartFailureAdvice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "Relay/Errors.h"
#include "Relay/GatherService/Masthead/ActionSiteMastheadPath.h"
#include "Relay/GatherService/Masthead/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/CaughtException.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateChains.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/TrustAnchors.h"
#include "Shared/Portable/Vantreel/Platform/HiveStore.h"
#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"
#include "Shared/Portable/Vantreel/Service/SystemdUnit.h"
#include "Shared/Portable/Vantreel/Settings/Errors.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "Shared/Portable/Vantreel/Text/WindowsErrorText.h"

namespace {

// Starts with the colon, so the text before it must end without punctuation.
constexpr char kPutTheMastheadThere[] = ": put the deployment's masthead there.";
constexpr char kAuthenticatingSetting[] = "_VYDRelay_Comm_Authenticating";

std::string HiveFile() {
  return HiveStoreOf(RegistryRoot::kLocalMachine).Location().Text().StdString();
}

// Where the machine setting "StoragePath" of the application goes, and what its folder holds.
std::string StoragePathAdvice(const std::string& application, const std::string& words,
                              const std::string& holds) {
  return "The storage folder of " + application + " is not set (" + words +
         "): add the value \"StoragePath\", a folder absolute or inside the state root, to the "
         "section [HKEY_LOCAL_MACHINE\\Software\\Tarvok\\" +
         application + "\\GlobalOptions] of " + HiveFile() + "; it holds " + holds + ".";
}

// The client's key storage folder, or its name when the folder cannot be known.
std::string KeyStorageFolder() {
  // This runs while the start's failure is being handled. An exception caught here ends with this
  // handler, and the start's failure is the current one again.
  try {
    return GetKeyStorageFolder().Text().StdString();
  } catch (const std::exception&) {
    return "KeyStorage";
  }
}

// The masthead's path, or its name when the path cannot be known.
std::string MastheadPath() {
  try {
    return ActionSiteMastheadPath().Text().StdString();
  } catch (const std::exception&) {
    return "ActionSite.apmm";
  }
}

// Why a chain was refused, in libcrypto's words, and whether the chain ended at no trusted root;
// none when the refusal kept no verification failure.
std::optional<std::string> ChainFailure(const NoAuthorizedSignature& refusal, bool& untrusted) {
  if (refusal.Cause() == nullptr) {
    return std::nullopt;
  }
  try {
    // Only a rethrow brings back the cause's own type, and with it the verification code.
    refusal.Cause()->Rethrow();
  } catch (const X509VerifyGenericError& failure) {
    // The chain does not end at a root of the deployment's: an issuer missing, a self-signed
    // certificate no anchor names.
    switch (failure.Code()) {
      case 2:
      case 18:
      case 19:
      case 20:
      case 21:
        // The flag is only ever raised here, so the caller must start it as false.
        untrusted = true;
        break;
      default:
        break;
    }
    return X509VerifyErrorText(failure.Code()).Text().StdString();
  } catch (...) {
    return DescribeCurrentException().Text().StdString();
  }
  return std::nullopt;
}

// A file the relay's account may not read, or reach.
bool IsPermissionCode(std::uint32_t code) { return code == EACCES || code == EPERM; }

// What to do about a file the relay may not read: no missing file, a permission. A file that is
// the account's own already needs its mode changed, not its owner.
std::string ReadableAdvice(const std::string& path) {
  const std::string account = OwnAccountName();
  struct stat status {};
  // stat needs no right to read the file itself, only to pass the folders above it. When it fails,
  // as behind a closed folder, the advice below applies, which names those folders too.
  if (::stat(path.c_str(), &status) == 0 && status.st_uid == ::geteuid() &&
      (status.st_mode & S_IRUSR) == 0) {
    char mode[8] = {};
    // The mask keeps the permission bits and drops the file type: a file its owner may only write
    // shows as 0200. Four digits and the end mark fit the eight bytes.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return "it belongs to " + account + ", the account the relay runs as, but its mode " + mode +
           " keeps its owner from reading it: let the owner read it (chmod u+r " + path + ").";
  }
  return "the relay runs as " + account +
         ", who may not read it: give that account the file and the folders above it (chown " +
         account + " " + path + "), or run the relay as the file's owner.";
}

}  // namespace

// Needs no exception in flight, unlike StartFailureAdvice, so it can be called outside a catch
// block.
std::string ClientStoragePathAdvice() {
  return StoragePathAdvice("DididaririRaderi", "Client StoragePath Registry entry missing.",
                           "the local client's ActionSite.apmm and KeyStorage");
}

std::optional<std::string> StartFailureAdvice() {
  try {
    // With no exception being handled this ends the process through std::terminate, which the
    // handlers below cannot catch. They are tried from the top, so a base type must not stand
    // before a type derived from it.
    throw;
  } catch (const NotASignedMessage&) {
    return "The masthead " + MastheadPath() + " is not a signed message" + kPutTheMastheadThere;
  } catch (const NoAuthorizedSignature& refusal) {
    bool untrusted = false;
    const std::optional<std::string> why = ChainFailure(refusal, untrusted);
    if (untrusted) {
      // The flag is raised only where ChainFailure also returns words, so why holds a value here.
      return "The masthead " + MastheadPath() + " is not signed by a trusted root (" + *why + ")" +
             kPutTheMastheadThere + " The roots it is checked against are those of " +
             kTrustAnchorsFileSetting + ".";
    }
    // ChainFailure's own handlers have ended by now, so the current exception is the refusal
    // itself, whose description serves when there is no cause.
    return "The masthead " + MastheadPath() + " is not accepted (" +
           why.value_or(DescribeCurrentException().Text().StdString()) + ")" + kPutTheMastheadThere;
  } catch (const AuthenticatingWithoutCredentials&) {
    // The setting must go to 0 first: while it is on, a relay without credentials stops before it
    // opens a port, and the client could not reach it for the exchange.
    return "Authenticating mode (" + std::string(kAuthenticatingSetting) +
           ") needs the local client's certificate, CA certificate and private key in " +
           KeyStorageFolder() +
           ": set the setting to 0, start the relay and let the local client complete a key "
           "exchange through it, then set the setting back to 1.";
  } catch (const NotAMasthead&) {
    return "The file " + MastheadPath() + " is no masthead" + kPutTheMastheadThere;
  } catch (const TrustAnchorsUnreadable& failure) {
    const std::string what =
        failure.Path().empty() ? "are not set" : failure.Path() + " " + failure.Cause();
    if (IsPermissionCode(failure.Code())) {
      return "The deployment's trust anchors " + what + ": " + ReadableAdvice(failure.Path());
    }
    return "The deployment's trust anchors " + what + ": set " + kTrustAnchorsFileSetting +
           " to a PEM file of its current and legacy roots and their registrars, in that order.";
  } catch (const FileIOError& failure) {
    const std::string path = MastheadPath();
    // A failure on any other file leaves this handler without advice and reaches the end of the
    // function.
    if (failure.Location().StdString() == path) {
      const FileLocation folder = FileLocation(UText<UTF8>(path)).Parent();
      const std::string words = WindowsErrorText(failure.Code()).Text().StdString();
      // Judged before the folder is looked at, so that a refused permission leads to chmod or
      // chown and not to making a folder.
      if (IsPermissionCode(failure.Code())) {
        return "The masthead " + path + " cannot be read (" + words + "): " + ReadableAdvice(path);
      }
      if (!folder.IsEmpty() && !folder.Exists()) {
        return "The masthead " + path + " cannot be read (" + words + "), nor its folder " +
               folder.Text().StdString() +
               ": make the folder and put the deployment's masthead "
               "there.";
      }
      return "The masthead " + path + " cannot be read (" + words + ")" + kPutTheMastheadThere;
    }
  } catch (const MissingRegistrySetting& missing) {
    // The message starts with the application's name and a slash, which tells whose folder is not
    // set; a setting of any other application gets no advice.
    if (missing.Message().StdString().starts_with("Dazovevari Ruruvo/")) {
      return StoragePathAdvice("Dazovevari Ruruvo", missing.Message().StdString(),
                               "the relay's databases and web root");
    }
    if (missing.Message().StdString().starts_with("DididaririRaderi/")) {
      return ClientStoragePathAdvice();
    }
  } catch (...) {
    // No advice for the rest.
  }
  return std::nullopt;
}
