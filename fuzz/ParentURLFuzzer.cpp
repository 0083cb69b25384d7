// The parent URL that the relay's own agent reports and the relay then writes into each of its
// parent settings with that setting's path: the text is refused (UnusableParentURL, or
// InvalidPortNumber for a malformed port), or the URL built from it keeps its scheme, query and
// fragment and carries exactly the setting's path; for a well-formed host it also keeps its user
// information, host and port and is settled: built again, it stays the same. The input is a byte
// choosing the path, then the parent text.
#include <string_view>

#include "Relay/ClientRegister/PlugIns/Errors.h"
#include "Relay/ClientRegister/PlugIns/ParentSwitch.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "fuzz/FuzzSupport.h"

namespace {

const char* const kPaths[] = {"/cgi-bin/qzenterprise/clientregister.exe",
                              "/cgi-bin/qzenterprise/PostResults.exe",
                              "/cgi-bin/qzenterprise/VYDGatherMirror.exe"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const UText<UTF8> path(kPaths[input.TakeByte() % std::size(kPaths)]);
  const std::string_view rest = input.Rest();
  const UText<UTF8> parent(rest.data(), rest.data() + rest.size());
  CopiedUString<UTF8> built;
  if (!FuzzExpecting<UnusableParentURL, InvalidPortNumber>(
          [&] { built = BuildParentURL(parent, path); })) {
    return 0;
  }
  const URLInfo before(parent);
  const URLInfo after(built.Text());
  FUZZ_CHECK(after.HasScheme() && after.Scheme() == before.Scheme());
  FUZZ_CHECK(after.HasAuthority() && after.HasPath() && after.Path() == path);
  const bool query = before.HasQuery() && !before.Query().IsEmpty();
  FUZZ_CHECK(after.HasQuery() == query);
  FUZZ_CHECK(!query || after.Query() == before.Query());
  FUZZ_CHECK(after.HasFragment() == before.HasFragment());
  FUZZ_CHECK(!before.HasFragment() || after.Fragment() == before.Fragment());
  // A well-formed host (a name, an address or one bracketed literal) keeps itself, its user
  // information and its port, and the built URL is settled: building from it again gives it back.
  // A malformed host (stray brackets or colons, or brackets and "@" in the user information) may
  // read differently once built.
  const std::string_view host = before.Host().View();
  const bool literal = host.size() >= 2 && host.front() == '[' && host.back() == ']' &&
                       host.find_first_of("[]", 1) == host.size() - 1;
  const bool plainUserInfo =
      !before.HasUserInfo() || before.UserInfo().View().find_first_of("[]@") == std::string_view::npos;
  if (plainUserInfo && (literal || host.find_first_of("[]:") == std::string_view::npos)) {
    FUZZ_CHECK(after.Host() == before.Host());
    FUZZ_CHECK(after.HasUserInfo() == before.HasUserInfo());
    FUZZ_CHECK(!before.HasUserInfo() || after.UserInfo() == before.UserInfo());
    FUZZ_CHECK(after.HasPort() == before.HasPort());
    FUZZ_CHECK(!before.HasPort() || after.Port() == before.Port());
    FUZZ_CHECK(BuildParentURL(built.Text(), path).Text() == built.Text());
  }
  return 0;
}
