// Windows: the TCP listener tables with their owning process ids.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <vector>

#include "platform/port_owner.h"

namespace orvane {
namespace {

// The table of `family` (AF_INET or AF_INET6), every listener with its owning process.
Result<std::vector<unsigned char>> listener_table(ULONG family) {
  std::vector<unsigned char> buffer(16 * 1024);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return fail("GetExtendedTcpTable 失败，错误码 " + std::to_string(rc));
    buffer.resize(static_cast<std::size_t>(size) + 4096);  // rows may be added before the next call
  }
  return fail("GetExtendedTcpTable 失败：表格持续变化");
}

}  // namespace

Result<PortListener> loopback_listener(ProcessId pid, int port) {
  bool any = false;
  bool foreign = false;
  bool ours = false;
  auto count = [&](DWORD owner) {
    any = true;
    if (owner == 0) return;  // no owner reported (see PortListener::unknown)
    if (static_cast<ProcessId>(owner) == pid)
      ours = true;
    else
      foreign = true;
  };

  auto v4 = listener_table(AF_INET);
  if (!v4) return fail(v4.error());
  const auto* table4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
  for (DWORD i = 0; i < table4->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table4->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
    if (row.dwLocalAddr == htonl(INADDR_LOOPBACK) || row.dwLocalAddr == htonl(INADDR_ANY)) count(row.dwOwningPid);
  }

  auto v6 = listener_table(AF_INET6);
  if (v6) {  // a system without IPv6 has no such table
    static const unsigned char any6[16] = {};
    static const unsigned char mapped_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    const auto* table6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
    for (DWORD i = 0; i < table6->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table6->table[i];
      if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
      if (std::memcmp(row.ucLocalAddr, any6, 16) == 0 || std::memcmp(row.ucLocalAddr, mapped_loopback, 16) == 0)
        count(row.dwOwningPid);
    }
  }
  if (!any) return PortListener::none;
  if (foreign) return PortListener::other;
  return ours ? PortListener::owned : PortListener::unknown;
}

}  // namespace orvane
