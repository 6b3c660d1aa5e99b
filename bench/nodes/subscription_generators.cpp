#include "nodes/subscription_generators.h"

#include <algorithm>
#include <cstdio>

#include <QByteArray>

#include "nodes/node.h"

namespace orvane::bench {

namespace {

const char* const kRegions[] = {"香港", "日本", "新加坡", "美国", "台湾", "韩国", "英国", "德国"};

std::string name_of(int i) { return std::string(kRegions[i % 8]) + " " + std::to_string(1000 + i); }
std::string uuid_of(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-6324-4d53-ad4f-%012x", 0x1000 + i, 0x8cda48b3 + i * 7);
  return buf;
}
std::string host_of(int i) { return "node" + std::to_string(i) + ".edge.example.com"; }
std::string b64(const std::string& s) {
  const QByteArray b = QByteArray::fromStdString(s).toBase64();
  return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

}  // namespace

std::string clash_yaml(int count) {
  std::string y =
      "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nexternal-controller: 127.0.0.1:9090\n"
      "dns:\n  enable: true\n  nameserver:\n    - 223.5.5.5\n    - 119.29.29.29\nproxies:\n";
  y.reserve(static_cast<std::size_t>(count) * 240 + 4096);
  for (int i = 0; i < count; ++i) {
    const std::string port = std::to_string(20000 + i % 40000);
    y += "  - name: \"" + name_of(i) + "\"\n";
    switch (i % 5) {
      case 0:
        y += "    type: ss\n    server: " + host_of(i) + "\n    port: " + port +
             "\n    cipher: aes-256-gcm\n    password: \"pw-" + std::to_string(i * 31) + "-secret\"\n";
        break;
      case 1:
        y += "    type: vmess\n    server: " + host_of(i) + "\n    port: " + port + "\n    uuid: " + uuid_of(i) +
             "\n    alterId: 0\n    cipher: auto\n    tls: true\n    network: ws\n    ws-opts:\n      path: /ray" +
             std::to_string(i) + "\n      headers:\n        Host: cdn" + std::to_string(i) + ".example.com\n";
        break;
      case 2:
        y += "    type: vless\n    server: " + host_of(i) + "\n    port: 443\n    uuid: " + uuid_of(i) +
             "\n    network: tcp\n    tls: true\n    udp: true\n    flow: xtls-rprx-vision\n    servername: "
             "www.microsoft.com\n    reality-opts:\n      public-key: Fj9fbkQnmXcJCW5Lq1yGmA7mHn8Mqi4oZ5QG3ZJYFxQ\n"
             "      short-id: 0" +
             std::to_string(i % 9) + "\n";
        break;
      case 3:
        y += "    type: trojan\n    server: " + host_of(i) + "\n    port: " + port + "\n    password: tr-" +
             std::to_string(i) + "\n    sni: " + host_of(i) + "\n    skip-cert-verify: false\n";
        break;
      default:
        y += "    type: hysteria2\n    server: " + host_of(i) + "\n    port: " + port + "\n    password: hy-" +
             std::to_string(i) + "\n    up: 50\n    down: 200\n    obfs: salamander\n    obfs-password: ob" +
             std::to_string(i) + "\n    sni: " + host_of(i) + "\n";
        break;
    }
  }
  y += "proxy-groups:\n  - name: 节点选择\n    type: select\n    proxies:\n";
  for (int i = 0; i < count; ++i) y += "      - \"" + name_of(i) + "\"\n";
  y += "rules:\n  - DOMAIN-SUFFIX,cn,DIRECT\n  - GEOIP,CN,DIRECT\n  - MATCH,节点选择\n";
  return y;
}

std::string link_list(int count) {
  std::string out;
  out.reserve(static_cast<std::size_t>(count) * 200);
  for (int i = 0; i < count; ++i) {
    const std::string port = std::to_string(20000 + i % 40000);
    const std::string frag = "%E9%A6%99%E6%B8%AF%20" + std::to_string(1000 + i);
    switch (i % 5) {
      case 0: {
        Node j{{"v", "2"},       {"ps", name_of(i)}, {"add", host_of(i)},
               {"port", port},   {"id", uuid_of(i)}, {"aid", "0"},
               {"net", "ws"},    {"type", "none"},   {"host", "cdn.example.com"},
               {"path", "/ray"}, {"tls", "tls"}};
        out += "vmess://" + b64(j.dump());
        break;
      }
      case 1:
        out += "vless://" + uuid_of(i) + "@" + host_of(i) +
               ":443?encryption=none&security=reality&sni=www.apple.com"
               "&fp=chrome&pbk=Fj9fbkQnmXcJCW5Lq1yGmA7mHn8Mqi4oZ5QG3ZJYFxQ&sid=0" +
               std::to_string(i % 9) + "&type=tcp&flow=xtls-rprx-vision#" + frag;
        break;
      case 2:
        out += "trojan://tr-" + std::to_string(i) + "@" + host_of(i) + ":" + port + "?security=tls&sni=" + host_of(i) +
               "&type=ws&path=%2Fws#" + frag;
        break;
      case 3:
        out += "ss://" + b64("aes-256-gcm:pw-" + std::to_string(i)) + "@" + host_of(i) + ":" + port + "#" + frag;
        break;
      default:
        out += "hysteria2://hy-" + std::to_string(i) + "@" + host_of(i) + ":" + port + "?sni=" + host_of(i) +
               "&insecure=0&obfs=salamander&obfs-password=x#" + frag;
        break;
    }
    out += '\n';
  }
  return out;
}

std::string base64_link_list(int count) {
  const QByteArray b = QByteArray::fromStdString(link_list(count)).toBase64();
  std::string out;
  for (int i = 0; i < b.size(); i += 76) {
    out.append(b.constData() + i, static_cast<std::size_t>(std::min(76, static_cast<int>(b.size()) - i)));
    out += '\n';
  }
  return out;
}

std::string singbox_json(int count) {
  Node outbounds = Node::array();
  Node tags = Node::array();
  for (int i = 0; i < count; ++i) {
    const std::string tag = name_of(i);
    tags.push_back(tag);
    Node o{{"type", ""}, {"tag", tag}, {"server", host_of(i)}, {"server_port", 20000 + i % 40000}};
    switch (i % 4) {
      case 0:
        o["type"] = "shadowsocks";
        o["method"] = "2022-blake3-aes-128-gcm";
        o["password"] = "pw-" + std::to_string(i);
        break;
      case 1:
        o["type"] = "vmess";
        o["uuid"] = uuid_of(i);
        o["alter_id"] = 0;
        o["tls"] = Node{{"enabled", true}, {"server_name", host_of(i)}};
        o["transport"] = Node{{"type", "ws"}, {"path", "/ray"}, {"headers", Node{{"Host", "cdn.example.com"}}}};
        break;
      case 2:
        o["type"] = "vless";
        o["uuid"] = uuid_of(i);
        o["flow"] = "xtls-rprx-vision";
        o["tls"] = Node{{"enabled", true},
                        {"server_name", "www.apple.com"},
                        {"utls", Node{{"enabled", true}, {"fingerprint", "chrome"}}},
                        {"reality", Node{{"enabled", true},
                                         {"public_key", "Fj9fbkQnmXcJCW5Lq1yGmA7mHn8Mqi4oZ5QG3ZJYFxQ"},
                                         {"short_id", "0123abcd"}}}};
        break;
      default:
        o["type"] = "hysteria2";
        o["password"] = "hy-" + std::to_string(i);
        o["up_mbps"] = 50;
        o["down_mbps"] = 200;
        o["tls"] = Node{{"enabled", true}, {"server_name", host_of(i)}, {"alpn", Node::array({"h3"})}};
        break;
    }
    outbounds.push_back(std::move(o));
  }
  outbounds.push_back(Node{{"type", "direct"}, {"tag", "direct"}});
  outbounds.push_back(Node{{"type", "block"}, {"tag", "block"}});
  outbounds.push_back(Node{{"type", "selector"}, {"tag", "select"}, {"outbounds", tags}});
  const Node doc{{"log", Node{{"level", "warn"}}}, {"outbounds", outbounds}};
  return doc.dump(2);
}

}  // namespace orvane::bench
