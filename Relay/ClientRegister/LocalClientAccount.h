#pragma once
#include <cstdint>

class PeerAccountLookup;

// The relay's own client (the agent on the same machine) is known by the account that owns its end
// of a loopback connection, never by its address alone: any local program can connect from
// 127.0.0.1. Threads: any thread.

// True for root, the relay's own account (its effective user ID), and each account named in the
// client setting "_VYDRelay_Comm_LocalClientAccounts" (kind 2: account names separated by ";",
// blanks around each ignored, default empty), read at every call; a name that no account has
// counts for nothing.
bool IsLocalClientAccount(std::uint32_t uid);

// The peer of the connection `socket` is the relay's own client: a loopback peer (LoopbackPeer)
// whose owner IsLocalClientAccount and whose socket is not open in the relay's own process
// (IsSocketOfThisProcess): a request the relay made itself (a tunnel it dialled to its own port, a
// download of its own URL) comes from root's or its own account, yet is never its client. False
// for any other peer, one without an owner included. A failing lookup is logged on "debug"
// ("Unable to identify the local peer: " and the text) and answers false. `accounts`, when given,
// names the owner instead of LoopbackPeer and the look at this process's sockets.
bool IsLocalClientConnection(int socket, PeerAccountLookup* accounts = nullptr);
