#pragma once
// The node editor: one form for a hand-made node of any supported type. Rows that do not apply to
// the chosen type or transport are hidden but keep their values. "保存" checks the form and stays
// open with the reason shown when something is missing or malformed. UI thread only.
#include <QDialog>
#include <QHash>
#include <QString>
#include <QStringList>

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

  // The node the form describes, with a new id. The keys every hand-made node carries are written
  // for every type (also those of hidden rows); the keys only some types use are written for those
  // types when filled in.
  Node get_node() const;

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

 private:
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
  QHash<QString, QWidget*> _fields;
  QHash<QString, bool> _shown;
};

}  // namespace orvane
