// The three message boxes, driven by keys and clicks while they run modally; screenshots of each
// in both themes.
#include <gtest/gtest.h>

#include <QLabel>

#include "ui/message_boxes.h"
#include "ui/theme.h"
#include "ui_test_util.h"

namespace orvane {
namespace {

// Checks what each box returns and shows. A box call blocks until its dialog closes, so a test
// first hands a handler to on_next_modal and only then opens the box. The handler acts on the
// dialog from inside that call and ends by closing it, and results or texts it stored are compared
// once the call has returned.
enum class Act { enter, esc, close, click_ok, click_cancel };

void act_on(QDialog* dlg, Act act) {
  switch (act) {
    case Act::enter:
      // Enter goes to the widget that holds the focus, as a real key press would, so the box's
      // default button decides the answer; the dialog itself gets it only when nothing has the
      // focus.
      QTest::keyClick(dlg->focusWidget() ? dlg->focusWidget() : dlg, Qt::Key_Return);
      break;
    case Act::esc:
      QTest::keyClick(dlg, Qt::Key_Escape);
      break;
    case Act::close:
      dlg->close();
      break;
    case Act::click_ok:
      QTest::mouseClick(test::button_named(dlg, "MsgOk"), Qt::LeftButton);
      break;
    case Act::click_cancel:
      QTest::mouseClick(test::button_named(dlg, "MsgCancel"), Qt::LeftButton);
      break;
  }
}

TEST(ConfirmBox, AnswersByButtonKeyAndClose) {
  struct Case {
    Act act;
    bool default_ok;
    bool want;
  };
  // The two Enter rows differ only in default_ok and must give opposite answers. Escape and close
  // run with default_ok true, so their false can't come from the default button.
  const Case cases[] = {{Act::click_ok, true, true}, {Act::click_cancel, true, false}, {Act::enter, true, true},
                        {Act::enter, false, false},  {Act::esc, true, false},          {Act::close, true, false}};
  for (const Case& c : cases) {
    test::on_next_modal([&](QDialog* dlg) { act_on(dlg, c.act); });
    const bool got = confirm_box(nullptr, QStringLiteral("清理日志"), QStringLiteral("确定要删除吗？"),
                                 QStringLiteral("确定删除"), QStringLiteral("取消"), true, c.default_ok);
    EXPECT_EQ(got, c.want) << static_cast<int>(c.act) << " default_ok=" << c.default_ok;
  }
}

TEST(ForceUpdateBox, OnlyItsButtonClosesIt) {
  // Set only after Escape and close() have been tried, so the last check proves the handler got
  // that far.
  bool tried = false;
  test::on_next_modal([&](QDialog* dlg) {
    QTest::keyClick(dlg, Qt::Key_Escape);
    dlg->close();
    EXPECT_TRUE(dlg->isVisible());
    tried = true;
    EXPECT_EQ(test::button_named(dlg, "MsgOk")->text(), QStringLiteral("立即更新"));
    QTest::mouseClick(test::button_named(dlg, "MsgOk"), Qt::LeftButton);
  });
  EXPECT_TRUE(force_update_box(nullptr, QStringLiteral("发现新版本"), QStringLiteral("必须更新后才能继续使用")));
  EXPECT_TRUE(tried);
}

TEST(MsgBox, DefaultTextsPerKindAndPlainBody) {
  struct Case {
    const char* kind;
    const char* want;
  };
  const Case cases[] = {{"info", "我知道了"}, {"success", "我知道了"}, {"warning", "确定"}, {"error", "确定"}};
  for (const Case& c : cases) {
    QString label, body;
    test::on_next_modal([&](QDialog* dlg) {
      // Copied out while the dialog is open, for the comparisons after msg_box returns.
      label = test::button_named(dlg, "MsgOk")->text();
      body = dlg->findChild<QLabel*>(QStringLiteral("MsgBody"))->text();
      EXPECT_EQ(dlg->width(), 440);
      QTest::keyClick(dlg->focusWidget(), Qt::Key_Return);  // Enter closes it
    });
    msg_box(nullptr, QStringLiteral("提示"), QStringLiteral("第一行\n\n<img src=\"http://127.0.0.1:1/x.png\">"),
            QString::fromLatin1(c.kind));
    EXPECT_EQ(label.toStdString(), c.want) << c.kind;
    // The body is the caller's text, escaped: no tag of it reaches the rich-text engine, and the
    // blank line stays.
    EXPECT_TRUE(body.contains(QStringLiteral("&lt;img src=")));
    EXPECT_TRUE(body.contains(QStringLiteral("第一行\n\n")));
  }
}

// Screenshots of each box in both themes; the dialog background follows the theme, the rest not.
TEST(MessageBoxes, Screenshots) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  for (const theme::Palette* pal : {&theme::LIGHT, &theme::DARK}) {
    // Set on the application because the boxes are opened without a parent to take a style from.
    app->setStyleSheet(theme::qss(*pal));
    const std::string suffix = "_" + pal->name.toStdString();
    // Only arms the handler, so it must come before each box call. The name is captured by value:
    // the argument is a temporary that is gone by the time the dialog opens.
    const auto shoot = [&](const std::string& name) {
      test::on_next_modal([name](QDialog* dlg) {
        test::save_shot(dlg, name);
        QTest::mouseClick(test::button_named(dlg, "MsgOk"), Qt::LeftButton);
      });
    };
    shoot("box_confirm" + suffix);
    confirm_box(nullptr, QStringLiteral("删除节点"), QStringLiteral("确定要删除选中的 3 个节点吗？"));
    shoot("box_confirm_danger" + suffix);
    confirm_box(nullptr, QStringLiteral("清理日志"), QStringLiteral("确定要删除全部日志吗？此操作不可恢复。"),
                QStringLiteral("确定删除"), QStringLiteral("取消"), true, false);
    shoot("box_force_update" + suffix);
    force_update_box(nullptr, QStringLiteral("发现新版本"),
                     QStringLiteral("新版本 v1.5.0 已发布，当前版本已停止支持。\n\n更新内容：\n· 修复若干问题"));
    // The kind goes into the file name, so each theme yields 3 + 4 = 7 separate pictures.
    for (const char* kind : {"info", "success", "warning", "error"}) {
      shoot(std::string("box_msg_") + kind + suffix);
      msg_box(nullptr, QStringLiteral("提示"),
              QStringLiteral("一段较长的说明文字，用来查看自动换行的效果是否正常，以及行高。"),
              QString::fromLatin1(kind));
    }
  }
  // The style sheet is application-wide and would otherwise carry over into later tests in this
  // process.
  app->setStyleSheet(QString());
}

}  // namespace
}  // namespace orvane
