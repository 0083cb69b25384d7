#pragma once
#include <string>

// A signed masthead whose signed content carries the given header lines; the outer message carries
// `outerHeaders`. Its part and the part's body carry headers of their own, which must not count.
inline std::string Masthead(const std::string& contentHeaders,
                            const std::string& outerHeaders = "") {
  return "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\";"
         " micalg=sha256; boundary=\"outer\"\r\n" +
         outerHeaders +
         "\r\n"
         "--outer\r\n"
         "Content-Type: multipart/related; type=\"application/x-Plomet-Site-Masthead\";"
         " boundary=\"inner\"\r\n" +
         contentHeaders +
         "\r\n"
         "--inner\r\n"
         "Content-Type: text/plain\r\n"
         "x-vyd-require-fips-cryptography: 1\r\n"
         "x-plomet-site-gather-url: http://part.test/sites/actionsite\r\n\r\n"
         "x-vyd-require-fips-cryptography: 1\r\n"
         "x-plomet-site-gather-url: http://body.test/sites/actionsite\r\n"
         "--inner--\r\n"
         "\r\n--outer\r\n"
         "Content-Type: application/pkcs7-signature\r\n\r\n"
         "MIIBsignature\r\n"
         "--outer--\r\n";
}
