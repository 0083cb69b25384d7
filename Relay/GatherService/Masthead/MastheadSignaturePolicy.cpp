#include "Relay/GatherService/Masthead/MastheadSignaturePolicy.h"

#include <stdexcept>
SignatureAcceptancePolicy& MastheadSignaturePolicy::Prepare(const MastheadHeaders&, std::uint32_t) { throw std::logic_error("TODO"); }
void MastheadSignaturePolicy::AuthorizeChain(const SignerChain&) { throw std::logic_error("TODO"); }
bool ConsumerMastheadSignaturePolicy::Authorize(const stack_st_X509*) { throw std::logic_error("TODO"); }
bool EnterpriseMastheadSignaturePolicy::Authorize(const stack_st_X509*) { throw std::logic_error("TODO"); }
bool ActionMastheadSignaturePolicy::Authorize(const stack_st_X509*) { throw std::logic_error("TODO"); }
