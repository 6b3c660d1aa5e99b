#include "ui/nodes/node_edit.h"

namespace orvane {

void add_node(QWidget*, Store&, const ToastFn&) {}
void paste_import(QWidget*, Store&, const ToastFn&) {}
void import_files(QWidget*, Store&, const ToastFn&, const QStringList&) {}
void delete_node(QWidget*, Store&, const std::string&, const ToastFn&) {}

}  // namespace orvane
