// Small network probes, and the calls a server makes on the connections it accepted.
//   POSIX: poll(), send() with MSG_NOSIGNAL (a closed peer never raises SIGPIPE), shutdown().
//   Windows: Winsock 2: WSAPoll(), send(), shutdown(SD_BOTH), closesocket().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vextrel {

// True when a TCP connection to `host` (a name or a numeric address; every address it
// resolves to is tried in turn) on `port` completes within `timeout` per address. The probe
// connection is closed at once, without sending anything. False for a port outside 1-65535,
// a name that does not resolve, a refused or timed-out connection; never throws. Any thread.
bool tcp_port_open(const std::string& host, int port, std::chrono::milliseconds timeout);

// A connected socket, as the system's handle (POSIX: a descriptor; Windows: a SOCKET). The
// calls below may be made from any thread, on one socket by one thread at a time.
using SocketHandle = std::intptr_t;

enum class SocketReady { to_read, to_write };

// Waits up to `timeout_ms` milliseconds (0: not at all) until `socket` can be read (data,
// or the peer's end) or written. Gives > 0 when it can, 0 at the time-out, < 0 on an error;
// a wait to write also gives < 0 when the connection has failed or was hung up. A wait that
// a signal interrupts goes on.
int wait_socket(SocketHandle socket, SocketReady what, int timeout_ms);

// Receives up to `size` bytes into `data`: how many came, 0 when the peer has ended the
// connection, -1 on an error. Waits when nothing has come yet; an interrupted call goes on.
long long receive_some(SocketHandle socket, char* data, std::size_t size);

// Sends up to `size` bytes: how many went, -1 on an error. A peer that has gone gives an
// error, never a signal. With `dont_wait`, what does not fit into the system's buffer at
// once is not sent (POSIX: MSG_DONTWAIT; Windows: the socket is made non-blocking first,
// which it stays).
long long send_some(SocketHandle socket, const char* data, std::size_t size,
                    bool dont_wait = false);

// Ends both directions of the connection and closes the socket.
void close_connection(SocketHandle socket);

// The numeric address ("127.0.0.1", "::1") and port of the connection's far end or of its
// own end. False, with `ip` and `port` left alone, when the system cannot say.
bool socket_peer_address(SocketHandle socket, std::string& ip, int& port);
bool socket_local_address(SocketHandle socket, std::string& ip, int& port);

// Sets how many connections a listening socket keeps waiting to be accepted (listen() again
// on a listening socket changes only that).
void set_listen_queue(SocketHandle socket, int length);

}  // namespace vextrel
