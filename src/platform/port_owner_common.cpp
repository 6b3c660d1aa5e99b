#include "platform/port_owner.h"

namespace orvane {

std::string ports_not_owned(ProcessId pid, const std::vector<int>& ports) {
  for (int port : ports) {
    const auto owner = loopback_listener(pid, port);
    if (!owner) return "无法确认本地端口 " + std::to_string(port) + " 的监听进程：" + owner.error();
    if (*owner == PortListener::other)
      return "本地端口 " + std::to_string(port) + " 正被其他程序占用，不是代理核心在监听";
    // `unknown`: the readiness check falls back to "the port answers".
    if (*owner == PortListener::none) return "本地端口 " + std::to_string(port) + " 没有由代理核心监听";
  }
  return {};
}

}  // namespace orvane
