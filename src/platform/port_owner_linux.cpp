// Linux: the kernel's socket tables of this network namespace and the child's descriptors.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/port_owner.h"

namespace orvane {
namespace {

// Addresses as /proc/net/tcp{,6} print them (each 32-bit word in host order), for which a
// listener takes connections to 127.0.0.1.
bool reaches_loopback(const std::string& address) {
  static const std::set<std::string> v4 = {"00000000", "0100007F"};              // 0.0.0.0, 127.0.0.1
  static const std::set<std::string> v6 = {"00000000000000000000000000000000",   // ::
                                           "0000000000000000FFFF00000100007F"};  // ::ffff:127.0.0.1
  return v4.count(address) || v6.count(address);
}

// Adds the inodes of the LISTEN sockets on `port` that reach 127.0.0.1, from one table.
Status listeners(const char* table, int port, std::set<unsigned long long>& inodes) {
  std::ifstream in(table);
  if (!in) {
    // A kernel without IPv6 has no tcp6 table.
    if (std::strcmp(table, "/proc/net/tcp6") == 0 && errno == ENOENT) return {};
    return Status::failure(std::string("无法读取 ") + table + "：" + std::strerror(errno));
  }
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (state != "0A") continue;  // TCP_LISTEN
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    unsigned long local_port = 0;
    try {
      local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
    } catch (...) {
      continue;
    }
    if (local_port == static_cast<unsigned long>(port) && reaches_loopback(local.substr(0, colon)))
      inodes.insert(inode);
  }
  return {};
}

}  // namespace

Result<PortListener> loopback_listener(ProcessId pid, int port) {
  std::set<unsigned long long> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
    if (Status read = listeners(table, port, listening); !read) return fail(read.error());
  if (listening.empty()) return PortListener::none;

  // The child's sockets: each descriptor that is one reads "socket:[inode]".
  std::set<unsigned long long> owned;
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::filesystem::directory_iterator it(fds, ec);
  if (ec) return fail("无法读取 " + fds.string() + "：" + ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("无法读取 " + fds.string() + "：" + ec.message());
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (link_ec || target.rfind("socket:[", 0) != 0) continue;  // closed meanwhile, or no socket
    try {
      owned.insert(std::stoull(target.substr(8)));
    } catch (...) {
    }
  }
  for (unsigned long long inode : listening)
    if (!owned.count(inode)) return PortListener::other;
  return PortListener::owned;
}

}  // namespace orvane
