#pragma once
// Non-blocking IPv4 sockets and socket error codes. Failures are logged at
// level 75 and answered with -1.

#include <cstdint>

// Resolves host and port (IPv4 only), creates a non-blocking socket (TCP
// when tcp, else UDP) and, for TCP, starts connecting; a connection still
// in progress counts as success. A UDP socket stays unconnected. When
// addressOut is given it must point at a struct sockaddr_in; the resolved
// address is copied there. Returns the descriptor or -1.
int OpenSocket(const char* host, uint16_t port, bool tcp, void* addressOut);

// A socket bound to the IPv4 any-address and bindPort. A UDP socket is
// otherwise as from OpenSocket; a TCP socket is not connected but listens
// (backlog 5). Returns the descriptor or -1.
int OpenBoundSocket(const char* host, uint16_t port, uint16_t bindPort, bool tcp, void* addressOut);

// The socket's pending error (SO_ERROR), or -1 when it cannot be read.
int GetSocketError(int fd);

// errno of the last failed socket call.
int GetLastSocketError();

namespace qvServerShared
{
using ::GetLastSocketError;
using ::GetSocketError;
using ::OpenBoundSocket;
using ::OpenSocket;
} // namespace qvServerShared
