#include "ui/coremgr/core_job.h"

#include <QElapsedTimer>

#include "engine/core_path.h"

namespace orvane {

CoreJob::CoreJob(Kind kind, coremgr::CoreContext ctx, QObject* parent)
    : QThread(parent), _kind(kind), _ctx(std::move(ctx)) {
  _ctx.cancel = &_cancel;
}

CoreJob::~CoreJob() {
  _cancel = true;
  if (!wait(5000)) {
    // Never reached in practice: every wait in run() checks the flag at least once a second.
    terminate();
    wait(1000);
  }
}

void CoreJob::run() {
  QElapsedTimer since_progress;
  since_progress.start();
  _ctx.log = [this](const std::string& text) { emit line(QString::fromStdString(text)); };
  _ctx.progress = [this, &since_progress](std::uint64_t got, std::int64_t total) {
    // A few updates a second are enough for a progress bar; the last block always counts.
    if (since_progress.elapsed() < 100 && (total < 0 || got < static_cast<std::uint64_t>(total))) return;
    since_progress.restart();
    emit progress(static_cast<qint64>(got), static_cast<qint64>(total));
  };
  std::string error;
  switch (_kind) {
    case Kind::find: {
      auto r = coremgr::find_release(_ctx);
      if (r) _release = *r;
      error = r.error();
      if (const auto exe = core_file_in_use(_ctx.program_dir); r && !exe.empty())
        if (auto v = coremgr::query_core_version(exe)) _current = *v;
      break;
    }
    case Kind::install_release:
    case Kind::install_newest:
    case Kind::install_file:
    case Kind::rollback: {
      auto r = _kind == Kind::install_release  ? (_release ? coremgr::install_release(*_release, _ctx)
                                                           : Result<coremgr::Installed>(fail("没有要安装的版本")))
               : _kind == Kind::install_newest ? coremgr::install_newest(_ctx)
               : _kind == Kind::install_file   ? coremgr::install_file(_file, _ctx)
                                               : coremgr::rollback(_ctx);
      if (r) _installed = *r;
      error = r.error();
      break;
    }
  }
  emit done(error.empty(), QString::fromStdString(error));
}

}  // namespace orvane
