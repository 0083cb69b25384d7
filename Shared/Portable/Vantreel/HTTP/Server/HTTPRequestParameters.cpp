/*
 * Moves a connection into the request record and back out, so ownership passes without copying.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"

#include <utility>

HTTPRequestParameters::HTTPRequestParameters(AcceptedSocket connection) noexcept
    : connection_(std::move(connection)) {}

AcceptedSocket HTTPRequestParameters::TakeConnection() noexcept { return std::move(connection_); }
