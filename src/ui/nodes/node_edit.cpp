#include "ui/nodes/node_edit.h"
#include "ui/json_text.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>

#include "engine/engine.h"
#include "log/app_logger.h"
#include "nodes/subscription_text.h"
#include "store/config_store.h"
#include "ui/main_window.h"
#include "ui/message_boxes.h"
#include "ui/nodes/node_dialog.h"

namespace orvane {
namespace {

QString node_name(const Json& node) { return json_text(node, "name"); }

Json& hand_made(Store& store) {
  Json& list = store.data()["proxies"];
  if (!list.is_array()) list = Json::array();
  return list;
}

// Saves after an import or edit; on failure the user hears why instead of the success text (the
// change stays in memory until a later save succeeds).
bool saved(Store& store, const ToastFn& toast) {
  const Status status = store.save();
  if (status.ok()) return true;
  toast(QStringLiteral("保存失败：") + QString::fromStdString(status.error()));
  return false;
}

// "，跳过 …" after an import's count, when some of the text could not be read, and
// "，不支持的协议：ssr" when some of it was links or entries of protocols without support.
QString skipped_note(std::size_t skipped, const std::string& unsupported = {}) {
  QString note;
  if (skipped > 0) note = QStringLiteral("，跳过 %1 条无法识别的内容").arg(static_cast<qulonglong>(skipped));
  if (!unsupported.empty()) note += QStringLiteral("，") + QString::fromStdString(unsupported);
  return note;
}

// What the user hears when an import left nodes out: past the node limit, or a file too large.
QString over_limit_note() {
  return QStringLiteral("只导入了前 %1 个节点").arg(static_cast<qulonglong>(MAX_SUBSCRIPTION_NODES));
}
QString too_large_note() {
  return QStringLiteral("文件超过 %1 MB，未导入").arg(static_cast<qulonglong>(MAX_SUBSCRIPTION_BYTES >> 20));
}

// The file's text as UTF-8 without a byte-order mark and without bytes that are not UTF-8 (a
// replacement character written in the file goes with them; no share link or document needs one).
// `too_large` tells a file over the largest subscription from other failures.
Result<std::string> read_text(const QString& path, bool& too_large) {
  too_large = false;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return fail(file.errorString().toStdString());
  // Nothing larger can hold a subscription (the parser gives no nodes for it), and reading it
  // would only hold up the window. Read with a limit: a device file has no size to check first.
  QByteArray bytes = file.read(static_cast<qint64>(MAX_SUBSCRIPTION_BYTES) + 1);
  if (file.error() != QFileDevice::NoError) return fail(file.errorString().toStdString());
  if (static_cast<std::size_t>(bytes.size()) > MAX_SUBSCRIPTION_BYTES) {
    too_large = true;
    return fail(QStringLiteral("文件超过 %1 MB").arg(MAX_SUBSCRIPTION_BYTES >> 20).toStdString());
  }
  if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
  return QString::fromUtf8(bytes).remove(QChar(0xFFFD)).toStdString();
}

}  // namespace

std::optional<QString> ask_paste_text(QWidget* parent) {
  QDialog dlg(parent);
  dlg.setWindowTitle(QStringLiteral("粘贴分享链接"));
  dlg.setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  dlg.resize(580, 340);
  auto* col = new QVBoxLayout(&dlg);
  auto* hint = new QLabel(
      QStringLiteral("每行一条，支持 vmess:// / vless:// / trojan:// / ss:// / hysteria2:// / tuic://"), &dlg);
  hint->setTextFormat(Qt::PlainText);
  hint->setWordWrap(true);
  col->addWidget(hint);
  // A text edit in plain-text mode rather than a plain-text edit: the style sheet gives text
  // edits the look of the other inputs in both themes.
  auto* box = new QTextEdit(&dlg);
  box->setObjectName(QStringLiteral("PasteText"));
  box->setAcceptRichText(false);
  if (const QClipboard* clip = QApplication::clipboard()) box->setPlainText(clip->text());
  col->addWidget(box, 1);
  auto* row = new QHBoxLayout;
  row->addStretch();
  auto* go = new QPushButton(QStringLiteral("解析并导入"), &dlg);
  go->setObjectName(QStringLiteral("Primary"));
  row->addWidget(go);
  col->addLayout(row);
  QObject::connect(go, &QPushButton::clicked, &dlg, &QDialog::accept);
  apply_hand_cursors(&dlg);
  box->setFocus();
  if (dlg.exec() != QDialog::Accepted) return std::nullopt;
  return box->toPlainText();
}

void add_node(QWidget* parent, Store& store, const ToastFn& toast) {
  NodeDialog dlg(parent);
  if (dlg.exec() != QDialog::Accepted) return;
  Json node = dlg.get_node();
  if (node.value("server", std::string()).empty()) {
    toast(QStringLiteral("请填写服务器地址"));
    return;
  }
  const QString name = node_name(node);
  hand_made(store).push_back(std::move(node));
  if (saved(store, toast)) toast(QStringLiteral("已添加节点：") + name);
}

void edit_node(QWidget* parent, Store& store, const std::string& node_id, const ToastFn& toast, bool in_use) {
  if (node_id.empty()) return;
  const auto hand_made_at = [&store, &node_id]() -> Json* {
    for (Json& n : hand_made(store))
      if (n.is_object() && n.value("id", Json()) == node_id && json_text(n, "source_sub").isEmpty()) return &n;
    return nullptr;
  };
  const Json* found = store.find_node(node_id);
  if (!found) return;
  if (!hand_made_at()) {
    toast(QStringLiteral("订阅节点来自订阅，下次刷新订阅时会被替换，不能在这里编辑"));
    return;
  }
  const bool was_unusable = found->contains(UNUSABLE_KEY);
  NodeDialog dlg(*found, parent);
  if (dlg.exec() != QDialog::Accepted) return;
  // The profile may have changed while the dialog was open (a latency result, a finished start):
  // the edit goes onto the record as it is now.
  Json* record = hand_made_at();
  if (!record) {
    toast(QStringLiteral("节点已不存在，未保存"));
    return;
  }
  Json node = dlg.apply_to(*record);
  if (node.value("server", std::string()).empty()) {
    toast(QStringLiteral("请填写服务器地址"));
    return;
  }
  const QString name = node_name(node);
  *record = std::move(node);
  if (!saved(store, toast)) return;
  app_logger::info(QStringLiteral("编辑节点：") + name +
                   (was_unusable ? QStringLiteral("（已清除不可用标记）") : QString()));
  toast(QStringLiteral("已保存节点：") + name + (in_use ? QStringLiteral("（重新连接后生效）") : QString()));
}

void paste_import(QWidget* parent, Store& store, const ToastFn& toast) {
  const std::optional<QString> text = ask_paste_text(parent);
  if (!text) return;
  const std::string utf8 = text->toStdString();
  if (utf8.size() > MAX_SUBSCRIPTION_BYTES) {
    toast(QStringLiteral("文本超过 %1 MB，未导入").arg(static_cast<qulonglong>(MAX_SUBSCRIPTION_BYTES >> 20)));
    return;
  }
  ParsedNodes parsed = parse_subscription_nodes(utf8);
  const std::string unsupported = unsupported_protocols_text(parsed);
  if (parsed.nodes.empty()) {
    toast(unsupported.empty() ? QStringLiteral("没有解析到有效节点")
                              : QStringLiteral("没有解析到有效节点（%1）").arg(QString::fromStdString(unsupported)));
    return;
  }
  Json& list = hand_made(store);
  for (Node& n : parsed.nodes) list.push_back(std::move(n));
  if (saved(store, toast))
    toast(QStringLiteral("导入了 %1 个节点").arg(static_cast<qulonglong>(parsed.nodes.size())) +
          skipped_note(parsed.skipped, unsupported) +
          (parsed.over_limit ? QStringLiteral("，") + over_limit_note() : QString()));
}

void import_files(QWidget* parent, Store& store, const ToastFn& toast, const QStringList& files) {
  QStringList paths = files;
  if (paths.isEmpty()) {
    paths =
        QFileDialog::getOpenFileNames(parent, QStringLiteral("选择要导入的配置文件"), QDir::currentPath(),
                                      QStringLiteral("配置文件 (*.yaml *.yml *.json *.conf *.txt);;所有文件 (*.*)"));
  }
  if (paths.isEmpty()) return;
  std::size_t total = 0;
  std::size_t skipped = 0;
  ParsedNodes unsupported_all;  // the protocols without support of every file
  QStringList names;
  QStringList left_out;  // "{file}：{what was left out}", told in the toast
  for (const QString& path : paths) {
    bool too_large = false;
    const Result<std::string> text = read_text(path, too_large);
    if (!text) {
      app_logger::info(QStringLiteral("导入文件读取失败 %1: %2").arg(path, QString::fromStdString(text.error())));
      if (too_large) left_out << QFileInfo(path).fileName() + QStringLiteral("：") + too_large_note();
      continue;
    }
    ParsedNodes parsed = parse_subscription_nodes(*text);
    for (std::string& p : parsed.unsupported) {
      auto& all = unsupported_all.unsupported;
      if (std::find(all.begin(), all.end(), p) == all.end()) all.push_back(std::move(p));
    }
    if (parsed.nodes.empty()) continue;
    if (parsed.over_limit) left_out << QFileInfo(path).fileName() + QStringLiteral("：") + over_limit_note();
    total += parsed.nodes.size();
    skipped += parsed.skipped;
    names << QFileInfo(path).fileName();
    Json& list = hand_made(store);
    for (Node& n : parsed.nodes) list.push_back(std::move(n));
  }
  const std::string unsupported = unsupported_protocols_text(unsupported_all);
  const QString notes = left_out.isEmpty() ? QString() : QStringLiteral("；") + left_out.join(QStringLiteral("；"));
  if (total == 0) {
    toast((unsupported.empty()
               ? QStringLiteral("所选文件没有解析到有效节点")
               : QStringLiteral("所选文件没有解析到有效节点（%1）").arg(QString::fromStdString(unsupported))) +
          notes);
    return;
  }
  if (!saved(store, toast)) return;
  const QString count = QString::number(static_cast<qulonglong>(total));
  toast(QStringLiteral("从 %1 个文件导入 %2 个节点").arg(names.size()).arg(count) + skipped_note(skipped, unsupported) +
        notes);
  app_logger::ok(QStringLiteral("文件导入：%1，共 %2 个节点").arg(names.join(QStringLiteral(", ")), count));
}

void delete_node(QWidget* parent, Store& store, const std::string& node_id, const ToastFn& toast) {
  if (node_id.empty()) return;
  const Json* node = store.find_node(node_id);
  if (!node) return;
  const QString name = node_name(*node);
  if (!confirm_box(parent, QStringLiteral("删除节点"), QStringLiteral("确定要删除节点「%1」吗？").arg(name),
                   QStringLiteral("删除"), QStringLiteral("取消"), /*danger=*/true))
    return;
  // Every copy of the id goes, from the hand-made list and from every subscription (and `selected`
  // when it named it: the next connection then goes through the automatic group).
  Status status;
  if (!store.delete_node(node_id, &status)) return;
  if (!status.ok()) {
    toast(QStringLiteral("保存失败：") + QString::fromStdString(status.error()));
    return;
  }
  toast(QStringLiteral("已删除"));
}

}  // namespace orvane
