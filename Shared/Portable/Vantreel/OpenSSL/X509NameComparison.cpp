/*
 * Orders X509 names and store objects without libcrypto's canonical name encoding.
 * CompareX509Names walks two names from their last entries and leaves each pair to CompareEntries,
 * which picks a string comparison by ASN.1 type. The variants with equivalents first ask the
 * shared EquivalentNamePairs instance, so names that differ byte for byte can still compare as 0.
 * The functions here keep no state of their own and leave the names unchanged.
 */
#include "Shared/Portable/Vantreel/OpenSSL/X509NameComparison.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <exception>

#include "Shared/Portable/Vantreel/OpenSSL/EquivalentNamePairs.h"

namespace {

constexpr int kPrintableString = V_ASN1_PRINTABLESTRING;
constexpr int kIA5String = V_ASN1_IA5STRING;

// Changes ASCII letters only, whatever the locale. Returning an unsigned char makes the callers'
// subtractions compare bytes as 0 to 255, so UTF-8 bytes sort after ASCII.
unsigned char Lower(char byte) noexcept {
  const unsigned char value = static_cast<unsigned char>(byte);
  return value >= 'A' && value <= 'Z' ? static_cast<unsigned char>(value + ('a' - 'A')) : value;
}

// The range covers tab, line feed, vertical tab, form feed and carriage return (9 to 13).
bool IsWhiteSpace(char byte) noexcept { return byte == ' ' || (byte >= '\t' && byte <= '\r'); }

UText<UTF8> BytesOf(const ASN1_STRING* string) {
  const char* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(string));
  return UText<UTF8>(data, data + ASN1_STRING_length(string));
}

// Length decides before content, so "b" sorts before "aa".
int CompareBytes(UText<UTF8> x, UText<UTF8> y) {
  if (x.Length() != y.Length()) {
    return x.Length() < y.Length() ? -1 : 1;
  }
  for (std::size_t i = 0; i < x.Length(); ++i) {
    const unsigned char a = static_cast<unsigned char>(x.begin()[i]);
    const unsigned char b = static_cast<unsigned char>(y.begin()[i]);
    if (a != b) {
      return a < b ? -1 : 1;
    }
  }
  return 0;
}

int CompareEntries(const X509_NAME_ENTRY* a, const X509_NAME_ENTRY* b) {
  const ASN1_STRING* va = X509_NAME_ENTRY_get_data(a);
  const ASN1_STRING* vb = X509_NAME_ENTRY_get_data(b);
  const int type = ASN1_STRING_type(va);
  if (type != ASN1_STRING_type(vb)) {
    // Equal text in different types is never equal: a UTF8String (12) against a PrintableString
    // (19) gives -7.
    return type - ASN1_STRING_type(vb);
  }
  int result;
  if (type == kPrintableString) {
    result = CompareNameStringsSpaceNormalized(BytesOf(va), BytesOf(vb));
  } else if (type == kIA5String &&
             OBJ_obj2nid(X509_NAME_ENTRY_get_object(a)) == NID_pkcs9_emailAddress) {
    result = CompareNameStringsNoCase(BytesOf(va), BytesOf(vb));
  } else {
    result = CompareBytes(BytesOf(va), BytesOf(vb));
  }
  if (result != 0) {
    return result;
  }
  if (X509_NAME_ENTRY_set(a) != X509_NAME_ENTRY_set(b)) {
    return X509_NAME_ENTRY_set(a) - X509_NAME_ENTRY_set(b);
  }
  return OBJ_cmp(X509_NAME_ENTRY_get_object(a), X509_NAME_ENTRY_get_object(b));
}

}  // namespace

int CompareX509Names(const X509_NAME* a, const X509_NAME* b) {
  const int countA = a != nullptr ? X509_NAME_entry_count(a) : 0;
  const int countB = b != nullptr ? X509_NAME_entry_count(b) : 0;
  for (int k = 0; k < countA && k < countB; ++k) {
    // With 3 and 2 entries the index pairs are (2, 1) and (1, 0); if both are equal, the result is
    // 3 - 2 = 1.
    const int result = CompareEntries(X509_NAME_get_entry(a, countA - 1 - k),
                                      X509_NAME_get_entry(b, countB - 1 - k));
    if (result != 0) {
      return result;
    }
  }
  return countA - countB;
}

int CompareNameStringsNoCase(UText<UTF8> x, UText<UTF8> y) {
  if (x.Length() != y.Length()) {
    return x.Length() < y.Length() ? -1 : 1;
  }
  for (std::size_t i = 0; i < x.Length(); ++i) {
    const int difference = Lower(x.begin()[i]) - Lower(y.begin()[i]);
    if (difference != 0) {
      return difference;
    }
  }
  return 0;
}

// Traced on " Ab  C" and "ab c ": trimming leaves "Ab  C" and "ab c", the letters match without
// case, both inner runs are skipped whole, and the result is 0. A space against a letter is an
// ordinary difference: "a b" and "ab" give 32 - 98 = -66.
int CompareNameStringsSpaceNormalized(UText<UTF8> x, UText<UTF8> y) {
  const char* i = x.begin();
  const char* endX = x.end();
  const char* j = y.begin();
  const char* endY = y.end();
  while (i != endX && IsWhiteSpace(*i)) {
    ++i;
  }
  while (j != endY && IsWhiteSpace(*j)) {
    ++j;
  }
  // Trimming the end after the start, and stopping at it, turns a string of white space alone into
  // an empty one. It also means that a run skipped below is always followed by another character.
  while (endX != i && IsWhiteSpace(endX[-1])) {
    --endX;
  }
  while (endY != j && IsWhiteSpace(endY[-1])) {
    --endY;
  }
  while (i != endX && j != endY) {
    const int difference = Lower(*i) - Lower(*j);
    if (difference != 0) {
      return difference;
    }
    ++i;
    ++j;
    if (i != endX && j != endY && IsWhiteSpace(*i) && IsWhiteSpace(*j)) {
      while (i != endX && IsWhiteSpace(*i)) {
        ++i;
      }
      while (j != endY && IsWhiteSpace(*j)) {
        ++j;
      }
    }
  }
  return static_cast<int>(endX - i) - static_cast<int>(endY - j);
}

int CompareX509NamesWithEquivalents(const X509_NAME* a, const X509_NAME* b) {
  if (EquivalentNamePairs::Instance()->AreEquivalent(a, b)) {
    return 0;
  }
  return CompareX509Names(a, b);
}

int CompareX509ObjectsWithEquivalents(const X509_OBJECT* const* a,
                                      const X509_OBJECT* const* b) noexcept {
  const X509_LOOKUP_TYPE typeA = X509_OBJECT_get_type(*a);
  const X509_LOOKUP_TYPE typeB = X509_OBJECT_get_type(*b);
  if (typeA != typeB) {
    return typeA - typeB;
  }
  if (typeA == X509_LU_X509) {
    const X509_NAME* subjectA = X509_get_subject_name(X509_OBJECT_get0_X509(*a));
    const X509_NAME* subjectB = X509_get_subject_name(X509_OBJECT_get0_X509(*b));
    // An exception leaving this noexcept function would end the process, so a failure to build the
    // pairs falls back to the plain comparison.
    try {
      return CompareX509NamesWithEquivalents(subjectA, subjectB);
    } catch (const std::exception&) {
      return CompareX509Names(subjectA, subjectB);
    }
  }
  if (typeA == X509_LU_CRL) {
    return X509_CRL_cmp(X509_OBJECT_get0_X509_CRL(*a), X509_OBJECT_get0_X509_CRL(*b));
  }
  return 0;
}
