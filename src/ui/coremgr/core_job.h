#pragma once
// One core-manager operation on its own thread: find the release to install, install it, install
// a chosen file, or roll back. It reports only through its queued signals; the result is read
// once `done` arrived.
//
// Threading: created, started and read on the UI thread; run() on its own thread touches only the
// context it was given by value and its atomic cancel flag.
#include <QString>
#include <QThread>
#include <atomic>
#include <filesystem>
#include <optional>

#include "coremgr/core_installer.h"

namespace orvane {

class CoreJob : public QThread {
  Q_OBJECT
 public:
  enum class Kind { find, install_release, install_newest, install_file, rollback };

  CoreJob(Kind kind, coremgr::CoreContext ctx, QObject* parent = nullptr);
  // Cancels and waits (bounded: the transfer notices the cancel within a second).
  ~CoreJob() override;

  void set_release(coremgr::CoreRelease release) { _release = std::move(release); }
  void set_file(std::filesystem::path file) { _file = std::move(file); }
  // Any thread.
  void cancel() { _cancel = true; }

  Kind kind() const { return _kind; }
  // After `done`: what was found or installed.
  const std::optional<coremgr::CoreRelease>& release() const { return _release; }
  const std::optional<coremgr::Installed>& installed() const { return _installed; }
  // After a find: the version of the core in use, when there is one that answers.
  const std::optional<coremgr::CoreVersion>& current() const { return _current; }

 signals:
  void progress(qint64 done, qint64 total);
  void line(const QString& text);
  // ok false: `message` is the reason, in the user's words.
  void done(bool ok, const QString& message);

 protected:
  void run() override;

 private:
  Kind _kind;
  coremgr::CoreContext _ctx;
  std::atomic<bool> _cancel{false};
  std::optional<coremgr::CoreRelease> _release;
  std::optional<coremgr::Installed> _installed;
  std::optional<coremgr::CoreVersion> _current;
  std::filesystem::path _file;
};

}  // namespace orvane
