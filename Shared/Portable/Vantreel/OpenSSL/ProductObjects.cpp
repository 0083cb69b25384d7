/*
 * Gives the product's OIDs a NID in libcrypto and attaches decoders to those that are extensions.
 * An object function hands its static description to RegisterOpenSSLObject, which adds it once and
 * remembers the NID in a map keyed by the description's address. An extension function first
 * obtains that NID and then passes it, with its own static method record, to RegisterExtension.
 * Both steps take the same lock, one after the other, and descriptions and records must stay at
 * one address for the life of the process.
 */
#include "Shared/Portable/Vantreel/OpenSSL/ProductObjects.h"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <initializer_list>
#include <map>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/ProductASN1.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"

namespace {

// The content bytes of 1.3.6.1.4.1.E followed by the sub-arc's bytes.
std::vector<unsigned char> ProductArc(std::initializer_list<unsigned char> subArc) {
  constexpr std::uint32_t e = kProductEnterpriseNumber;
  // Three base-128 digits hold 21 bits: 16384 is 2^14, the first value to need the third digit,
  // and 2097151 is 2^21 - 1, the last to fit.
  static_assert(e >= 16384 && e <= 2097151, "E must take three base-128 bytes");
  std::vector<unsigned char> content;
  content.reserve(8 + subArc.size());
  // The first byte packs 1.3 as 1 * 40 + 3 = 0x2B. E is written seven bits at a time, with the
  // high bit set on all but its last byte: 50207 = 3 * 16384 + 8 * 128 + 31 gives 0x83 0x88 0x1F.
  for (const unsigned char byte :
       {0x2B, 0x06, 0x01, 0x04, 0x01, static_cast<int>(0x80 | (e >> 14)),
        static_cast<int>(0x80 | ((e >> 7) & 0x7F)), static_cast<int>(e & 0x7F)}) {
    content.push_back(byte);
  }
  for (const unsigned char byte : subArc) {
    content.push_back(byte);
  }
  return content;
}

using RegistrationMap = std::map<const OpenSSLObjectDescription*, int>;

// Never destroyed: a thread that verifies while the process ends still finds it.
MutexGuarded<RegistrationMap>& Registrations() {
  static auto* registrations = new MutexGuarded<RegistrationMap>;
  return *registrations;
}

// Atomic because ObjectAdditionsForTest reads it without the registration lock.
std::atomic<std::size_t> additions{0};

// The extension method of one product extension: an ASN.1 item in place of the four functions.
// X509V3_EXT_add keeps the pointer, so the record lives for the process.
struct ExtensionMethod {
  // Its ext_nid stays 0 until RegisterExtension fills it in, as the NID is known only at run time.
  X509V3_EXT_METHOD method;
  // Read and written under the registration lock only.
  bool registered;
};

// Registers the object, then its method once (under the registration lock, which also orders the
// additions to libcrypto's extension list).
int RegisterExtension(int objectNID, ExtensionMethod& record) {
  // Callers compute objectNID as an argument, so RegisterOpenSSLObject has released this lock
  // before it is taken here. The map itself is not used.
  auto registrations = Registrations().Lock();
  if (!record.registered) {
    record.method.ext_nid = objectNID;
    if (X509V3_EXT_add(&record.method) != 1) {
      throw RegisterX509ExtensionType_Failed();
    }
    // Set only after the add succeeded, so a failed add is tried again, while a successful one is
    // not repeated and puts no second entry in libcrypto's list.
    record.registered = true;
    // libcrypto sorts its list of added methods at the first look-up; doing it here, under the
    // lock, keeps later look-ups from other threads read-only.
    X509V3_EXT_get_nid(objectNID);
  }
  return objectNID;
}

// The rest of the method is zero. With an item set, libcrypto encodes, decodes and frees the value
// through it and does not need the older function pointers.
ExtensionMethod MethodOfItem(const ASN1_ITEM* (*item)()) {
  ExtensionMethod record{};
  record.method.it = item;
  return record;
}

// One description shared by the owner and user objects: the map goes by address, so a copy in each
// function would register the role twice.
const OpenSSLObjectDescription& RoleDescription() {
  static const OpenSSLObjectDescription description{"vyd role", "VYD Role", ProductArc({0x06})};
  return description;
}

}  // namespace

int RegisterOpenSSLObject(const OpenSSLObjectDescription& description) {
  auto registrations = Registrations().Lock();
  // The address is the key, not the OID, so the description must be a static object; an equal one
  // elsewhere would count as new.
  const auto found = registrations->find(&description);
  if (found != registrations->end()) {
    return found->second;
  }
  ASN1_OBJECT* object = ASN1_OBJECT_create(
      OBJ_new_nid(1), const_cast<unsigned char*>(description.content.data()),
      static_cast<int>(description.content.size()), description.shortName, description.longName);
  const int nid = object != nullptr ? OBJ_add_object(object) : NID_undef;
  // OBJ_add_object stores its own duplicate, so this one is freed on success and failure alike;
  // freeing null does nothing.
  ASN1_OBJECT_free(object);
  if (nid == NID_undef) {
    throw AddObjectToOpenSSLTablesFailed();
  }
  ++additions;
  registrations->emplace(&description, nid);
  return nid;
}

int IndirectRevocationListObject() {
  static const OpenSSLObjectDescription description{
      "vyd indirect revocation list", "VYD Indirect Revocation List", ProductArc({0x04})};
  return RegisterOpenSSLObject(description);
}

int ActionAuthorizedObject() {
  static const OpenSSLObjectDescription description{"vyd action authorized",
                                                    "VYD Action Authorized", ProductArc({0x05})};
  return RegisterOpenSSLObject(description);
}

int CRLSupportingCertificatesObject() {
  static const OpenSSLObjectDescription description{
      "vyd crl supporting certificates", "VYD CRL Supporting Certificates", ProductArc({0x07})};
  return RegisterOpenSSLObject(description);
}

int IntendedSiteObject() {
  static const OpenSSLObjectDescription description{"vyd intended site", "VYD Intended Site",
                                                    ProductArc({0x09})};
  return RegisterOpenSSLObject(description);
}

int CustomSiteOwnerObject() {
  static const OpenSSLObjectDescription description{
      "vyd custom site owner", "VYD Custom Site Owner", ProductArc({0x06, 0x01})};
  // Only the registration matters here, so the NID is dropped. If the owner object is asked for
  // first, that call adds two objects, and a later call for the user object adds one.
  RegisterOpenSSLObject(RoleDescription());
  return RegisterOpenSSLObject(description);
}

int CustomSiteUserObject() {
  static const OpenSSLObjectDescription description{"vyd custom site user", "VYD Custom Site User",
                                                    ProductArc({0x06, 0x02})};
  RegisterOpenSSLObject(RoleDescription());
  return RegisterOpenSSLObject(description);
}

int MultipleSignaturesObject() {
  // This OID lies outside the product arc, so its bytes are written in full: 0x2A is 1 * 40 + 2,
  // 0x86 0x48 is 6 * 128 + 72 = 840, and the final 0x1C is 28.
  static const OpenSSLObjectDescription description{
      "id-smime-aa-multipleSignatures",
      "id-smime-aa-multipleSignatures",
      {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x1C}};
  return RegisterOpenSSLObject(description);
}

int IndirectRevocationListExtension() {
  static ExtensionMethod record = MethodOfItem(VYD_X509_CRL_INFO_it);
  return RegisterExtension(IndirectRevocationListObject(), record);
}

int CRLSupportingCertificatesExtension() {
  static ExtensionMethod record = MethodOfItem(VYD_CRL_SUPPORTING_CERTIFICATES_it);
  return RegisterExtension(CRLSupportingCertificatesObject(), record);
}

int CustomSiteOwnerExtension() {
  // The owner and user extensions share an item but not a record, because each record holds the
  // NID of one extension.
  static ExtensionMethod record = MethodOfItem(ASN1_OCTET_STRING_it);
  return RegisterExtension(CustomSiteOwnerObject(), record);
}

int CustomSiteUserExtension() {
  static ExtensionMethod record = MethodOfItem(ASN1_OCTET_STRING_it);
  return RegisterExtension(CustomSiteUserObject(), record);
}

std::size_t ObjectAdditionsForTest() { return additions.load(); }
