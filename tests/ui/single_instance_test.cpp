// One client per user: a second start finds the first and asks it to show itself.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <memory>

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

// "--quit": the request reaches the running client, which answers before it quits; the asker
// waits for the client's lock and ends up holding it. A client that never answers (hung, or too old
// to know the request) and one that answers but does not end are told apart, each within the time.
TEST(SingleInstance, AQuitRequestWaitsForTheClientToEnd) {
  test::TempDir data("instance-quit");
  const QString dir = QString::fromStdString(data.str());
  // Each asker runs on a thread of its own: it blocks while the client answers from this loop.
  const auto ask_quit = [&dir](int timeout_ms) {
    SingleInstance::QuitResult result{};
    QThread* t = QThread::create([&] {
      SingleInstance asker(dir);
      result = asker.quit_running(timeout_ms);
      // Holding the lock now, if the client is gone: nobody else starts meanwhile.
      if (result == SingleInstance::QuitResult::Ended || result == SingleInstance::QuitResult::NotRunning) {
        EXPECT_FALSE(SingleInstance(dir).acquire());
      }
    });
    t->start();
    EXPECT_TRUE(test::wait_for([&] { return t->isFinished(); }, timeout_ms + 10000));
    t->wait();
    delete t;
    return result;
  };

  EXPECT_EQ(ask_quit(2000), SingleInstance::QuitResult::NotRunning);

  {  // a client that holds the lock but does not listen
    SingleInstance deaf(dir);
    ASSERT_TRUE(deaf.acquire());
    EXPECT_EQ(ask_quit(300), SingleInstance::QuitResult::NoAnswer);
  }
  {  // a client that answers but stays
    SingleInstance stays(dir);
    ASSERT_TRUE(stays.acquire());
    ASSERT_TRUE(stays.listen());
    QSignalSpy quit(&stays, &SingleInstance::quit_requested);
    EXPECT_EQ(ask_quit(500), SingleInstance::QuitResult::StillRunning);
    EXPECT_EQ(quit.count(), 1);
  }
  // A client that quits when asked: its lock goes with it.
  auto client = std::make_unique<SingleInstance>(dir);
  ASSERT_TRUE(client->acquire());
  ASSERT_TRUE(client->listen());
  QSignalSpy shown(client.get(), &SingleInstance::show_requested);
  QObject quitter;
  QObject::connect(
      client.get(), &SingleInstance::quit_requested, &quitter, [&client] { client.reset(); }, Qt::QueuedConnection);
  EXPECT_EQ(ask_quit(10000), SingleInstance::QuitResult::Ended);
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(shown.count(), 0);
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
