#include "ui/nodes/node_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <optional>

#include "common/text.h"
#include "engine/engine.h"
#include "nodes/node_id.h"
#include "ui/json_text.h"
#include "ui/main_window.h"

namespace orvane {
namespace {

// Types whose rows are shown only for them; rows not listed are always shown.
struct RowRule {
  const char* key;
  QStringList types;       // shown for these types (empty: any type)
  QStringList transports;  // shown for these transports (empty: any transport)
};

const RowRule ROW_RULES[] = {
    {"method", {QStringLiteral("shadowsocks")}, {}},
    {"privkey", {QStringLiteral("wireguard")}, {}},
    {"wg_local", {QStringLiteral("wireguard")}, {}},
    {"flow", {QStringLiteral("vless")}, {}},
    {"reality", {QStringLiteral("vless"), QStringLiteral("wireguard")}, {}},
    {"reality_sid", {QStringLiteral("vless")}, {}},
    {"username", {QStringLiteral("socks"), QStringLiteral("http"), QStringLiteral("ssh")}, {}},
    {"up_mbps", {QStringLiteral("hysteria"), QStringLiteral("hysteria2")}, {}},
    {"down_mbps", {QStringLiteral("hysteria"), QStringLiteral("hysteria2")}, {}},
    {"obfs_password", {QStringLiteral("hysteria"), QStringLiteral("hysteria2")}, {}},
    {"path", {}, {QStringLiteral("ws"), QStringLiteral("grpc"), QStringLiteral("h2")}},
    {"host", {}, {QStringLiteral("ws"), QStringLiteral("h2")}},
};

std::string utf8(const QString& s) { return s.toStdString(); }

// A whole number of Mbit/s; nothing for text that is not one (empty counts as 0).
std::optional<std::int64_t> mbps(const QString& text) {
  if (text.isEmpty()) return 0;
  const std::optional<std::int64_t> v = parse_int(utf8(text));
  if (!v || *v < 0 || *v > 1000000) return std::nullopt;
  return v;
}

// The pieces of a comma-separated list, trimmed, without empty ones.
QStringList pieces(const QString& text) {
  QStringList out;
  for (const QString& p : text.split(QLatin1Char(','))) {
    const QString t = p.trimmed();
    if (!t.isEmpty()) out << t;
  }
  return out;
}

// A yes/no field as the readers take it: true, a non-zero number, or the text "true" / "1".
bool truthy(const Node& node, const char* key) {
  const auto it = node.find(key);
  if (it == node.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return it->get<std::string>() == "true" || it->get<std::string>() == "1";
  return false;
}

// A field that may be one text or a list of texts, as one line joined by `sep`.
QString joined(const Node& node, const char* key, const QString& sep) {
  const auto it = node.find(key);
  if (it == node.end()) return {};
  if (!it->is_array()) return json_text(node, key);
  QStringList parts;
  for (const Json& v : *it)
    if (v.is_string()) parts << QString::fromStdString(v.get<std::string>());
  return parts.join(sep);
}

// Picks `text` in a combo box, adding it first when the box does not offer it (a value another
// source wrote), so the form shows what the node holds. Empty text leaves the box as it is.
void pick(QComboBox* box, const QString& text) {
  if (text.isEmpty()) return;
  if (box->findText(text) < 0) box->addItem(text);
  box->setCurrentText(text);
}

}  // namespace

NodeDialog::NodeDialog(QWidget* parent) : QDialog(parent) { _build(); }

NodeDialog::NodeDialog(const Node& node, QWidget* parent) : QDialog(parent) {
  _build();
  if (!node.is_object()) return;
  _original = node;
  if (const std::string why = left_out_reason(node); !why.empty()) {
    // A framed line: the frame's layout, not the style sheet, gives the room around the text, so
    // a reason that wraps still gets the height it needs.
    auto* box = new QFrame(this);
    box->setObjectName(QStringLiteral("NodeUnusableBox"));
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(10, 6, 10, 6);
    _unusable = new QLabel(QStringLiteral("不可用：") + QString::fromStdString(why), box);
    _unusable->setObjectName(QStringLiteral("NodeUnusable"));
    _unusable->setTextFormat(Qt::PlainText);
    _unusable->setWordWrap(true);
    col->addWidget(_unusable);
    _form->insertRow(0, box);
    // The form sizes its rows before the label knows its width: reserve the wrapped height at the
    // narrowest the dialog can be, so a long reason is never cut.
    _unusable->ensurePolished();
    const int room = minimumWidth() - 2 * 12 - 20;
    _unusable->setMinimumHeight(
        _unusable->fontMetrics().boundingRect(QRect(0, 0, room, 4000), Qt::TextWordWrap, _unusable->text()).height());
  }
  _fill(node);
  _baseline = _form_node();
  _error->hide();
}

void NodeDialog::_build() {
  setWindowTitle(QStringLiteral("节点配置"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setMinimumWidth(500);

  _form = new QFormLayout(this);
  _form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  _form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

  _line(QStringLiteral("name"), QStringLiteral("名称"));
  _type = new QComboBox(this);
  _type->addItems(NODE_TYPES);
  _fields.insert(QStringLiteral("type"), _type);
  _form->addRow(QStringLiteral("类型"), _type);
  _line(QStringLiteral("server"), QStringLiteral("服务器地址"));
  _line(QStringLiteral("port"), QStringLiteral("端口"), QStringLiteral("1–65535"));
  _line(QStringLiteral("username"), QStringLiteral("用户名"), QStringLiteral("可空；ssh 默认 root"));
  _line(QStringLiteral("secret"), QStringLiteral("密码 / UUID"));
  _line(QStringLiteral("uuid"), QStringLiteral("UUID（vmess/vless/tuic）"));
  _method = new QComboBox(this);
  _method->addItems(SS_METHODS);
  _fields.insert(QStringLiteral("method"), _method);
  _form->addRow(QStringLiteral("加密方式（SS）"), _method);
  _line(QStringLiteral("sni"), QStringLiteral("SNI / 伪装域名"));
  _transport = new QComboBox(this);
  _transport->addItems(TRANSPORTS);
  _fields.insert(QStringLiteral("transport"), _transport);
  _form->addRow(QStringLiteral("传输层"), _transport);
  _line(QStringLiteral("path"), QStringLiteral("路径 / serviceName"));
  _line(QStringLiteral("host"), QStringLiteral("Host 伪装头 / HTTP Host"));
  _line(QStringLiteral("flow"), QStringLiteral("flow（vless vision）"));
  _line(QStringLiteral("reality"), QStringLiteral("Reality 公钥 / WG 公钥"));
  _line(QStringLiteral("reality_sid"), QStringLiteral("Reality Short ID"), QStringLiteral("可空"));
  _line(QStringLiteral("privkey"), QStringLiteral("WireGuard 私钥"));
  _line(QStringLiteral("wg_local"), QStringLiteral("WireGuard 本地地址"), QStringLiteral("10.0.0.2/32, fd00::2/128"));
  _line(QStringLiteral("up_mbps"), QStringLiteral("上行带宽（Mbps）"), QStringLiteral("hysteria 必填，hysteria2 可空"));
  _line(QStringLiteral("down_mbps"), QStringLiteral("下行带宽（Mbps）"),
        QStringLiteral("hysteria 必填，hysteria2 可空"));
  _line(QStringLiteral("obfs_password"), QStringLiteral("混淆密码（obfs）"), QStringLiteral("可空"));
  _tls = new QCheckBox(QStringLiteral("启用 TLS"), this);
  _tls->setChecked(true);
  _fields.insert(QStringLiteral("tls"), _tls);
  _form->addRow(_tls);
  _insecure = new QCheckBox(QStringLiteral("跳过证书验证（allowInsecure）"), this);
  _fields.insert(QStringLiteral("insecure"), _insecure);
  _form->addRow(_insecure);
  _line(QStringLiteral("alpn"), QStringLiteral("ALPN"), QStringLiteral("h3,h2,http/1.1（可空）"));

  // Why "保存" did not close the dialog; empty and hidden until then.
  _error = new QLabel(this);
  _error->setObjectName(QStringLiteral("FormError"));
  _error->setTextFormat(Qt::PlainText);
  _error->setWordWrap(true);
  _error->setStyleSheet(QStringLiteral("color: #e5484d; font-weight: 600;"));
  _error->hide();
  _form->addRow(_error);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* cancel = new QPushButton(QStringLiteral("取消"), this);
  cancel->setObjectName(QStringLiteral("Ghost"));
  auto* save = new QPushButton(QStringLiteral("保存"), this);
  save->setObjectName(QStringLiteral("Primary"));
  save->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  _form->addRow(buttons);
  connect(save, &QPushButton::clicked, this, &NodeDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &NodeDialog::reject);

  connect(_type, &QComboBox::currentTextChanged, this, &NodeDialog::_apply_visibility);
  connect(_transport, &QComboBox::currentTextChanged, this, &NodeDialog::_apply_visibility);
  _apply_visibility();
  apply_hand_cursors(this);
}

void NodeDialog::_fill(const Node& node) {
  const auto set = [this](const char* key, const QString& text) {
    if (auto* edit = qobject_cast<QLineEdit*>(_fields.value(QLatin1String(key)))) edit->setText(text);
  };
  // The type first: it decides which rows are shown, never what they hold.
  pick(_type, json_text(node, "type"));
  set("name", json_text(node, "name"));
  set("server", json_text(node, "server"));
  set("port", json_text(node, "port"));
  set("username", json_text(node, "username"));
  set("secret", json_text(node, "password"));
  set("uuid", json_text(node, "uuid"));
  pick(_method, json_text(node, "method"));
  set("sni", json_text(node, "sni"));
  pick(_transport, json_text(node, "transport"));
  set("path", json_text(node, "path"));
  set("host", json_text(node, "host_header"));
  set("flow", json_text(node, "flow"));
  set("reality", json_text(node, "reality_pbk"));
  set("reality_sid", json_text(node, "reality_sid"));
  set("privkey", json_text(node, "private_key"));
  set("wg_local", joined(node, "wg_local", QStringLiteral(", ")));
  for (const char* key : {"up_mbps", "down_mbps"}) {
    const QString v = json_text(node, key);
    set(key, v == QLatin1String("0") ? QString() : v);
  }
  set("obfs_password", json_text(node, "obfs_password"));
  _tls->setChecked(truthy(node, "tls"));
  _insecure->setChecked(truthy(node, "insecure"));
  set("alpn", joined(node, "alpn", QStringLiteral(",")));
}

QLineEdit* NodeDialog::_line(const QString& key, const QString& label, const QString& placeholder) {
  auto* edit = new QLineEdit(this);
  edit->setObjectName(QStringLiteral("field_") + key);
  if (!placeholder.isEmpty()) edit->setPlaceholderText(placeholder);
  _fields.insert(key, edit);
  _form->addRow(label, edit);
  return edit;
}

QString NodeDialog::_text(const QString& key) const {
  const auto* edit = qobject_cast<const QLineEdit*>(_fields.value(key));
  return edit ? edit->text().trimmed() : QString();
}

bool NodeDialog::row_shown(const QString& key) const { return _shown.value(key, _fields.contains(key)); }

void NodeDialog::_apply_visibility() {
  const QString type = _type->currentText();
  const QString transport = _transport->currentText();
  for (const RowRule& rule : ROW_RULES) {
    const bool show = (rule.types.isEmpty() || rule.types.contains(type)) &&
                      (rule.transports.isEmpty() || rule.transports.contains(transport));
    const QString key = QLatin1String(rule.key);
    QWidget* field = _fields.value(key);
    _shown.insert(key, show);
    field->setVisible(show);
    if (QWidget* label = _form->labelForField(field)) label->setVisible(show);
  }
  _error->hide();
  if (isVisible()) adjustSize();
}

Node NodeDialog::get_node() const { return _original ? apply_to(*_original) : _form_node(); }

Node NodeDialog::apply_to(const Node& record) const {
  const Node edited = _form_node();
  // What the user changed is what differs from the form as it was filled; everything else stays
  // as the record has it (a value the form would write in another shape, a key it never shows).
  Node n = record.is_object() ? record : Node::object();
  for (const auto& item : edited.items()) {
    if (item.key() == "id") continue;
    const auto before = _baseline.find(item.key());
    if (before == _baseline.end() || *before != item.value()) n[item.key()] = item.value();
  }
  for (const auto& item : _baseline.items())
    if (!edited.contains(item.key())) n.erase(item.key());
  n.erase(UNUSABLE_KEY);
  if (!n.contains("id")) n["id"] = edited["id"];
  return n;
}

Node NodeDialog::_form_node() const {
  const QString type = _type->currentText();
  const QString server = _text(QStringLiteral("server"));
  QString name = _text(QStringLiteral("name"));
  if (name.isEmpty()) name = type + QLatin1Char('-') + server;
  const QString secret = _text(QStringLiteral("secret"));
  QString uuid = _text(QStringLiteral("uuid"));
  // The secret doubles as the UUID for the types that log in with one. For ssh the UUID is read
  // as the user name, so the password must not end up there.
  if (uuid.isEmpty() && type != QLatin1String("ssh")) uuid = secret;
  const QString reality_pbk = _text(QStringLiteral("reality"));

  Node n = Node::object();
  n["id"] = nodes::detail::_new_id();
  n["type"] = utf8(type);
  n["name"] = utf8(name);
  n["server"] = utf8(server);
  n["port"] = parse_int(utf8(_text(QStringLiteral("port")))).value_or(0);
  n["password"] = utf8(secret);
  n["uuid"] = utf8(uuid);
  n["method"] = utf8(_method->currentText());
  n["sni"] = utf8(_text(QStringLiteral("sni")));
  n["tls"] = _tls->isChecked();
  n["insecure"] = _insecure->isChecked();
  n["alpn"] = utf8(_text(QStringLiteral("alpn")));
  n["transport"] = utf8(_transport->currentText());
  n["path"] = utf8(_text(QStringLiteral("path")));
  n["host_header"] = utf8(_text(QStringLiteral("host")));
  n["flow"] = utf8(_text(QStringLiteral("flow")));
  n["reality_pbk"] = utf8(reality_pbk);
  n["private_key"] = utf8(_text(QStringLiteral("privkey")));

  // Keys only some types use, written for them when given.
  const QString username = _text(QStringLiteral("username"));
  if (!username.isEmpty() &&
      (type == QLatin1String("socks") || type == QLatin1String("http") || type == QLatin1String("ssh")))
    n["username"] = utf8(username);
  if (type == QLatin1String("vless") && !reality_pbk.isEmpty()) {
    // A public key is what REALITY needs: with one, the node speaks REALITY.
    n["reality"] = true;
    const QString sid = _text(QStringLiteral("reality_sid"));
    if (!sid.isEmpty()) n["reality_sid"] = utf8(sid);
  }
  if (type == QLatin1String("hysteria") || type == QLatin1String("hysteria2")) {
    for (const char* key : {"up_mbps", "down_mbps"}) {
      const std::int64_t v = mbps(_text(QLatin1String(key))).value_or(0);
      if (v > 0) n[key] = v;
    }
    const QString obfs = _text(QStringLiteral("obfs_password"));
    if (!obfs.isEmpty()) n["obfs_password"] = utf8(obfs);
  }
  if (type == QLatin1String("wireguard")) {
    const QStringList local = pieces(_text(QStringLiteral("wg_local")));
    if (!local.isEmpty()) {
      Node list = Node::array();
      for (const QString& a : local) list.push_back(utf8(a));
      n["wg_local"] = std::move(list);
      // The configuration reads the interface address from `sni`.
      n["sni"] = utf8(local.front());
    }
  }
  return n;
}

QString NodeDialog::problem(QWidget** focus) const {
  const QString type = _type->currentText();
  const auto fail = [&](const char* key, const QString& why) {
    if (focus) *focus = _fields.value(QLatin1String(key));
    return why;
  };
  const QString server = _text(QStringLiteral("server"));
  if (server.isEmpty()) return fail("server", QStringLiteral("请填写服务器地址"));
  for (const QChar c : server) {
    if (c.isSpace() || c == QLatin1Char('/'))
      return fail("server", QStringLiteral("服务器地址只填域名或 IP，不含空格、协议和路径"));
  }
  const QString port_text = _text(QStringLiteral("port"));
  if (port_text.isEmpty()) return fail("port", QStringLiteral("请填写端口（1–65535）"));
  const std::optional<std::int64_t> port = parse_int(utf8(port_text));
  if (!port || *port < 1 || *port > 65535) return fail("port", QStringLiteral("端口必须是 1 到 65535 之间的整数"));

  const QString secret = _text(QStringLiteral("secret"));
  const QString uuid = _text(QStringLiteral("uuid"));
  if (type == QLatin1String("vmess") || type == QLatin1String("vless")) {
    if (secret.isEmpty() && uuid.isEmpty()) return fail("secret", QStringLiteral("请填写 UUID"));
  } else if (type == QLatin1String("tuic")) {
    if (uuid.isEmpty()) return fail("uuid", QStringLiteral("tuic 需要填写 UUID"));
    if (secret.isEmpty()) return fail("secret", QStringLiteral("tuic 需要填写密码"));
  } else if (type == QLatin1String("wireguard")) {
    if (_text(QStringLiteral("privkey")).isEmpty()) return fail("privkey", QStringLiteral("请填写 WireGuard 私钥"));
    if (_text(QStringLiteral("reality")).isEmpty())
      return fail("reality", QStringLiteral("请填写对端的 WireGuard 公钥"));
    if (_text(QStringLiteral("wg_local")).isEmpty() && _text(QStringLiteral("sni")).isEmpty())
      return fail("wg_local", QStringLiteral("请填写 WireGuard 本地地址"));
  } else if (type == QLatin1String("shadowsocks")) {
    if (secret.isEmpty() && _method->currentText() != QLatin1String("none"))
      return fail("secret", QStringLiteral("请填写密码"));
  } else if (type == QLatin1String("trojan") || type == QLatin1String("hysteria2") || type == QLatin1String("anytls") ||
             type == QLatin1String("shadowtls")) {
    if (secret.isEmpty()) return fail("secret", QStringLiteral("请填写密码"));
  }
  if (type == QLatin1String("hysteria") || type == QLatin1String("hysteria2")) {
    for (const char* key : {"up_mbps", "down_mbps"}) {
      const QString text = _text(QLatin1String(key));
      if (!mbps(text)) return fail(key, QStringLiteral("带宽请填写整数（Mbps）"));
      if (type == QLatin1String("hysteria") && (text.isEmpty() || *mbps(text) == 0))
        return fail(key, QStringLiteral("hysteria 需要填写上行和下行带宽"));
    }
  }
  return {};
}

void NodeDialog::accept() {
  QWidget* focus = nullptr;
  const QString why = problem(&focus);
  if (why.isEmpty()) {
    QDialog::accept();
    return;
  }
  _error->setText(why);
  _error->show();
  if (focus) focus->setFocus();
}

}  // namespace orvane
