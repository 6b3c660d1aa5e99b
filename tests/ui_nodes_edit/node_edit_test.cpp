// The node editor and the node list's editing actions, driven through their real dialogs
// offscreen: the form's rows, the node it builds and what it refuses; editing a node, paste, file
// import and delete against a real profile in a temporary folder; screenshots in both themes.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>
#include <QTimer>
#include <map>

#include "engine/core_config.h"
#include "engine/engine.h"
#include "log/app_logger.h"
#include "nodes/subscription_text.h"
#include "store/config_store.h"
#include "ui/nodes/node_dialog.h"
#include "ui/message_boxes.h"
#include "ui/nodes/node_edit.h"
#include "ui/theme.h"
#include "ui_test_util.h"

namespace orvane {
namespace {

using Fields = std::map<std::string, std::string>;

// Fills the form: line edits by text, combo boxes by their entry, check boxes by "1"/"0".
void fill(NodeDialog& dlg, const Fields& fields) {
  // The type first: it changes which rows are shown, never their values.
  if (auto it = fields.find("type"); it != fields.end())
    qobject_cast<QComboBox*>(dlg.field(QStringLiteral("type")))->setCurrentText(QString::fromStdString(it->second));
  // The map runs in key order, so "type" comes up again here. Setting the same entry a second time
  // changes nothing, and no special case is needed to skip it.
  for (const auto& [key, value] : fields) {
    QWidget* w = dlg.field(QString::fromStdString(key));
    // A fatal assertion only returns from the function it stands in, which is why fill returns
    // void. On an unknown key the rows after it stay unfilled and the calling test goes on.
    ASSERT_NE(w, nullptr) << key;
    const QString v = QString::fromStdString(value);
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
      e->setText(v);
    } else if (auto* c = qobject_cast<QComboBox*>(w)) {
      // On a combo box that is not editable, setCurrentText selects the entry with exactly this
      // text and leaves the choice as it was when there is none. A misspelt entry therefore shows
      // up later, as a wrong value in the node.
      c->setCurrentText(v);
    } else if (auto* b = qobject_cast<QCheckBox*>(w)) {
      // Anything other than "1" clears the box, so "0" is a convention of the tests and not a
      // checked value.
      b->setChecked(value == "1");
    }
  }
}

// A profile in a temporary folder, and the toasts the actions show.
struct Profile {
  // Members are built in this order and destroyed in reverse. The folder therefore exists before
  // the store gets a path in it, and outlives the store. The toast function captures this, so a
  // Profile has to stay where it was constructed.
  test::TempDir dir{"nodeedit"};
  std::unique_ptr<Store> store;
  QStringList toasts;
  ToastFn toast = [this](const QString& t) { toasts << t; };

  // With no JSON given, no file is written, and the store starts on a path where nothing exists
  // yet. That is the empty profile the import tests begin with.
  explicit Profile(const std::string& json = {}) {
    const QString path = QString::fromStdString(dir.str() + "/profiles.json");
    if (!json.empty()) {
      // The file object lives only inside this block. Its destructor flushes and closes it before
      // the store below opens the same path; otherwise the store could read a file that is still
      // partly in the buffer.
      QFile f(path);
      EXPECT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(json.data(), static_cast<qint64>(json.size()));
    }
    store = std::make_unique<Store>(path);
  }
  // This is the live list in memory, whether or not it was saved. A test that wants to prove a
  // save has to look at on_disk() instead.
  Json& proxies() { return store->data()["proxies"]; }
  // The profile as it is on disk.
  Json on_disk() const {
    // The file is opened and parsed again on each call, so the result shows what was written up to
    // that moment and does not follow later changes. Text that is not JSON makes parse throw,
    // which fails the test.
    QFile f(store->path());
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return Json::parse(f.readAll().toStdString());
  }
  QString last_toast() const { return toasts.isEmpty() ? QString() : toasts.last(); }
};

// Writes the bytes as given, with the length taken from the string, so text that is not valid
// UTF-8 reaches the file unchanged. The YAML import test needs that for its stray \xFF byte. The
// file is closed when the function returns.
std::string write_file(const test::TempDir& dir, const std::string& name, const std::string& content) {
  const std::string path = dir.str() + "/" + name;
  QFile f(QString::fromStdString(path));
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(content.data(), static_cast<qint64>(content.size()));
  return path;
}

// Looks for an entry whose level and message both match exactly. The buffer belongs to the logger
// and not to one Profile, so a message should name something particular to its test, such as the
// node or the file.
bool logged(const QString& level, const QString& message) {
  for (const app_logger::Entry& e : app_logger::recent_buffer())
    if (e.level == level && e.message == message) return true;
  return false;
}

TEST(NodeDialog, RowsFollowTypeAndTransport) {
  // One dialog serves all the cases below. Each case therefore also checks that the rows the
  // previous type had opened are hidden again, not only that the new ones appear.
  NodeDialog dlg;
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("节点配置"));
  EXPECT_GE(dlg.minimumWidth(), 500);
  EXPECT_FALSE(dlg.windowFlags() & Qt::WindowContextHelpButtonHint);
  EXPECT_EQ(qobject_cast<QComboBox*>(dlg.field(QStringLiteral("type")))->currentText(), QStringLiteral("shadowsocks"));
  EXPECT_EQ(qobject_cast<QComboBox*>(dlg.field(QStringLiteral("method")))->currentText(),
            QStringLiteral("aes-256-gcm"));
  EXPECT_TRUE(qobject_cast<QCheckBox*>(dlg.field(QStringLiteral("tls")))->isChecked());
  EXPECT_FALSE(qobject_cast<QCheckBox*>(dlg.field(QStringLiteral("insecure")))->isChecked());
  for (const char* key : {"type", "method", "transport", "tls", "insecure"})
    EXPECT_EQ(dlg.field(QLatin1String(key))->cursor().shape(), Qt::PointingHandCursor) << key;

  // The rows whose visibility depends on the type or the transport. A case lists those it expects
  // to see, and each other name in this array must then be hidden, so a new conditional row
  // belongs here as well as in the cases.
  const char* const ruled[] = {"method",   "privkey",     "flow",     "reality", "path",         "host",
                               "username", "reality_sid", "wg_local", "up_mbps", "obfs_password"};
  struct Case {
    const char* type;
    const char* transport;
    std::vector<std::string> shown;  // of the ruled rows
  };
  // The transport decides path and host: ws and h2 show both, grpc shows path alone, tcp and quic
  // show neither. The type decides the others. For vless over ws this gives flow, reality and
  // reality_sid from the type, plus path and host from the transport.
  const Case cases[] = {
      {"shadowsocks", "tcp", {"method"}},
      {"wireguard", "tcp", {"privkey", "reality", "wg_local"}},
      {"vless", "ws", {"flow", "reality", "reality_sid", "path", "host"}},
      {"vmess", "grpc", {"path"}},
      {"trojan", "h2", {"path", "host"}},
      {"hysteria2", "quic", {"up_mbps", "obfs_password"}},
      {"ssh", "tcp", {"username"}},
      {"socks", "tcp", {"username"}},
  };
  for (const Case& c : cases) {
    fill(dlg, {{"type", c.type}, {"transport", c.transport}});
    for (const char* key : ruled) {
      const bool want = std::find(c.shown.begin(), c.shown.end(), key) != c.shown.end();
      // The dialog is never shown here, so isVisible() would be false for each control.
      // isVisibleTo(&dlg) asks whether the control would appear if the dialog did, which is the
      // state the row rules set.
      EXPECT_EQ(dlg.row_shown(QLatin1String(key)), want) << c.type << "/" << c.transport << " " << key;
      // The control itself is hidden with its row.
      EXPECT_EQ(dlg.field(QLatin1String(key))->isVisibleTo(&dlg), want) << c.type << " " << key;
    }
    for (const char* key : {"name", "server", "port", "secret", "uuid", "sni", "transport", "alpn", "tls"})
      EXPECT_TRUE(dlg.row_shown(QLatin1String(key))) << key;
  }
}

TEST(NodeDialog, BuildsTheNodeFromTheForm) {
  // The comparison below covers the order too, so it relies on Json keeping keys in the order they
  // were inserted. The order is not alphabetical: id, type and name come first. Moving a key in
  // get_node() breaks this test even when the values stay right.
  const char* const always[] = {"id",        "type",   "name",        "server", "port",        "password",
                                "uuid",      "method", "sni",         "tls",    "insecure",    "alpn",
                                "transport", "path",   "host_header", "flow",   "reality_pbk", "private_key"};
  // Every type writes the same keys, in this order, hidden rows included.
  for (const QString& type : NODE_TYPES) {
    NodeDialog dlg;
    fill(dlg, {{"type", type.toStdString()}, {"server", "h.example"}});
    const Node n = dlg.get_node();
    std::vector<std::string> keys;
    for (const auto& item : n.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, std::vector<std::string>(std::begin(always), std::end(always))) << type.toStdString();
    // The id is twelve lowercase hexadecimal digits. It is made afresh for a new node, so the test
    // can check its form but not its value.
    EXPECT_EQ(n["id"].get<std::string>().size(), 12u);
    EXPECT_EQ(n["id"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
  }

  struct Case {
    const char* what;
    Fields fields;
    Json want;  // keys checked in the node
  };
  // The first case, traced: the secret " 1b2c " is trimmed to "1b2c" and, with the uuid row empty,
  // goes into both password and uuid; the port text "443" becomes the number 443; the missing name
  // becomes "vmess-v.example". The ssh case is the exception to that copying: its uuid stays an
  // empty string although the secret is "pw".
  const Case cases[] = {
      {"vmess with only the secret: it is password and uuid",
       {{"type", "vmess"}, {"server", "v.example"}, {"port", "443"}, {"secret", " 1b2c "}},
       {{"password", "1b2c"}, {"uuid", "1b2c"}, {"port", 443}, {"name", "vmess-v.example"}}},
      {"empty name: type, '-', server; empty port is 0",
       {{"type", "trojan"}, {"server", " t.example "}, {"name", "  "}},
       {{"name", "trojan-t.example"}, {"server", "t.example"}, {"port", 0}}},
      {"a cipher chosen for shadowsocks stays after the type changes",
       {{"method", "chacha20-ietf-poly1305"}, {"type", "vmess"}, {"server", "s"}},
       {{"method", "chacha20-ietf-poly1305"}, {"type", "vmess"}}},
      {"hidden rows keep their values",
       {{"type", "trojan"}, {"server", "s"}, {"path", "/ws"}, {"host", "cdn.example"}, {"privkey", "k"}},
       {{"transport", "tcp"}, {"path", "/ws"}, {"host_header", "cdn.example"}, {"private_key", "k"}}},
      {"the uuid row wins over the secret; check boxes and alpn",
       {{"type", "tuic"},
        {"server", "s"},
        {"secret", "pw"},
        {"uuid", "u-1"},
        {"tls", "0"},
        {"insecure", "1"},
        {"alpn", " h3 "}},
       {{"password", "pw"}, {"uuid", "u-1"}, {"tls", false}, {"insecure", true}, {"alpn", "h3"}}},
      {"vless with a public key speaks REALITY, with its short id",
       {{"type", "vless"},
        {"server", "s"},
        {"secret", "u"},
        {"reality", "PBK"},
        {"reality_sid", "ab12"},
        {"flow", "xtls-rprx-vision"}},
       {{"reality_pbk", "PBK"}, {"reality", true}, {"reality_sid", "ab12"}, {"flow", "xtls-rprx-vision"}}},
      {"ssh: the password is not taken for the user",
       {{"type", "ssh"}, {"server", "s"}, {"secret", "pw"}, {"username", "admin"}},
       {{"password", "pw"}, {"uuid", ""}, {"username", "admin"}}},
      {"wireguard: local addresses, the first one where the configuration reads it",
       {{"type", "wireguard"},
        {"server", "s"},
        {"privkey", "PRIV"},
        {"reality", "PEER"},
        {"wg_local", "10.0.0.2/32, fd00::2/128"}},
       {{"private_key", "PRIV"},
        {"reality_pbk", "PEER"},
        {"wg_local", {"10.0.0.2/32", "fd00::2/128"}},
        {"sni", "10.0.0.2/32"}}},
      {"hysteria2: bandwidth and obfuscation password",
       {{"type", "hysteria2"},
        {"server", "s"},
        {"secret", "pw"},
        {"up_mbps", "30"},
        {"down_mbps", "200"},
        {"obfs_password", "ob"}},
       {{"up_mbps", 30}, {"down_mbps", 200}, {"obfs_password", "ob"}}},
  };
  for (const Case& c : cases) {
    NodeDialog dlg;
    fill(dlg, c.fields);
    const Node n = dlg.get_node();
    // Only the keys named in the case are compared, so a case need not spell out the whole node. A
    // key that is absent reads as null here and shows up as a plain mismatch instead of an
    // exception.
    for (const auto& item : c.want.items()) EXPECT_EQ(n.value(item.key(), Json()), item.value()) << c.what;
  }
  // Keys of other types are not written: a shadowsocks node has no REALITY, user or bandwidth.
  NodeDialog dlg;
  // No type is given, so the form stays on shadowsocks and most of these rows are hidden while
  // they are filled. Their values stay in the form, but the keys that belong to other types must
  // not reach the node. reality_pbk is not in the list below because each type writes it.
  fill(dlg, {{"server", "s"}, {"reality", "PBK"}, {"username", "u"}, {"up_mbps", "5"}, {"wg_local", "10.0.0.2/32"}});
  const Node n = dlg.get_node();
  for (const char* key :
       {"reality", "reality_sid", "alterId", "username", "up_mbps", "down_mbps", "obfs_password", "wg_local"})
    EXPECT_FALSE(n.contains(key)) << key;
}

TEST(NodeDialog, RefusesWhatCannotMakeANode) {
  const Fields ok_ss = {{"server", "s.example"}, {"port", "8388"}, {"secret", "pw"}};
  // Takes the base form by value and overwrites or adds single fields, so ok_ss stays as it is and
  // each case differs from a valid form only in what it names.
  auto with = [](Fields f, const Fields& more) {
    for (const auto& [k, v] : more) f[k] = v;
    return f;
  };
  struct Case {
    Fields fields;
    const char* problem;  // "" when the form can be saved
    const char* focus;
  };
  // The port cases mark the limits: 65535 passes even with spaces around it, while 0, 65536, "44x"
  // and a twenty-digit number that overflows get the same message, and an empty port gets its own.
  // Only one problem is reported at a time. For wireguard that is the private key first, then the
  // peer's public key once "privkey" is there, then the local addresses.
  const Case cases[] = {
      {ok_ss, "", ""},
      {with(ok_ss, {{"server", " "}}), "请填写服务器地址", "server"},
      {with(ok_ss, {{"server", "ss://s.example"}}), "服务器地址只填域名或 IP，不含空格、协议和路径", "server"},
      {with(ok_ss, {{"server", "a b"}}), "服务器地址只填域名或 IP，不含空格、协议和路径", "server"},
      {with(ok_ss, {{"port", ""}}), "请填写端口（1–65535）", "port"},
      {with(ok_ss, {{"port", "0"}}), "端口必须是 1 到 65535 之间的整数", "port"},
      {with(ok_ss, {{"port", "65536"}}), "端口必须是 1 到 65535 之间的整数", "port"},
      {with(ok_ss, {{"port", "44x"}}), "端口必须是 1 到 65535 之间的整数", "port"},
      {with(ok_ss, {{"port", "99999999999999999999"}}), "端口必须是 1 到 65535 之间的整数", "port"},
      {with(ok_ss, {{"port", " 65535 "}}), "", ""},
      {with(ok_ss, {{"secret", ""}}), "请填写密码", "secret"},
      {with(ok_ss, {{"secret", ""}, {"method", "none"}}), "", ""},
      {with(ok_ss, {{"type", "vmess"}, {"secret", ""}}), "请填写 UUID", "secret"},
      {with(ok_ss, {{"type", "vless"}, {"secret", ""}, {"uuid", "u"}}), "", ""},
      {with(ok_ss, {{"type", "tuic"}}), "tuic 需要填写 UUID", "uuid"},
      {with(ok_ss, {{"type", "tuic"}, {"uuid", "u"}, {"secret", ""}}), "tuic 需要填写密码", "secret"},
      {with(ok_ss, {{"type", "trojan"}, {"secret", ""}}), "请填写密码", "secret"},
      {with(ok_ss, {{"type", "wireguard"}}), "请填写 WireGuard 私钥", "privkey"},
      {with(ok_ss, {{"type", "wireguard"}, {"privkey", "k"}}), "请填写对端的 WireGuard 公钥", "reality"},
      {with(ok_ss, {{"type", "wireguard"}, {"privkey", "k"}, {"reality", "p"}}), "请填写 WireGuard 本地地址",
       "wg_local"},
      {with(ok_ss, {{"type", "wireguard"}, {"privkey", "k"}, {"reality", "p"}, {"wg_local", "10.0.0.2/32"}}), "", ""},
      {with(ok_ss, {{"type", "hysteria"}}), "hysteria 需要填写上行和下行带宽", "up_mbps"},
      {with(ok_ss, {{"type", "hysteria"}, {"up_mbps", "20"}, {"down_mbps", "100"}}), "", ""},
      {with(ok_ss, {{"type", "hysteria2"}, {"down_mbps", "fast"}}), "带宽请填写整数（Mbps）", "down_mbps"},
      {with(ok_ss, {{"type", "hysteria2"}}), "", ""},
      {with(ok_ss, {{"type", "socks"}, {"secret", ""}}), "", ""},
  };
  for (const Case& c : cases) {
    NodeDialog dlg;
    fill(dlg, c.fields);
    // Stays null unless problem() names a widget. It is compared only for the cases that are
    // refused, because a form that can be saved has no field to point to.
    QWidget* focus = nullptr;
    EXPECT_EQ(dlg.problem(&focus).toStdString(), c.problem) << c.fields.count("type");
    if (*c.focus) {
      EXPECT_EQ(focus, dlg.field(QLatin1String(c.focus))) << c.problem;
    }
  }
}

// "保存" keeps the dialog open and says why until the form is right; the node then goes to the
// end of the hand-made list and is saved.
TEST(AddNode, SaveIsRefusedUntilTheFormIsRightThenStored) {
  // One node is already stored, so the test can tell that the new one goes after it and does not
  // replace it.
  Profile p(R"({"proxies":[{"id":"aaaaaaaaaaaa","type":"socks","name":"old","server":"o","port":1}]})");
  bool refused_seen = false;
  // The handler has to be set before add_node is called: that call does not return until its
  // dialog is closed, so everything done to the dialog happens inside this lambda.
  test::on_next_modal([&](QDialog* d) {
    auto* dlg = qobject_cast<NodeDialog*>(d);
    ASSERT_NE(dlg, nullptr);
    // Everything but the server is valid, so the first press of the save button can be refused for
    // one reason only, and the message and the focus are predictable.
    fill(*dlg, {{"type", "trojan"}, {"name", "我的节点"}, {"port", "443"}, {"secret", "pw"}});
    QTest::mouseClick(test::button_named(dlg, "Primary"), Qt::LeftButton);
    auto* error = dlg->findChild<QLabel*>(QStringLiteral("FormError"));
    // focusWidget() names the child that holds the focus within this dialog, whether or not the
    // window is the active one. That makes it usable offscreen, where hasFocus() would also depend
    // on window activation.
    refused_seen = dlg->isVisible() && error->isVisible() && error->text() == QStringLiteral("请填写服务器地址") &&
                   dlg->focusWidget() == dlg->field(QStringLiteral("server"));
    // Only the server is filled in now. The stored name "我的节点" further down shows that the refused
    // attempt did not clear the other rows.
    fill(*dlg, {{"server", "t.example"}});
    QTest::mouseClick(test::button_named(dlg, "Primary"), Qt::LeftButton);
  });
  add_node(nullptr, *p.store, p.toast);
  EXPECT_TRUE(refused_seen);
  EXPECT_EQ(p.last_toast(), QStringLiteral("已添加节点：我的节点"));
  const Json disk = p.on_disk();
  ASSERT_EQ(disk["proxies"].size(), 2u);
  EXPECT_EQ(disk["proxies"][1]["name"], "我的节点");
  EXPECT_EQ(disk["proxies"][1]["server"], "t.example");
  // source_sub is the key that subscription nodes carry in these profiles, holding the id of their
  // subscription. A node made by hand must not have it.
  EXPECT_FALSE(disk["proxies"][1].contains("source_sub"));

  // Cancel and the window's close button store nothing.
  for (bool by_button : {true, false}) {
    test::on_next_modal([by_button](QDialog* dlg) {
      // The form is complete and valid here, so only the way of closing keeps the node out. If
      // cancelling saved by mistake, the list would grow to three and a second toast would appear.
      fill(*qobject_cast<NodeDialog*>(dlg), {{"server", "x.example"}, {"port", "1"}, {"secret", "pw"}});
      if (by_button)
        QTest::mouseClick(test::button_named(dlg, "Ghost"), Qt::LeftButton);
      else
        dlg->close();
    });
    add_node(nullptr, *p.store, p.toast);
  }
  EXPECT_EQ(p.proxies().size(), 2u);
  EXPECT_EQ(p.toasts.size(), 1);
}

// ---- editing a node ----

// Hand-made nodes as other sources write them: keys the form never shows, values in shapes the
// form writes differently (a port as text, a list of ALPN names, a cipher it does not offer).
const char* const EDITABLE = R"([
  {"id":"a1a1a1a1a1a1","type":"vless","name":"东京 REALITY","server":"jp.example","port":443,
   "uuid":"0b5e-uuid","tls":true,"sni":"www.example.com","flow":"xtls-rprx-vision","reality":true,
   "reality_pbk":"PBKxyz","reality_sid":"ab12","transport":"tcp","latency":87},
  {"id":"b2b2b2b2b2b2","type":"vmess","name":"VM ws","server":"vm.example","port":"8443","uuid":"u-1",
   "alterId":64,"tls":false,"transport":"ws","path":"/ray","host_header":"cdn.example","latency":null},
  {"id":"c3c3c3c3c3c3","type":"shadowsocks","name":"SS 旧算法","server":"ss.example","port":8388,
   "method":"aes-192-gcm","password":"pw"},
  {"id":"d4d4d4d4d4d4","type":"hysteria","name":"Hy","server":"hy.example","port":443,"password":"pw",
   "up_mbps":20,"down_mbps":100,"obfs_password":"ob","insecure":true,"alpn":["h3","h2"]},
  {"id":"e5e5e5e5e5e5","type":"wireguard","name":"WG","server":"wg.example","port":51820,
   "private_key":"PRIV","reality_pbk":"PEER","sni":"10.0.0.2/32","wg_local":["10.0.0.2/32","fd00::2/128"],
   "wg_allowed":["0.0.0.0/0"]},
  {"id":"f6f6f6f6f6f6","type":"socks","name":"","server":"127.0.0.1","port":1080,"username":"me",
   "password":"pw","_unusable":"initialize outbound[3]: bad thing"}
])";

// The editor opened on each node shows what the node holds, and "保存" without a change gives the
// record back as it was: same id, same keys in the same order, nothing added; only the core's
// unusable mark goes.
TEST(EditNode, SavingWithoutAChangeGivesTheSameRecord) {
  const Json nodes = Json::parse(EDITABLE);
  struct Shown {
    const char* field;
    const char* text;
  };
  // Entry i belongs to node i of EDITABLE, so the two lists must keep the same order and length.
  // The texts show how stored values appear in the form: the ALPN list becomes "h3,h2", the
  // wireguard addresses are joined with a comma and a space, and the vless secret is empty because
  // that record only has a uuid.
  const std::vector<std::vector<Shown>> shown = {
      {{"type", "vless"}, {"secret", ""}, {"uuid", "0b5e-uuid"}, {"reality", "PBKxyz"}, {"reality_sid", "ab12"}},
      {{"type", "vmess"}, {"port", "8443"}, {"transport", "ws"}, {"path", "/ray"}, {"host", "cdn.example"}},
      {{"method", "aes-192-gcm"}, {"secret", "pw"}},
      {{"up_mbps", "20"}, {"obfs_password", "ob"}, {"alpn", "h3,h2"}},
      {{"privkey", "PRIV"}, {"reality", "PEER"}, {"wg_local", "10.0.0.2/32, fd00::2/128"}},
      {{"name", ""}, {"username", "me"}},
  };
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Json& node = nodes[i];
    const std::string what = node["type"].get<std::string>();
    NodeDialog dlg(node);
    EXPECT_TRUE(dlg.editing());
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("节点配置"));
    for (const Shown& s : shown[i]) {
      QWidget* w = dlg.field(QLatin1String(s.field));
      // A field is either a line edit or a combo box, so at most one of the two casts below
      // succeeds. A field of another kind would leave the text empty.
      QString text;
      if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
      if (auto* c = qobject_cast<QComboBox*>(w)) text = c->currentText();
      EXPECT_EQ(text.toStdString(), s.text) << what << " " << s.field;
    }
    // The check boxes follow the node (absent is off), not the new-node default.
    EXPECT_EQ(qobject_cast<QCheckBox*>(dlg.field(QStringLiteral("tls")))->isChecked(), node.value("tls", false))
        << what;
    EXPECT_EQ(qobject_cast<QCheckBox*>(dlg.field(QStringLiteral("insecure")))->isChecked(),
              node.value("insecure", false))
        << what;
    // Rows by the same rules as for a new node of that type.
    NodeDialog fresh;
    // A record without a transport counts as tcp. The new form is given that explicitly, so both
    // dialogs are compared for the same type and transport.
    fill(fresh, {{"type", what}, {"transport", node.value("transport", std::string("tcp"))}});
    for (const char* key : {"method", "privkey", "flow", "reality", "path", "host", "username", "up_mbps"})
      EXPECT_EQ(dlg.row_shown(QLatin1String(key)), fresh.row_shown(QLatin1String(key))) << what << " " << key;

    Json want = node;
    want.erase("_unusable");
    // Comparing the dumped text is stricter than comparing values: it also catches a changed key
    // order. The vmess port must come back as the text "8443" and not the number 8443, and the
    // hysteria ALPN as a list and not "h3,h2".
    EXPECT_EQ(dlg.get_node().dump(), want.dump()) << what;
  }
}

// What the user changes is written, a key the form no longer gives goes, the rest is kept.
TEST(EditNode, ChangesOnlyWhatWasChanged) {
  // Held by value, because the parsed array is a temporary that is gone after this statement. Each
  // case opens its own dialog on this same unchanged record.
  const Json vless = Json::parse(EDITABLE)[0];
  struct Case {
    const char* what;
    Fields change;
    Json want;                      // keys with their new values
    std::vector<const char*> gone;  // keys no longer in the record
  };
  // The port of the first case comes back as the number 8443, while the latency of 87, which the
  // form never shows, is carried over. After the change to trojan, uuid and flow remain because
  // the form writes them for each type. The reality flag and the short id are not written for
  // trojan, so they go.
  const Case cases[] = {
      {"a new server and port",
       {{"server", "jp2.example"}, {"port", "8443"}},
       {{"server", "jp2.example"}, {"port", 8443}, {"reality", true}, {"latency", 87}, {"id", "a1a1a1a1a1a1"}},
       {}},
      {"the short id cleared", {{"reality_sid", ""}}, {{"reality_pbk", "PBKxyz"}}, {"reality_sid"}},
      {"another type drops what only vless had",
       {{"type", "trojan"}, {"secret", "pw"}},
       {{"type", "trojan"}, {"password", "pw"}, {"uuid", "0b5e-uuid"}, {"flow", "xtls-rprx-vision"}},
       {"reality", "reality_sid"}},
  };
  for (const Case& c : cases) {
    NodeDialog dlg(vless);
    fill(dlg, c.change);
    const Json n = dlg.get_node();
    for (const auto& item : c.want.items()) EXPECT_EQ(n.value(item.key(), Json()), item.value()) << c.what;
    for (const char* key : c.gone) EXPECT_FALSE(n.contains(key)) << c.what << " " << key;
  }
}

// An unusable node shows the core's reason above the form; saving the edit puts it back where it
// was without the mark, so the next configuration carries it again.
TEST(EditNode, AnUnusableNodeShowsWhyAndIsUsableOnceEdited) {
  // The unusable node sits between two others, so a save that removed it and appended it again
  // would be noticed by its position.
  Profile p(R"({"proxies":[
    {"id":"111111111111","type":"socks","name":"甲","server":"127.0.0.1","port":1080},
    {"id":"222222222222","type":"shadowsocks","name":"乙","server":"s.example","port":8388,
     "method":"2022-blake3-aes-128-gcm","password":"bad key","latency":12,
     "_unusable":"initialize outbound[1]: decode key: illegal base64 data at input byte 3"},
    {"id":"333333333333","type":"socks","name":"丙","server":"127.0.0.1","port":1081}]})");
  // Builds a configuration from the store as it is at the time of the call and returns the tags of
  // its outbounds. Calling it before and after the edit shows whether the node is left out and
  // then taken in again.
  const auto outbound_tags = [&p] {
    std::vector<Json> usable;
    // An empty reason means the node can be used. Marked nodes are filtered out here, before
    // build_config sees the list.
    for (const Json& n : p.store->node_snapshot())
      if (left_out_reason(n).empty()) usable.push_back(n);
    std::vector<std::string> tags;
    const Json config = build_config(std::span<const Json>(usable), p.store->settings(), nullptr);
    for (const Json& o : config["outbounds"]) tags.push_back(o.value("tag", std::string()));
    return tags;
  };
  const auto has = [](const std::vector<std::string>& v, const char* s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  // The outbound tag is "p-" followed by the node's id. This has to hold before the edit, or
  // finding the tag afterwards would prove nothing.
  ASSERT_FALSE(has(outbound_tags(), "p-222222222222"));

  QString line;
  bool line_shown = false;
  test::on_next_modal([&](QDialog* d) {
    auto* dlg = qobject_cast<NodeDialog*>(d);
    ASSERT_NE(dlg, nullptr);
    ASSERT_NE(dlg->unusable_line(), nullptr);
    // Text and visibility are copied into locals while the dialog is open. Once edit_node returns,
    // the dialog can no longer be asked.
    line = dlg->unusable_line()->text();
    line_shown = dlg->unusable_line()->isVisible();
    fill(*dlg, {{"secret", "AAAAAAAAAAAAAAAAAAAAAA=="}});
    QTest::mouseClick(test::button_named(dlg, "Primary"), Qt::LeftButton);
  });
  edit_node(nullptr, *p.store, "222222222222", p.toast);
  EXPECT_EQ(line, QStringLiteral("不可用：initialize outbound[1]: decode key: illegal base64 data at input byte 3"));
  EXPECT_TRUE(line_shown);
  EXPECT_EQ(p.last_toast(), QStringLiteral("已保存节点：乙"));
  // The log line, unlike the toast, also mentions that the mark was cleared, so the two texts are
  // checked separately.
  EXPECT_TRUE(logged(QStringLiteral("INFO"), QStringLiteral("编辑节点：乙（已清除不可用标记）")));

  const Json disk = p.on_disk();
  ASSERT_EQ(disk["proxies"].size(), 3u);
  const Json& edited = disk["proxies"][1];  // in its place
  EXPECT_EQ(edited["id"], "222222222222");
  EXPECT_EQ(edited["password"], "AAAAAAAAAAAAAAAAAAAAAA==");
  // The measured latency survives although the password changed: saving an edit drops the mark but
  // keeps the other keys the form does not show.
  EXPECT_EQ(edited["latency"], 12);
  EXPECT_FALSE(edited.contains("_unusable"));
  EXPECT_TRUE(has(outbound_tags(), "p-222222222222"));

  // The node in use: the change counts from the next connect, and the toast says so. A usable
  // node's editor has no warning line.
  test::on_next_modal([&](QDialog* d) {
    auto* dlg = qobject_cast<NodeDialog*>(d);
    // For a usable node the line does not exist at all, so the pointer is tested instead of its
    // visibility.
    line_shown = dlg->unusable_line() != nullptr;
    fill(*dlg, {{"name", "甲 2"}});
    QTest::mouseClick(test::button_named(dlg, "Primary"), Qt::LeftButton);
  });
  edit_node(nullptr, *p.store, "111111111111", p.toast, /*in_use=*/true);
  EXPECT_FALSE(line_shown);
  EXPECT_EQ(p.last_toast(), QStringLiteral("已保存节点：甲 2（重新连接后生效）"));
  EXPECT_EQ(p.on_disk()["proxies"][0]["name"], "甲 2");
}

// Rejects every modal dialog that opens while it lives, counting them.
struct ModalGuard {
  // Counts the dialogs that were rejected. The test reads it to prove that none opened.
  int opened = 0;
  QTimer timer;
  ModalGuard() {
    // A modal dialog runs its own event loop, and this timer keeps firing inside it. That is how
    // the guard can close a dialog nobody expected, which would otherwise hold the test forever.
    // The timer is a member, so the polling ends with the guard.
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      if (auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget()); dlg && dlg->isVisible()) {
        ++opened;
        dlg->reject();
      }
    });
    timer.start();
  }
};

// What is not edited: a subscription node (its subscription replaces it), no node, a gone node;
// and a save the form refuses (a bad port) keeps the dialog open and changes nothing.
TEST(EditNode, RefusalsLeaveTheProfileAsItWas) {
  Profile p(R"({"proxies":[{"id":"111111111111","type":"socks","name":"甲","server":"h","port":1080}],
    "subscriptions":[{"id":"s1","name":"订阅","url":"","ua":"","updated_at":"从未","info":[],
      "nodes":[{"id":"444444444444","type":"socks","name":"订","server":"h","port":1,"source_sub":"s1"}]}]})");
  // The text of the file before anything is tried. Comparing it again at the end covers each key,
  // including those this test never mentions.
  const std::string before = p.on_disk().dump();
  {
    // The guard lives only in this block. It must be gone before the loop below, which opens
    // dialogs on purpose and would have them rejected while the test is still using them.
    ModalGuard guard;
    edit_node(nullptr, *p.store, "444444444444", p.toast);
    EXPECT_EQ(p.last_toast(), QStringLiteral("订阅节点来自订阅，下次刷新订阅时会被替换，不能在这里编辑"));
    edit_node(nullptr, *p.store, "", p.toast);
    edit_node(nullptr, *p.store, "999999999999", p.toast);
    EXPECT_EQ(guard.opened, 0);
    // Only the subscription node brings a message. An empty id and an unknown id return silently,
    // so the count stays at one after three calls.
    EXPECT_EQ(p.toasts.size(), 1);
  }

  for (const char* port : {"70000", "0", "80a"}) {
    bool kept_open = false;
    test::on_next_modal([&](QDialog* d) {
      auto* dlg = qobject_cast<NodeDialog*>(d);
      fill(*dlg, {{"port", port}});
      QTest::mouseClick(test::button_named(dlg, "Primary"), Qt::LeftButton);
      auto* error = dlg->findChild<QLabel*>(QStringLiteral("FormError"));
      kept_open = dlg->isVisible() && error->isVisible() &&
                  error->text() == QStringLiteral("端口必须是 1 到 65535 之间的整数") &&
                  dlg->focusWidget() == dlg->field(QStringLiteral("port"));
      // A refused save leaves the dialog open, and edit_node waits until it is closed. Without
      // this the call would not return.
      dlg->reject();
    });
    edit_node(nullptr, *p.store, "111111111111", p.toast);
    EXPECT_TRUE(kept_open) << port;
  }
  EXPECT_EQ(p.toasts.size(), 1);
  EXPECT_EQ(p.on_disk().dump(), before);
}

// Pastes `text` into the paste dialog and presses "解析并导入".
void paste(Profile& p, const QString& text) {
  // setPlainText replaces whatever the box was filled with when it opened, so the clipboard's
  // content does not mix with the text under test.
  test::on_next_modal([text](QDialog* dlg) {
    dlg->findChild<QTextEdit*>(QStringLiteral("PasteText"))->setPlainText(text);
    QTest::mouseClick(test::button_named(dlg, "Primary"), Qt::LeftButton);
  });
  paste_import(nullptr, *p.store, p.toast);
}

TEST(PasteImport, ImportsTheGoodLinksAndCountsTheRest) {
  Profile p;
  // The box starts with the clipboard's text.
  QApplication::clipboard()->setText(QStringLiteral("trojan://pw@clip.example:443#clip"));
  QString shown;
  test::on_next_modal([&](QDialog* dlg) {
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("粘贴分享链接"));
    EXPECT_EQ(dlg->size(), QSize(580, 340));
    shown = dlg->findChild<QTextEdit*>(QStringLiteral("PasteText"))->toPlainText();
    dlg->close();  // closing cancels
  });
  paste_import(nullptr, *p.store, p.toast);
  // The text was read before the dialog was closed. Closing it imports nothing, which the missing
  // toast confirms.
  EXPECT_EQ(shown, QStringLiteral("trojan://pw@clip.example:443#clip"));
  EXPECT_TRUE(p.toasts.isEmpty());

  paste(p, QStringLiteral("vless://u1@a.example:443?security=tls#A\n"
                          "snell://x@b.example:1#S\n"
                          "\n"
                          "ss://YWVzLTI1Ni1nY206cHc@c.example:8388#C\n"
                          "just a note\n"
                          "trojan://pw@d.example:443#D\n"));
  // The six lines add up like this: A, C and D are imported, "just a note" is the one unrecognised
  // entry, and the snell link is named as an unsupported protocol instead of being added to that
  // count. The blank line counts as nothing.
  EXPECT_EQ(p.last_toast(), QStringLiteral("导入了 3 个节点，跳过 1 条无法识别的内容，不支持的协议：snell"));
  const Json disk = p.on_disk();
  ASSERT_EQ(disk["proxies"].size(), 3u);
  EXPECT_EQ(disk["proxies"][0]["name"], "A");
  EXPECT_EQ(disk["proxies"][2]["name"], "D");

  // A whole document in the box; nothing left over gives the plain count.
  paste(p, QStringLiteral("proxies:\n  - {name: Y, type: trojan, server: y.example, port: 443, password: pw}\n"));
  EXPECT_EQ(p.last_toast(), QStringLiteral("导入了 1 个节点"));

  paste(p, QStringLiteral("snell://x@b.example:1#S\nhello"));
  EXPECT_EQ(p.last_toast(), QStringLiteral("没有解析到有效节点（不支持的协议：snell）"));
  // Three nodes from the links and one from the document. The last paste had no valid node and
  // added none.
  EXPECT_EQ(p.on_disk()["proxies"].size(), 4u);
}

// A profile that cannot be saved (here one that could not be read, so saving is refused): the
// user hears that, not the success text.
TEST(PasteImport, AFailedSaveIsReportedNotTheCount) {
  test::TempDir dir("unreadable");
  const QString path = QString::fromStdString(dir.str() + "/profiles.json");
  // A folder in this place fails to open as a file for any user. Taking away the read permission
  // would not do, since root can read such a file anyway.
  ASSERT_TRUE(QDir().mkpath(path));  // a folder where the file should be: it cannot be read
  Profile p;
  // Replaces the store the Profile made for itself. The toast function only touches the list of
  // toasts, so it keeps working with the new store.
  p.store = std::make_unique<Store>(path);
  paste(p, QStringLiteral("trojan://pw@d.example:443#D"));
  ASSERT_EQ(p.toasts.size(), 1);
  EXPECT_TRUE(p.last_toast().startsWith(QStringLiteral("保存失败：无法读取配置文件"))) << p.last_toast().toStdString();
}

TEST(ImportFiles, YamlFilesFilesWithoutNodesAndUnreadableOnes) {
  Profile p;
  test::TempDir files("import");
  // A byte-order mark and a byte that is not UTF-8 do not stop the document.
  const std::string yaml =
      write_file(files, "订阅 a.yaml",
                 "\xEF\xBB\xBFproxies:\n"
                 "  - {name: \"香港 01\xFF\", type: ss, server: hk.example, port: 8388, "
                 "cipher: aes-256-gcm, password: pw}\n"
                 "  - {name: JP, type: vmess, server: jp.example, port: 443, uuid: u}\n"
                 "  - {name: 剩余流量 3G, type: ss, server: i, port: 1, cipher: m, password: x}\n");
  const std::string empty = write_file(files, "notes.txt", "nothing here\n");
  const std::string missing = files.str() + "/gone.yaml";

  import_files(nullptr, *p.store, p.toast,
               {QString::fromStdString(yaml), QString::fromStdString(missing), QString::fromStdString(empty)});
  // Only files that gave nodes are counted, so one of the three. Its document has three entries,
  // but the one named "剩余流量 3G" is a line about remaining traffic and is not imported, which
  // leaves two.
  EXPECT_EQ(p.last_toast(), QStringLiteral("从 1 个文件导入 2 个节点"));
  EXPECT_TRUE(logged(QStringLiteral("OK"), QStringLiteral("文件导入：订阅 a.yaml，共 2 个节点")));
  bool read_failure_logged = false;
  // Only the beginning of the message is compared, up to the colon after the path. What follows is
  // the reason for the failure, whose wording this test does not fix.
  for (const app_logger::Entry& e : app_logger::recent_buffer())
    read_failure_logged |= e.level == QLatin1String("INFO") &&
                           e.message.startsWith(QStringLiteral("导入文件读取失败 ") + QString::fromStdString(missing) +
                                                QStringLiteral(": "));
  EXPECT_TRUE(read_failure_logged);
  const Json disk = p.on_disk();
  ASSERT_EQ(disk["proxies"].size(), 2u);
  // The name comes back without the stray byte, and the byte-order mark did not hide the "proxies"
  // key.
  EXPECT_EQ(disk["proxies"][0]["name"], "香港 01");
  EXPECT_EQ(disk["proxies"][1]["type"], "vmess");

  // Files without nodes: the profile is not saved. A device without end is read up to the
  // largest subscription and no further.
  int saves = 0;
  // Connected only now, so the successful import above is not counted and the expected number is
  // zero.
  QObject::connect(p.store.get(), &Store::changed, [&] { ++saves; });
  // A device such as /dev/zero reports a size of 0, so looking at the size beforehand would let it
  // through. The limit has to be applied while reading.
  import_files(nullptr, *p.store, p.toast,
               {QString::fromStdString(empty), QString::fromStdString(missing), QStringLiteral("/dev/zero")});
  // The file left out is told in the toast, not only in the log.
  EXPECT_EQ(p.last_toast(), QStringLiteral("所选文件没有解析到有效节点；zero：文件超过 32 MB，未导入"));
  EXPECT_TRUE(logged(QStringLiteral("INFO"), QStringLiteral("导入文件读取失败 /dev/zero: 文件超过 32 MB")));
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(p.proxies().size(), 2u);
}

// Nodes past the limit of one text are left out, and the toast says so.
TEST(ImportFiles, NodesPastTheLimitAreToldInTheToast) {
  Profile p;
  test::TempDir files("many");
  std::string links;
  // The loop runs up to and including the limit, which makes exactly one link too many. Each host
  // has its own number, so no two links are the same node.
  for (std::size_t i = 0; i <= MAX_SUBSCRIPTION_NODES; ++i)
    links += "trojan://pw@h" + std::to_string(i) + ".example:443\n";
  const std::string many = write_file(files, "many.txt", links);
  import_files(nullptr, *p.store, p.toast, {QString::fromStdString(many), QStringLiteral("/dev/zero")});
  // The limit is written out as 50000 in this text, so a new value of MAX_SUBSCRIPTION_NODES needs
  // a new text here too. The notes on the two files follow the main message one after the other,
  // in the order the files were given.
  EXPECT_EQ(p.last_toast(), QStringLiteral("从 1 个文件导入 50000 个节点；many.txt：只导入了前 50000 个节点；"
                                           "zero：文件超过 32 MB，未导入"));
  EXPECT_EQ(p.proxies().size(), MAX_SUBSCRIPTION_NODES);
}

TEST(DeleteNode, AsksFirstAndRemovesEveryCopy) {
  // The node to delete exists twice under one id, by hand and in a subscription, and is also the
  // selected one. Its name holds markup, to see how the question shows it.
  Profile p(R"({"proxies":[{"id":"aaaaaaaaaaaa","type":"socks","name":"手动 <b>A</b>","server":"a","port":1},
                            {"id":"bbbbbbbbbbbb","type":"socks","name":"B","server":"b","port":1}],
                "subscriptions":[{"id":"s1","name":"订阅","url":"","ua":"","updated_at":"从未","info":[],
                  "nodes":[{"id":"aaaaaaaaaaaa","type":"socks","name":"copy","server":"c","port":2,"source_sub":"s1"},
                           {"id":"cccccccccccc","type":"socks","name":"C","server":"c","port":1,"source_sub":"s1"}]}],
                "selected":"aaaaaaaaaaaa"})");
  struct Answer {
    bool yes;
    std::size_t proxies_left;
  };
  // The refusal has to come first: after the accepted round the node is gone, and there would be
  // nothing left to ask about.
  for (const Answer a : {Answer{false, 2}, Answer{true, 1}}) {
    QString body;
    test::on_next_modal([&](QDialog* dlg) {
      body = dlg->findChild<QLabel*>(QStringLiteral("MsgBody"))->text();
      QTest::mouseClick(test::button_named(dlg, a.yes ? "MsgOk" : "MsgCancel"), Qt::LeftButton);
    });
    delete_node(nullptr, *p.store, "aaaaaaaaaaaa", p.toast);
    // The name is escaped before it goes into the message, so <b> arrives as &lt;b&gt; and the
    // user reads the name as it is stored instead of seeing a bold A.
    EXPECT_TRUE(body.contains(QStringLiteral("确定要删除节点「手动 &lt;b&gt;A&lt;/b&gt;」吗？"))) << body.toStdString();
    EXPECT_EQ(p.proxies().size(), a.proxies_left);
  }
  EXPECT_EQ(p.last_toast(), QStringLiteral("已删除"));
  // One toast for two rounds: answering no is silent.
  EXPECT_EQ(p.toasts.size(), 1);
  const Json disk = p.on_disk();
  ASSERT_EQ(disk["proxies"].size(), 1u);
  EXPECT_EQ(disk["proxies"][0]["id"], "bbbbbbbbbbbb");
  ASSERT_EQ(disk["subscriptions"][0]["nodes"].size(), 1u);
  EXPECT_EQ(disk["subscriptions"][0]["nodes"][0]["id"], "cccccccccccc");
  // The deleted node was the selected one, so the selection is emptied instead of pointing to an
  // id that no longer exists.
  EXPECT_TRUE(disk["selected"].is_null());

  // No node or an id that is gone: no question, no message.
  delete_node(nullptr, *p.store, "", p.toast);
  // No handler is waiting for a dialog at this point, so a question would find nobody to answer
  // it.
  delete_node(nullptr, *p.store, "aaaaaaaaaaaa", p.toast);
  EXPECT_EQ(p.toasts.size(), 1);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// The message boxes' body text stays readable on the dark dialog background.
TEST(MessageBoxTheme, BodyColourFollowsTheTheme) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  struct Case {
    const theme::Palette* palette;
    QColor body;
  };
  for (const Case& c :
       {Case{&theme::LIGHT, QColor(QStringLiteral("#4a5066"))}, Case{&theme::DARK, theme::DARK.text_soft}}) {
    // The style sheet is set before the box is created, and the colour is read from the label
    // while the box is open, when the sheet has been applied to it.
    app->setStyleSheet(theme::qss(*c.palette));
    QColor seen;
    test::on_next_modal([&](QDialog* dlg) {
      seen = dlg->findChild<QLabel*>(QStringLiteral("MsgBody"))->palette().color(QPalette::WindowText);
      dlg->reject();
    });
    confirm_box(nullptr, QStringLiteral("删除节点"), QStringLiteral("确定要删除吗？"));
    EXPECT_EQ(seen, c.body) << c.palette->name.toStdString();
  }
  // The style sheet belongs to the whole application and would otherwise carry over into the tests
  // that run afterwards in the same process.
  app->setStyleSheet(QString());
}

TEST(NodeEditScreens, Screenshots) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  const QString check = QCoreApplication::applicationDirPath() + QStringLiteral("/assets/check.png");
  Profile p(R"({"proxies":[{"id":"aaaaaaaaaaaa","type":"vless","name":"香港 IPLC 01","server":"a","port":1}]})");
  for (const theme::Palette* pal : {&theme::LIGHT, &theme::DARK}) {
    app->setStyleSheet(theme::qss(*pal, check));
    const std::string suffix = "_" + pal->name.toStdString();
    // Each form opens a different set of rows. The hysteria2 form leaves out the server, so that
    // pressing save is refused and the picture shows the error line.
    const Fields forms[] = {
        {{"type", "shadowsocks"}, {"name", "香港 01"}, {"server", "hk.example"}, {"port", "8388"}, {"secret", "pw"}},
        {{"type", "vless"},
         {"server", "jp.example"},
         {"port", "443"},
         {"secret", "uuid"},
         {"transport", "ws"},
         {"path", "/ray"},
         {"reality", "PBK"}},
        {{"type", "wireguard"}, {"server", "wg.example"}, {"port", "51820"}},
        {{"type", "hysteria2"}, {"port", "443"}, {"secret", "pw"}, {"up_mbps", "50"}},
    };
    for (const Fields& form : forms) {
      const std::string name = "node_dialog_" + form.at("type") + suffix;
      // The name is captured by value and the form by reference. The reference is good because
      // add_node runs the handler and returns within the same round of the loop.
      test::on_next_modal([&, name](QDialog* d) {
        auto* dlg = qobject_cast<NodeDialog*>(d);
        fill(*dlg, form);
        // The last one shows a refused save.
        if (form.at("type") == "hysteria2") QTest::mouseClick(test::button_named(dlg, "Primary"), Qt::LeftButton);
        // Which rows are shown depends on the type, so the dialog is fitted again after filling
        // and before the picture is taken.
        dlg->adjustSize();
        test::save_shot(dlg, name);
        dlg->reject();
      });
      add_node(nullptr, *p.store, p.toast);
    }
    // The editor of a node the core rejected: the reason above the form.
    Json marked = Json::parse(EDITABLE)[0];
    Json unusable = marked;
    unusable["_unusable"] = "initialize outbound[1]: decode public_key: illegal base64 data at input byte 2";
    // The loop goes over pointers to the two records, so the body can tell them apart by address
    // when it picks the file name and decides whether to check the warning line.
    for (const Json* node : {&marked, &unusable}) {
      NodeDialog dlg(*node);
      dlg.show();
      dlg.adjustSize();
      test::save_shot(&dlg, (node == &marked ? "node_dialog_edit" : "node_dialog_edit_unusable") + suffix);
      if (node == &unusable) {
        // Checked for the marked node only, since the editor of a usable node has no such line.
        // The colour must be the current theme's own.
        EXPECT_EQ(dlg.unusable_line()->palette().color(QPalette::WindowText), pal->bad) << suffix;
      }
    }
    test::on_next_modal([&](QDialog* dlg) {
      dlg->findChild<QTextEdit*>(QStringLiteral("PasteText"))
          ->setPlainText(QStringLiteral("vless://u@a.example:443#香港 01\ntrojan://pw@b.example:443#日本 02"));
      test::save_shot(dlg, "paste_dialog" + suffix);
      dlg->reject();
    });
    paste_import(nullptr, *p.store, p.toast);
    test::on_next_modal([&](QDialog* dlg) {
      test::save_shot(dlg, "delete_confirm" + suffix);
      dlg->reject();
    });
    delete_node(nullptr, *p.store, "aaaaaaaaaaaa", p.toast);
  }
  app->setStyleSheet(QString());
  // Each dialog was rejected, so neither the new nodes nor the deletion may have reached the
  // profile.
  EXPECT_EQ(p.proxies().size(), 1u);
}

}  // namespace
}  // namespace orvane
