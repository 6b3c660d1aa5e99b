#pragma once
// The node editor: one form for a hand-made node of any supported type, empty for a new node or
// filled from an existing one. Rows that do not apply to the chosen type or transport are hidden
// but keep their values. "保存" checks the form and stays open with the reason shown when
// something is missing or malformed. UI thread only.
#include <QDialog>
#include <QHash>
#include <QString>
#include <QStringList>
#include <optional>

#include "nodes/node.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;

namespace orvane {

// The choices of the editor's combo boxes, in their order.
inline const QStringList NODE_TYPES = {
    QStringLiteral("shadowsocks"), QStringLiteral("vmess"),    QStringLiteral("vless"),     QStringLiteral("trojan"),
    QStringLiteral("hysteria2"),   QStringLiteral("hysteria"), QStringLiteral("tuic"),      QStringLiteral("wireguard"),
    QStringLiteral("ssh"),         QStringLiteral("anytls"),   QStringLiteral("shadowtls"), QStringLiteral("socks"),
    QStringLiteral("http")};
inline const QStringList SS_METHODS = {QStringLiteral("aes-256-gcm"),
                                       QStringLiteral("aes-128-gcm"),
                                       QStringLiteral("chacha20-ietf-poly1305"),
                                       QStringLiteral("xchacha20-ietf-poly1305"),
                                       QStringLiteral("2022-blake3-aes-256-gcm"),
                                       QStringLiteral("2022-blake3-aes-128-gcm"),
                                       QStringLiteral("2022-blake3-chacha20-poly1305"),
                                       QStringLiteral("none"),
                                       QStringLiteral("aes-128-cfb"),
                                       QStringLiteral("aes-256-cfb"),
                                       QStringLiteral("rc4-md5"),
                                       QStringLiteral("chacha20-ietf")};
inline const QStringList TRANSPORTS = {QStringLiteral("tcp"), QStringLiteral("ws"), QStringLiteral("grpc"),
                                       QStringLiteral("h2"), QStringLiteral("quic")};

class NodeDialog : public QDialog {
  Q_OBJECT
 public:
  explicit NodeDialog(QWidget* parent = nullptr);
  // The editor of an existing node: every row filled from `node`. A node the configuration leaves
  // out shows why in a warning line above the form.
  explicit NodeDialog(const Node& node, QWidget* parent = nullptr);

  // A new node: the node the form describes, with a new id. The keys every hand-made node carries
  // are written for every type (also those of hidden rows); the keys only some types use are
  // written for those types when filled in.
  // An edited node: the record it was opened with, same id, with what the user changed in the
  // form written over it. Keys the form does not show are kept, a key the form no longer gives
  // (a field cleared, a type changed) goes, and the core's unusable mark is dropped.
  Node get_node() const;
  // The edit applied to `record` (the node as the profile holds it now, which may have changed
  // while the dialog was open, such as a new latency): the same rules as get_node.
  Node apply_to(const Node& record) const;
  bool editing() const { return _original.has_value(); }

  // Why the form cannot be saved, or empty when it can. `focus` receives the control to fix.
  QString problem(QWidget** focus = nullptr) const;

  // The control of a row by its key ("name", "type", "server", "port", "username", "secret",
  // "uuid", "method", "sni", "transport", "path", "host", "flow", "reality", "reality_sid",
  // "privkey", "wg_local", "up_mbps", "down_mbps", "obfs_password", "tls", "insecure", "alpn");
  // null for an unknown key.
  QWidget* field(const QString& key) const { return _fields.value(key); }
  // Whether the row of that key is shown by the type and transport rules.
  bool row_shown(const QString& key) const;

  void accept() override;

  // The "不可用：…" line of an edited node the configuration leaves out; null otherwise.
  QLabel* unusable_line() const { return _unusable; }

 private:
  void _build();
  void _fill(const Node& node);
  Node _form_node() const;
  QLineEdit* _line(const QString& key, const QString& label, const QString& placeholder = {});
  void _apply_visibility();
  QString _text(const QString& key) const;

  QFormLayout* _form = nullptr;
  QComboBox* _type = nullptr;
  QComboBox* _method = nullptr;
  QComboBox* _transport = nullptr;
  QCheckBox* _tls = nullptr;
  QCheckBox* _insecure = nullptr;
  QLabel* _error = nullptr;
  QLabel* _unusable = nullptr;
  // When editing: the record as opened, and what the form gave right after it was filled (what
  // the form's node looks like when the user changed nothing).
  std::optional<Node> _original;
  Node _baseline;
  QHash<QString, QWidget*> _fields;
  QHash<QString, bool> _shown;
};

}  // namespace orvane
