#pragma once
// Which process listens on a local TCP port. Between picking a free port and the core listening on
// it, another local program can take the port; the core's readiness check makes sure that the
// ports handed to the system proxy and to the controller client (with its secret) are the core's
// own sockets. Standard C++ only; any thread; no state.
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/process.h"

namespace orvane {

enum class PortListener {
  none,   // nothing listens on the port for connections to 127.0.0.1
  owned,  // something does, and every such listener belongs to the process asked about
  other,  // a listener belongs to another process
  // Listeners whose owner the system does not report (process id 0: wine's tables name no owner;
  // Windows itself always does), none of them another's. The port cannot be checked.
  unknown,
};

// Who listens on TCP `port` for connections to 127.0.0.1: the listeners on 127.0.0.1, on 0.0.0.0,
// on the IPv6 any address and on the IPv4-mapped 127.0.0.1 count. Linux: the LISTEN rows of
// /proc/net/tcp and /proc/net/tcp6, their socket inodes matched against the descriptors in
// /proc/<pid>/fd. Windows: the owning process of each row of the TCP listener tables. Fails when
// those cannot be read.
Result<PortListener> loopback_listener(ProcessId pid, int port);

// Empty when each of `ports` is listened on by `pid` alone (loopback_listener gives `owned`, or
// `unknown` where the system cannot tell); otherwise why not, in a sentence for the user naming the
// first port that is not.
std::string ports_not_owned(ProcessId pid, const std::vector<int>& ports);

}  // namespace orvane
