#pragma once
// Loopback ports for peers that tests start.

namespace test_support {

// A port that was free a moment ago: TCP on 127.0.0.1, UDP on all addresses.
int free_tcp_port();
int free_udp_port();

// True while nothing holds the UDP port on any address (a bind to 0.0.0.0:port succeeds).
bool udp_port_free(int port);

// True once something listens on 127.0.0.1:port (or 0.0.0.0:port).
bool tcp_port_listening(int port);

}  // namespace test_support
