#include "coremgr/core_installer.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "common/text.h"
#include "coremgr/core_archive.h"
#include "engine/core_path.h"
#include "net/http_client.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/process.h"

namespace orvane::coremgr {

namespace fs = std::filesystem;

namespace {

constexpr int VERSION_TIMEOUT_MS = 10000;
constexpr long API_TIMEOUT_MS = 20000;
constexpr std::size_t MAX_API_BODY = 8u << 20;
// The core on its way in carries this suffix inside the work folder: the core lookup walks the core
// folder's sub-folders for the core's exact name, and must never find an unchecked one there (nor
// one left behind by an install that was cut off). Its libraries keep their own names, so that the
// version check can start it (Windows loads a program's libraries from the program's folder).
constexpr const char* PENDING = ".pending";

bool is_core_name(const std::string& name) { return to_lower_ascii(name) == to_lower_ascii(core_exe_name()); }

fs::path pending(const fs::path& dir, const std::string& name) {
  return dir / path_from_utf8(is_core_name(name) ? name + PENDING : name);
}

void say(const CoreContext& ctx, const std::string& line) {
  if (ctx.log) ctx.log(line);
}

bool cancelled(const CoreContext& ctx) { return ctx.cancel && ctx.cancel->load(); }

std::string mb(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

fs::path with_suffix(const fs::path& file, const char* suffix) {
  fs::path out = file;
  out += suffix;
  return out;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

constexpr std::string_view WORK_PREFIX = ".install-";

// The work folders of the installs under way in this process.
std::mutex g_work_dirs_mutex;
std::set<fs::path> g_work_dirs;

// A private working folder inside `dir` for one install, named ".install-<process id>-<n>";
// removed with everything in it when the object goes. A folder whose install was cut off (the
// program was killed or the machine went down) is removed by remove_cut_off_installs.
struct WorkDir {
  fs::path path;
  explicit WorkDir(const fs::path& dir) {
    remove_cut_off_installs(dir);
    static std::atomic<unsigned> counter{0};
    path = dir / (std::string(WORK_PREFIX) + std::to_string(current_process_id()) + "-" + std::to_string(++counter));
    std::lock_guard lock(g_work_dirs_mutex);
    g_work_dirs.insert(path);
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
    std::lock_guard lock(g_work_dirs_mutex);
    g_work_dirs.erase(path);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
};

// The routes a request takes: directly (under the system's proxy settings), then through the
// running core's mixed port.
std::vector<net::Request> routes(net::Request base, const CoreContext& ctx) {
  std::vector<net::Request> out;
  base.system_proxy = true;
  out.push_back(base);
  if (ctx.proxy_port > 0) {
    base.system_proxy = false;
    base.proxy = "http://127.0.0.1:" + std::to_string(ctx.proxy_port);
    out.push_back(base);
  }
  return out;
}

std::string route_name(const net::Request& r) { return r.proxy.empty() ? "直连" : "通过当前连接的节点"; }

// Moves the files `names` (each waiting in `from` as "<name>.pending") into `dir`; each file it replaces stays as
// "<name>.old" (the
// ".old" files of an earlier install go first). When that cannot be done (a file in use), what was
// moved is put back and the files wait as "<name>.new" instead: the result is then true (staged).
Result<bool> swap_in(const std::vector<std::string>& names, const fs::path& from, const fs::path& dir) {
  std::error_code ec;
  bool ok = true;
  // The earlier previous core, companions included, makes way for the one replaced now.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    if (!name.ends_with(".old")) continue;
    std::error_code rec;
    fs::remove(it->path(), rec);
    if (rec) ok = false;
  }
  struct Move {
    fs::path from, to;
  };
  std::vector<Move> done;
  const auto undo = [&] {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      std::error_code uec;
      fs::rename(it->to, it->from, uec);
    }
    done.clear();
  };
  const auto move = [&](const fs::path& a, const fs::path& b) {
    std::error_code mec;
    fs::rename(a, b, mec);
    if (mec) return false;
    done.push_back({a, b});
    return true;
  };
  for (std::size_t i = 0; ok && i < names.size(); ++i) {
    const fs::path target = dir / path_from_utf8(names[i]);
    if (present(target) && !move(target, with_suffix(target, ".old"))) ok = false;
    if (ok && !move(pending(from, names[i]), target)) ok = false;
  }
  if (ok) return false;
  undo();
  for (const auto& name : names) {
    const fs::path staged = with_suffix(dir / path_from_utf8(name), ".new");
    fs::remove(staged, ec);
    fs::rename(pending(from, name), staged, ec);
    if (ec) {
      for (const auto& n : names) fs::remove(with_suffix(dir / path_from_utf8(n), ".new"), ec);
      return fail("无法写入核心文件夹：" + path_to_utf8(dir) + "（" + ec.message() + "）");
    }
  }
  return true;
}

// The folder of the core in use when it is one of the two folders the manager installs into.
fs::path managed_dir_in_use(const CoreContext& ctx) {
  const fs::path exe = core_file_in_use(ctx.program_dir);
  if (exe.empty()) return {};
  const fs::path dir = exe.parent_path();
  const fs::path data = ctx.data_core_dir.empty() ? data_core_dir() : ctx.data_core_dir;
  std::error_code ec;
  if (fs::equivalent(dir, core_folder(ctx.program_dir), ec) || fs::equivalent(dir, data, ec)) return dir;
  return {};
}

// Installs the checked files of `work` (the core named core_exe_name() and its companions).
Result<Installed> put_in_place(const fs::path& work, const std::vector<std::string>& names, const fs::path& dir,
                               const CoreVersion& version, const CoreContext& ctx) {
  auto staged = swap_in(names, work, dir);
  if (!staged) return fail(staged.error());
  Installed out;
  out.exe = dir / core_exe_name();
  out.version = version;
  out.staged = *staged;
  out.kept_previous = present(with_suffix(out.exe, ".old"));
  if (out.staged)
    say(ctx, "当前核心正在使用，新核心已暂存，将在下次连接时替换");
  else
    say(ctx, "已安装 sing-box " + version.text() + "：" + path_to_utf8(out.exe));
  return out;
}

// Checks the unpacked core in `work` (its version must be `expected` when given, else in range),
// then installs it.
Result<Installed> check_and_install(const fs::path& work, const std::vector<fs::path>& files,
                                    const std::optional<CoreVersion>& expected, const fs::path& dir,
                                    const CoreContext& ctx) {
  const auto version = query_core_version(pending(work, core_exe_name()));
  if (!version) return fail("核心文件无法运行，已中止：" + version.error());
  if (expected && version->text() != expected->text())
    return fail("核心报告的版本（" + version->text() + "）与发布版本（" + expected->text() + "）不一致，已中止");
  if (!version_in_range(*version))
    return fail("核心版本 " + version->text() + " 不在本程序支持的范围（" + supported_range_text() + "），已中止");
  say(ctx, "核心版本检查通过：sing-box " + version->text());
  std::vector<std::string> names;
  for (const auto& f : files) {
    std::string name = path_to_utf8(f.filename());
    if (name.ends_with(PENDING)) name.resize(name.size() - std::string_view(PENDING).size());
    names.push_back(name);
  }
  return put_in_place(work, names, dir, *version, ctx);
}

// Fails when installing into `dir` would not change the core the program uses: a core of the
// program's folder that cannot be written comes first in the lookup.
Status check_not_shadowed(const fs::path& dir, const CoreContext& ctx) {
  const fs::path exe = core_file_in_use(ctx.program_dir);
  if (exe.empty()) return {};
  std::error_code ec;
  if (fs::equivalent(exe.parent_path(), dir, ec)) return {};
  const fs::path res = ctx.program_dir.empty() ? resource_dir() : ctx.program_dir;
  const std::string in_use = path_to_utf8(exe);
  const std::string program = path_to_utf8(res);
  if (in_use.rfind(program, 0) == 0)
    return fail("程序目录中的核心 " + in_use + " 无法替换（没有写入权限）：请以管理员身份运行后重试，或手动替换该文件");
  return {};
}

}  // namespace

fs::path data_core_dir() { return data_core_folder(); }

int remove_cut_off_installs(const fs::path& dir) {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    if (!name.starts_with(WORK_PREFIX)) continue;
    const std::string rest = name.substr(WORK_PREFIX.size());
    const auto pid = parse_process_id(rest.substr(0, rest.find('-')));
    if (pid && *pid == current_process_id()) {
      std::lock_guard lock(g_work_dirs_mutex);
      if (g_work_dirs.count(it->path())) continue;  // an install of ours under way
    } else if (pid && process_running(*pid)) {
      continue;  // another program's install, perhaps under way
    }
    std::error_code rec;
    fs::remove_all(it->path(), rec);
    if (!rec) ++removed;
  }
  return removed;
}

fs::path install_dir(const CoreContext& ctx) {
  const fs::path program = core_folder(ctx.program_dir);
  std::error_code ec;
  fs::create_directories(program, ec);
  const fs::path probe = program / (".write-test-" + std::to_string(current_process_id()));
  {
    std::ofstream f(probe, std::ios::binary);
    if (f && (f << 'x') && (f.close(), !f.fail())) {
      fs::remove(probe, ec);
      return program;
    }
  }
  fs::remove(probe, ec);
  return ctx.data_core_dir.empty() ? data_core_dir() : ctx.data_core_dir;
}

Result<CoreVersion> query_core_version(const fs::path& exe) {
  const auto run = run_captured({path_to_utf8(exe), "version"}, VERSION_TIMEOUT_MS);
  if (!run) return fail(run.error());
  if (run->timed_out) return fail("核心在 10 秒内没有回答版本");
  const std::string& out = run->out;
  const std::string first = out.substr(0, out.find_first_of("\r\n"));
  constexpr std::string_view prefix = "sing-box version ";
  if (run->exit_code != 0 || !first.starts_with(prefix)) return fail("不是 sing-box 核心（无法读取版本）");
  const auto v = parse_core_version(first.substr(prefix.size()));
  if (!v) return fail("无法识别核心版本：" + first);
  return *v;
}

Result<CoreRelease> find_release(const CoreContext& ctx) {
  net::Request base;
  base.url = release_api_url(ctx.settings);
  base.headers = {"Accept: application/vnd.github+json"};
  base.user_agent = UA;
  base.timeout_ms = API_TIMEOUT_MS;
  base.follow_redirects = true;
  base.https_only = true;
  base.max_body = MAX_API_BODY;
  base.cancel = ctx.cancel;
  say(ctx, "正在获取 sing-box 发布信息…");
  std::string last;
  for (const auto& request : routes(base, ctx)) {
    if (cancelled(ctx)) return fail("已取消");
    const auto response = net::perform(request);
    if (cancelled(ctx)) return fail("已取消");
    if (!response) {
      last = response.error();
    } else if (response->status != 200) {
      last = "HTTP " + std::to_string(response->status);
    } else {
      const auto doc = parse_json(response->body);
      if (!doc) return fail("核心版本列表格式不正确");
      auto release = pick_release(*doc, ctx.platform);
      if (release)
        say(ctx, "找到 sing-box " + release->version.text() + "（" + release->asset +
                     (release->size > 0 ? "，" + mb(static_cast<std::uint64_t>(release->size)) + " MB" : "") + "）");
      return release;
    }
    say(ctx, route_name(request) + "获取发布信息失败（" + last + "）");
  }
  return fail("无法获取 sing-box 发布信息：" + last);
}

Result<Installed> install_release(const CoreRelease& release, const CoreContext& ctx) {
  const fs::path dir = install_dir(ctx);
  if (const Status free = check_not_shadowed(dir, ctx); !free) return fail(free.error());
  if (const Status made = make_private_dir(dir); !made) return fail("无法创建核心文件夹：" + made.error());
  WorkDir work(dir);
  if (const Status made = make_private_dir(work.path); !made) return fail("无法写入核心文件夹：" + made.error());

  net::Request base;
  base.url = download_url(release.url, ctx.settings);
  base.user_agent = UA;
  base.timeout_ms = 0;  // no limit on the whole transfer; a stall ends it
  base.connect_timeout_ms = 15000;
  base.stall_timeout_ms = STALL_TIMEOUT_MS;
  base.follow_redirects = true;
  base.https_only = true;
  base.max_body = MAX_ARCHIVE_BYTES;
  base.cancel = ctx.cancel;
  const fs::path archive = work.path / path_from_utf8(release.asset);
  say(ctx, "正在下载 " + release.asset + " …");
  Result<net::Download> got = fail("");
  for (const auto& request : routes(base, ctx)) {
    got = net::download_to_file(request, archive, [&](const net::DownloadProgress& p) {
      if (ctx.progress) ctx.progress(p.done, p.total >= 0 ? p.total : release.size > 0 ? release.size : -1);
    });
    if (got || cancelled(ctx)) break;
    say(ctx, route_name(request) + "下载失败（" + got.error() + "）");
  }
  if (cancelled(ctx)) return fail("已取消");
  if (!got) return fail("下载核心失败：" + got.error());
  if (release.size > 0 && got->bytes != static_cast<std::uint64_t>(release.size))
    return fail("核心安装包下载不完整（" + std::to_string(got->bytes) + " / " + std::to_string(release.size) +
                " 字节），已中止");
  if (release.sha256.empty()) {
    say(ctx, "发布信息没有给出 SHA-256 摘要，未能校验（下载经 HTTPS 传输）");
  } else if (got->sha256 != release.sha256) {
    return fail("核心安装包校验失败（SHA-256 不一致），已中止");
  } else {
    say(ctx, "SHA-256 校验通过");
  }

  const fs::path unpacked = work.path / "unpacked";
  if (const Status made = make_private_dir(unpacked); !made) return fail("无法写入核心文件夹：" + made.error());
  const auto files = unpack_core(archive, unpacked, core_exe_name(), {}, PENDING);
  if (!files) return fail(files.error());
  std::error_code ec;
  fs::remove(archive, ec);
  return check_and_install(unpacked, *files, release.version, dir, ctx);
}

Result<Installed> install_newest(const CoreContext& ctx) {
  const auto release = find_release(ctx);
  if (!release) return fail(release.error());
  return install_release(*release, ctx);
}

Result<Installed> install_file(const fs::path& exe, const CoreContext& ctx) {
  const fs::path dir = install_dir(ctx);
  if (const Status free = check_not_shadowed(dir, ctx); !free) return fail(free.error());
  if (const Status made = make_private_dir(dir); !made) return fail("无法创建核心文件夹：" + made.error());
  WorkDir work(dir);
  if (const Status made = make_private_dir(work.path); !made) return fail("无法写入核心文件夹：" + made.error());
  std::vector<fs::path> files;
  std::error_code ec;
  const auto copy = [&](const fs::path& from, const std::string& name) {
    const fs::path to = pending(work.path, name);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (!ec) files.push_back(to);
    return !ec;
  };
  if (!fs::is_regular_file(exe, ec)) return fail("所选文件不存在：" + path_to_utf8(exe));
  if (!copy(exe, core_exe_name())) return fail("无法复制所选文件：" + ec.message());
  fs::permissions(pending(work.path, core_exe_name()),
                  fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add, ec);
  for (fs::directory_iterator it(exe.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    std::error_code fec;
    if (it->is_regular_file(fec) && is_companion_file(name) && !copy(it->path(), name))
      return fail("无法复制 " + name + "：" + ec.message());
  }
  return check_and_install(work.path, files, std::nullopt, dir, ctx);
}

bool has_previous_core(const CoreContext& ctx) {
  const fs::path dir = managed_dir_in_use(ctx);
  return !dir.empty() && present(with_suffix(dir / core_exe_name(), ".old"));
}

Result<Installed> rollback(const CoreContext& ctx) {
  const fs::path dir = managed_dir_in_use(ctx);
  if (dir.empty() || !present(with_suffix(dir / core_exe_name(), ".old"))) return fail("没有可回退的上一版本核心");
  const auto previous = query_core_version(with_suffix(dir / core_exe_name(), ".old"));
  if (!previous) return fail("上一版本核心无法运行：" + previous.error());
  // The previous files go through the ordinary install, so the current ones become the kept copy.
  WorkDir work(dir);
  if (const Status made = make_private_dir(work.path); !made) return fail("无法写入核心文件夹：" + made.error());
  std::vector<std::string> names;
  std::error_code ec;
  std::vector<fs::path> olds;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (path_to_utf8(it->path().filename()).ends_with(".old")) olds.push_back(it->path());
  for (const auto& old : olds) {
    std::string name = path_to_utf8(old.filename());
    name.resize(name.size() - 4);
    fs::rename(old, pending(work.path, name), ec);
    if (ec) {
      for (const auto& n : names) fs::rename(pending(work.path, n), with_suffix(dir / path_from_utf8(n), ".old"), ec);
      return fail("无法回退核心：" + ec.message());
    }
    names.push_back(name);
  }
  auto done = put_in_place(work.path, names, dir, *previous, ctx);
  if (!done) {  // the previous core goes back to being the kept copy
    for (const auto& n : names) fs::rename(pending(work.path, n), with_suffix(dir / path_from_utf8(n), ".old"), ec);
  }
  return done;
}

bool apply_staged_core(const fs::path& dir, std::string* message) {
  remove_cut_off_installs(dir);
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = path_to_utf8(it->path().filename());
    if (!name.ends_with(".new")) continue;
    name.resize(name.size() - 4);
    names.push_back(name);
  }
  if (names.empty()) return true;
  WorkDir work(dir);
  if (!make_private_dir(work.path)) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    fs::rename(with_suffix(dir / path_from_utf8(names[i]), ".new"), pending(work.path, names[i]), ec);
    if (ec) {
      for (std::size_t j = 0; j < i; ++j)
        fs::rename(pending(work.path, names[j]), with_suffix(dir / path_from_utf8(names[j]), ".new"), ec);
      return false;
    }
  }
  auto staged = swap_in(names, work.path, dir);
  if (message)
    *message = !staged   ? staged.error()
               : *staged ? "核心仍在使用，暂存的新核心将在下次连接时替换"
                         : "已换上暂存的新核心";
  return staged && !*staged;
}

}  // namespace orvane::coremgr
