#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/HTTP/URLEncodedData.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLQuery.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

constexpr UText<UTF8> kMask = "XXXXX";

// Whether the lower-case word occurs in the text, ignoring the text's ASCII case.
bool ContainsIgnoringCase(UText<UTF8> text, UText<UTF8> word) noexcept {
  if (text.Length() < word.Length()) {
    return false;
  }
  for (const char* start = text.begin(); start + word.Length() <= text.end(); ++start) {
    if (StartsWith(UText<UTF8>(start, text.end()), word, true)) {
      return true;
    }
  }
  return false;
}

// The URL split around the user information of its authority: what comes before it, the user
// information itself and what follows its "@". No user information: the whole URL as `after`.
struct UserInfoSplit {
  UText<UTF8> before;
  UText<UTF8> userInfo;
  UText<UTF8> after;
  bool present = false;
};

UserInfoSplit SplitUserInfo(UText<UTF8> url) {
  const URLInfo info(url);
  if (!info.HasUserInfo()) {
    return {UText<UTF8>(), UText<UTF8>(), url, false};
  }
  const UText<UTF8> userInfo = info.UserInfo();
  return {UText<UTF8>(url.begin(), userInfo.begin()), userInfo,
          UText<UTF8>(userInfo.end() + 1, url.end()), true};
}

}  // namespace

bool IsSecretParameterName(UText<UTF8> name) noexcept {
  for (const UText<UTF8> word : {UText<UTF8>("pass"), UText<UTF8>("pwd"), UText<UTF8>("secret"),
                                 UText<UTF8>("token")}) {
    if (ContainsIgnoringCase(name, word)) {
      return true;
    }
  }
  return EqualIgnoringAsciiCase(name, "savedreportcode");
}

CopiedUString<UTF8> MaskedRequestURL(UText<UTF8> url) {
  const URLInfo info(url);
  CopiedUString<UTF8> result;
  // Where the part of the URL still to be copied as it is begins.
  const char* rest = url.begin();
  if (info.HasUserInfo()) {
    const UText<UTF8> userInfo = info.UserInfo();
    const char* colon = std::find(userInfo.begin(), userInfo.end(), ':');
    if (colon != userInfo.end()) {
      result.AppendText(UText<UTF8>(rest, colon + 1));
      result.AppendText(kMask);
      rest = userInfo.end();
    }
  }
  if (!info.HasQuery()) {
    result.AppendText(UText<UTF8>(rest, url.end()));
    return result;
  }
  const UText<UTF8> query = info.Query();
  URLEncodedData masked;
  for (const URLQueryPair& pair : ParseURLQuery(query)) {
    AppendURLParameter(masked, pair.first,
                       IsSecretParameterName(pair.first) ? kMask : pair.second.Text());
  }
  result.AppendText(UText<UTF8>(rest, query.begin()));
  result.AppendText(masked.Text());
  result.AppendText(UText<UTF8>(query.end(), url.end()));
  return result;
}

CopiedUString<UTF8> MaskURLPassword(UText<UTF8> url) {
  const UserInfoSplit split = SplitUserInfo(url);
  const char* colon = nullptr;
  for (const char* c = split.userInfo.begin(); split.present && c != split.userInfo.end(); ++c) {
    if (*c == ':') {
      colon = c;
      break;
    }
  }
  if (colon == nullptr) {
    return CopiedUString<UTF8>(url);
  }
  CopiedUString<UTF8> result(UText<UTF8>(url.begin(), colon + 1));
  result.AppendText(kMask);
  result.AppendText(UText<UTF8>(split.userInfo.end(), url.end()));
  return result;
}

CopiedUString<UTF8> MaskedResourceURL(UText<UTF8> url) {
  const char* end =
      std::find_if(url.begin(), url.end(), [](char c) { return c == '?' || c == '#'; });
  return MaskURLPassword(UText<UTF8>(url.begin(), end));
}

CopiedUString<UTF8> URLWithoutUserInfo(UText<UTF8> url) {
  const UserInfoSplit split = SplitUserInfo(url);
  if (!split.present) {
    return CopiedUString<UTF8>(url);
  }
  CopiedUString<UTF8> result(split.before);
  result.AppendText(split.after);
  return result;
}
