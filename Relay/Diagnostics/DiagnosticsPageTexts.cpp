/*
 * Renders the login form and the fixed page shown when diagnostics are off. The login page looks
 * up each visible text in the current override context, then puts the results and the login token
 * into one template; the disabled page skips the look-up.
 */
#include "Relay/Diagnostics/DiagnosticsPageTexts.h"

#include "Shared/Portable/Vantreel/Text/FormatOverrideContext.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"

namespace {

constexpr UText<UTF8> kLoginPage =
    "<html><head>\t<title>{title}</title></head><body>\t<form action=\"/rd\" method=\"POST\">\t\t"
    "{notice}{text}\t\t<br />\t\t<input type=\"password\" placeholder=\"{password}\" "
    "name=\"password\" />\t\t<br />\t\t<input type=\"submit\" value=\"{login}\" />\t\t"
    "<input type=\"hidden\" name=\"rnd\" value=\"{rnd}\" />\t</form></body></html>";

constexpr UText<UTF8> kDisabledPage =
    "<html>\t<head><title>RelayDiagnostics page is not enabled</title></head>\t<body>"
    "RelayDiagnostics is not enabled.<br>To enable RelayDiagnostics and optionally set a password "
    "to protect the page, see Tarvok Official Documentation.</body></html>";

// The text itself is the look-up key, so rewording a literal passed here also changes which
// override applies to it.
CopiedUString<UTF8> OverriddenText(UText<UTF8> text) {
  return FormatText(FormatArguments<0>(FormatOverrideContext::Current().Lookup(text)));
}

}  // namespace

CopiedUString<UTF8> RenderDiagnosticsLoginPage(UText<UTF8> loginToken, UText<UTF8> notice) {
  const CopiedUString<UTF8> title = OverriddenText("Relay Diagnostics Login page");
  // The paragraph brings its own tabs, so an empty notice leaves no stray markup in the form.
  const CopiedUString<UTF8> paragraph =
      notice.IsEmpty() ? CopiedUString<UTF8>()
                       : FormatText("<p>{notice}</p>\t\t", OverriddenText(notice).Text());
  const CopiedUString<UTF8> text =
      OverriddenText("Please, enter the password to access the Relay Diagnostics page:");
  const CopiedUString<UTF8> password = OverriddenText("Password");
  const CopiedUString<UTF8> login = OverriddenText("Login");
  // The arguments carry no names and follow the order of the template's placeholders: title,
  // notice, text, password, login, rnd. Moving a placeholder means moving its argument.
  return FormatText(kLoginPage, title.Text(), paragraph.Text(), text.Text(), password.Text(),
                    login.Text(), loginToken);
}

CopiedUString<UTF8> RenderDiagnosticsDisabledPage() {
  return FormatText(FormatArguments<0>(kDisabledPage));
}
