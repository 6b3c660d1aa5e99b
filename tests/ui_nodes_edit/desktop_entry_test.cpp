// The desktop entry of scripts/install-desktop-entry.sh, for build folders whose names hold the
// characters the Exec key reserves: the file validates, and the desktop's own reader gets the
// program's path back unchanged.
#include <glib.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include "support/qtest_compat.h"
#include "support/test_support.h"

namespace orvane {
namespace {

struct Installed {
  QString exe;      // the program's path in the bin folder
  QString desktop;  // the .desktop file written
};

// A bin folder named `folder` (inside `root`) with a stand-in program that writes the path it was
// started by into `out`, and the entry installed for it under `root`/data.
Installed install(const test::TempDir& root, const QString& folder, const QString& out) {
  const QString base = QString::fromStdString(root.str());
  const QString bin = base + QLatin1Char('/') + folder;
  EXPECT_TRUE(QDir().mkpath(bin + QStringLiteral("/assets")));
  QFile icon(bin + QStringLiteral("/assets/app.png"));
  EXPECT_TRUE(icon.open(QIODevice::WriteOnly));
  icon.write("png");
  icon.close();
  const QString exe = bin + QStringLiteral("/OrvaneProxy");
  QFile stub(exe);
  EXPECT_TRUE(stub.open(QIODevice::WriteOnly));
  stub.write(QStringLiteral("#!/bin/sh\nprintf '%s' \"$0\" > '%1'\n").arg(out).toUtf8());
  stub.close();
  stub.setPermissions(stub.permissions() | QFileDevice::ExeOwner);

  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("XDG_DATA_HOME"), base + QStringLiteral("/data"));
  p.setProcessEnvironment(env);
  p.start(QStringLiteral("bash"), {QString::fromStdString(orvane::test::path_utf8(
                                       orvane::test::source_dir() / "scripts" / "install-desktop-entry.sh")),
                                   bin});
  EXPECT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  return {exe, base + QStringLiteral("/data/applications/orvane-proxy.desktop")};
}

int run(const QString& program, const QStringList& args, QString* output = nullptr) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  if (!p.waitForFinished(30000)) return -1;
  if (output) *output = QString::fromUtf8(p.readAll());
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// The program of the Exec key as the desktop reads it: the string value's escapes, the quoting
// (shell rules for double quotes), then the field code "%%" for a literal "%".
QString exec_program(const QString& desktop) {
  GKeyFile* kf = g_key_file_new();
  QString program;
  if (g_key_file_load_from_file(kf, desktop.toUtf8().constData(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    gint argc = 0;
    if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr) && argc == 1) {
      program = QString::fromUtf8(argv[0]).replace(QStringLiteral("%%"), QStringLiteral("%"));
    }
    g_strfreev(argv);
    g_free(exec);
  }
  g_key_file_free(kf);
  return program;
}

TEST(DesktopEntry, ExecQuotingReadsBackForAnyFolderName) {
  const QString folders[] = {
      QStringLiteral("bin a \"q\" $HOME `id` \\z 's ;&|<>*?#()~"),
      QStringLiteral("百分 %f %% 100%"),
      QStringLiteral("tab\there"),
  };
  for (const QString& folder : folders) {
    test::TempDir root("desktop");
    const QString out = QString::fromStdString(root.str()) + QStringLiteral("/started-as");
    const Installed entry = install(root, folder, out);
    QString report;
    EXPECT_EQ(run(QStringLiteral("desktop-file-validate"), {entry.desktop}, &report), 0) << folder.toStdString() << "\n"
                                                                                         << report.toStdString();
    EXPECT_EQ(exec_program(entry.desktop), entry.exe) << folder.toStdString();

    // Started the way the desktop starts it. GLib looks the program up before it expands field
    // codes, so it cannot start a program whose path holds a "%"; those are checked by reading only.
    if (folder.contains(QLatin1Char('%'))) continue;
    ASSERT_EQ(run(QStringLiteral("gio"), {QStringLiteral("launch"), entry.desktop}, &report), 0)
        << report.toStdString();
    QFile started(out);
    ASSERT_TRUE(QTest::qWaitFor([&] { return started.exists() && started.size() > 0; }, 10000)) << folder.toStdString();
    ASSERT_TRUE(started.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(started.readAll()), entry.exe);
  }
}

}  // namespace
}  // namespace orvane
