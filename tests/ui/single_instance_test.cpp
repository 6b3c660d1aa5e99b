// One client per user: a second start finds the first and asks it to show itself.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include "support/qtest_compat.h"
#include "ui/single_instance.h"
#include "ui_test_util.h"

namespace orvane {
namespace {

TEST(SingleInstance, SecondStartHandsOverToTheFirst) {
  test::TempDir data("instance");
  const QString dir = QString::fromStdString(data.str());
  SingleInstance first(dir);
  ASSERT_TRUE(first.acquire());
  ASSERT_TRUE(first.listen());
  QSignalSpy shown(&first, &SingleInstance::show_requested);

  SingleInstance second(dir);
  EXPECT_FALSE(second.acquire());
  // The second start blocks on its request while the first answers from its event loop: run the
  // request on a thread of its own.
  bool answered = false;
  QThread* t = QThread::create([&] {
    SingleInstance asker(dir);
    answered = asker.notify_running(5000);
  });
  t->start();
  EXPECT_TRUE(test::wait_for([&] { return t->isFinished(); }, 10000));
  t->wait();
  delete t;
  EXPECT_TRUE(answered);
  EXPECT_EQ(shown.count(), 1);

  // A different data folder is a different user's client: no hand-over.
  test::TempDir other("instance-other");
  SingleInstance elsewhere(QString::fromStdString(other.str()));
  EXPECT_TRUE(elsewhere.acquire());
  EXPECT_FALSE(elsewhere.notify_running(200));
}

#ifdef _WIN32
// On Windows the name is a named pipe's (opened to this user only): a bare name, the same for one
// data folder and another for another.
TEST(SingleInstance, TheNameIsAPipeNamePerDataFolder) {
  test::TempDir data("instance-private"), other("instance-other");
  SingleInstance first(QString::fromStdString(data.str()));
  const QString name = first.server_name();
  EXPECT_TRUE(name.startsWith(QStringLiteral("orvane-proxy-"))) << name.toStdString();
  EXPECT_FALSE(name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))) << name.toStdString();
  EXPECT_EQ(SingleInstance(QString::fromStdString(data.str())).server_name(), name);
  EXPECT_NE(SingleInstance(QString::fromStdString(other.str())).server_name(), name);
  ASSERT_TRUE(first.acquire());
  EXPECT_TRUE(first.listen());
}
#else
// The socket lives where only this user can create names: the private runtime folder (or the data
// folder), never the shared temporary folder where another local user could take the name first.
// A name that cannot be listened on is reported, not ignored.
TEST(SingleInstance, TheSocketIsInAPrivateFolderAndAFailedListenIsReported) {
  test::TempDir data("instance-private");
  SingleInstance first(QString::fromStdString(data.str()));
  const QString name = first.server_name();
  ASSERT_TRUE(QFileInfo(name).isAbsolute()) << name.toStdString();
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  EXPECT_TRUE((!runtime.isEmpty() && name.startsWith(runtime + QLatin1Char('/'))) ||
              name.startsWith(QString::fromStdString(data.str())))
      << name.toStdString();
  const QFileInfo folder(QFileInfo(name).absolutePath());
  EXPECT_EQ(folder.permissions() & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                    QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther),
            QFileDevice::Permissions{})
      << folder.absoluteFilePath().toStdString();
  ASSERT_TRUE(first.acquire());
  ASSERT_TRUE(first.listen());

  // A folder in the socket's place: the listen fails and says so.
  test::TempDir other("instance-blocked");
  SingleInstance blocked(QString::fromStdString(other.str()));
  ASSERT_TRUE(blocked.acquire());
  ASSERT_TRUE(QDir().mkpath(blocked.server_name() + QStringLiteral("/x")));
  EXPECT_FALSE(blocked.listen());
  QDir(blocked.server_name()).removeRecursively();
}
#endif

}  // namespace
}  // namespace orvane
