#pragma once
// The add/edit dialog of a subscription: name, address and an optional User-Agent. UI thread only.
#include <QDialog>
#include <QString>
#include <optional>

class QLineEdit;

namespace orvane {

struct SubFields {
  QString name;
  QString url;
  QString ua;
};

class SubDialog : public QDialog {
  Q_OBJECT
 public:
  // `title`: "添加订阅" or "编辑订阅"; the fields start with `start`.
  SubDialog(QWidget* parent, const QString& title, const SubFields& start = {});
  // The three texts, trimmed.
  SubFields fields() const;
  QLineEdit* name_edit() const { return _name; }
  QLineEdit* url_edit() const { return _url; }
  QLineEdit* ua_edit() const { return _ua; }

 private:
  QLineEdit* _name;
  QLineEdit* _url;
  QLineEdit* _ua;
};

// Runs the dialog modally: the trimmed texts after "保存", nothing after "取消" or closing.
std::optional<SubFields> _sub_dialog(QWidget* parent, const QString& title, const SubFields& start = {});

}  // namespace orvane
