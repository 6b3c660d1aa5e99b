#pragma once
// The node list's editing actions: add a node by hand, edit one, paste share links or a whole
// subscription text, import files, delete a node. Each runs on the UI thread and finishes within
// the call (modal where it asks the user); a change is saved through the store, whose change
// signal makes the node list refresh. Messages for the user go through `toast`.
#include <QStringList>
#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace orvane {

class Store;

// Shows a short message over the window (the window's toast).
using ToastFn = std::function<void(const QString& text)>;

// "＋ 添加节点": the node editor; a saved node goes to the end of the hand-made list.
void add_node(QWidget* parent, Store& store, const ToastFn& toast);
// "✏ 编辑": the node editor filled from the hand-made node `node_id`; on save the node is replaced
// where it stands (same id, no unusable mark). A subscription node is not edited (the next
// refresh would replace it): a toast says so. `in_use`: the running connection uses the node, so
// the change takes effect at the next connect, and the toast says that. Nothing for an empty or
// unknown id.
void edit_node(QWidget* parent, Store& store, const std::string& node_id, const ToastFn& toast, bool in_use = false);
// "📥 粘贴导入": a dialog with the clipboard's text; its nodes go to the end of the hand-made list.
void paste_import(QWidget* parent, Store& store, const ToastFn& toast);
// "📂 导入文件": `files` empty asks with the system's open-files dialog.
void import_files(QWidget* parent, Store& store, const ToastFn& toast, const QStringList& files = {});
// The paste dialog alone: the text of its box when "解析并导入" was pressed, nothing when it was
// closed. The box starts with the clipboard's text.
std::optional<QString> ask_paste_text(QWidget* parent);

// "🗑 删除": after a confirmation question, removes every node with `node_id` from the hand-made
// list and every subscription; nothing for an empty or unknown id. `selected` is left as it is.
void delete_node(QWidget* parent, Store& store, const std::string& node_id, const ToastFn& toast);

}  // namespace orvane
