#pragma once

// Failures of the HTTP server's sockets: the socket family of Platform/Errors.h (SocketAddrInUse
// for a taken port, SocketClosedError for a peer that closed, SocketError with its errno) and the
// TLS classes of OpenSSL/Errors.h (SSL_accept_Failed, SSL_read_Failed, SSL_write_Failed). The
// settings record never fails on settings; the UDP socket answers with results instead.
