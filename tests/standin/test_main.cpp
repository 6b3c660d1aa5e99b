// The stand-in tests run with an application object: Qt's TLS backend (used by the local HTTPS
// check server) looks for one when it loads.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
