/*
 * Binds a sender to the connection's own copy of the options, so that options replaced in place
 * reach the sender while its connection stays open.
 */
#include "Shared/Portable/Vantreel/HTTP/ParentConnection.h"

ParentConnection::ParentConnection(UText<UTF8> url, const HTTPRequestOptions& options,
                                   std::optional<ClientCredentials> credentials)
    : url_(url), credentials_(std::move(credentials)), options_(options), sender_(options_) {}

void ParentConnection::Renew(const HTTPRequestOptions& options,
                             std::optional<ClientCredentials> credentials) {
  options_ = options;
  credentials_ = std::move(credentials);
}
