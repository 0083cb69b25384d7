#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"

// What VerifyPeerComputerID is given: the ComputerID the peer must be, and whether a chain that
// nothing verifies is accepted all the same. It must live while the connection is set up.
struct PeerComputerIDCheck {
  std::uint64_t computerID = 0;
  bool allowUnverifiedChain = false;
};

// A certificate verification function (CertificateVerifyFunction, ClientTLSContext.h) for a
// connection to one computer of the deployment, whose argument is a PeerComputerIDCheck: the chain
// is verified as libssl would (X509_verify_cert over the context's store); a leaf that carries a
// "ComputerID:" name attribute must then carry the check's ComputerID in decimal, else the chain
// is refused with X509_V_ERR_APPLICATION_VERIFICATION. A leaf without one is judged by its chain.
// With allowUnverifiedChain, a chain that does not verify is accepted, its error cleared, without
// looking at the leaf. May raise std::bad_alloc, which the TLS layer's boundary takes as a refusal.
// Threads: the thread of the handshake.
bool VerifyPeerComputerID(X509_STORE_CTX* storeContext, void* argument);
