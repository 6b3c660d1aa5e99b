// One client per user: a second start finds the first and asks it to show itself.
#include <gtest/gtest.h>

#include <QSignalSpy>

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

}  // namespace
}  // namespace orvane
