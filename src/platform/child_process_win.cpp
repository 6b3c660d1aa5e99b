// Child processes on Windows: created suspended and hidden, assigned to the process-wide
// kill-on-close job, then resumed; output through anonymous pipes; only the child's own pipe ends
// are inherited. Those ends are inheritable only while their own child is created, under one lock:
// a child that another thread creates at the same moment can never be handed them, even where the
// handle list of the start-up attributes is not honoured, and hold a finished child's output open.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <thread>

#include "platform/child_process.h"
#include "platform/child_process_lines.h"
#include "platform/win_strings.h"

namespace orvane {

// The job's limit block, as the Windows API lays it out (pointer-sized fields included).
static_assert(sizeof(void*) != 8 || sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);
static_assert(sizeof(void*) != 4 || sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 112);
static_assert(offsetof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION, BasicLimitInformation) == 0);

struct ChildProcess::Impl {
  HANDLE process = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  std::string out_buf;
  std::string err_buf;
  bool out_eof = false;
  bool err_eof = false;
  ~Impl() {
    for (HANDLE h : {process, out, err})
      if (h) CloseHandle(h);
  }
};

namespace {

std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::wstring> entries;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(env);
  }
  for (const auto& [k, v] : extra) {
    const std::wstring key = win::widen(k);
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const std::wstring& e) {
                                   return e.size() > key.size() && e[key.size()] == L'=' &&
                                          CompareStringOrdinal(e.c_str(), static_cast<int>(key.size()), key.c_str(),
                                                               static_cast<int>(key.size()), TRUE) == CSTR_EQUAL;
                                 }),
                  entries.end());
    entries.push_back(key + L"=" + win::widen(v));
  }
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// The process-wide job every child that dies with us goes into; created once, never closed, so
// it closes with the process.
std::intptr_t process_job() {
  static std::mutex mutex;
  static std::intptr_t job = 0;
  std::lock_guard lock(mutex);
  if (!job) job = _create_kill_on_close_job();  // retried at the next start when it failed
  return job;
}

// Held while a child is created with inheritable handles (see the top of this file).
std::mutex& creation_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool read_more(HANDLE h, std::string& buf, bool& eof) {
  if (eof || !h) return false;
  char chunk[4096];
  DWORD got = 0;
  if (ReadFile(h, chunk, sizeof chunk, &got, nullptr) && got > 0) {
    buf.append(chunk, got);
    return true;
  }
  eof = true;
  return false;
}

}  // namespace

std::string executable_file_name(const std::string& base) { return base + ".exe"; }

std::intptr_t _create_kill_on_close_job() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return 0;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    CloseHandle(job);
    return 0;
  }
  return reinterpret_cast<std::intptr_t>(job);
}

bool _assign_process_to_job(std::intptr_t job, ProcessId pid) {
  if (!job) return false;
  HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!process) process = OpenProcess(0x1F0FFF, FALSE, static_cast<DWORD>(pid));
  if (!process) return false;
  const bool ok = AssignProcessToJobObject(reinterpret_cast<HANDLE>(job), process) != 0;
  CloseHandle(process);
  return ok;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ChildOptions& options) {
  if (options.args.empty()) return fail("没有要启动的程序");
  std::wstring cmd;
  for (const auto& a : options.args) {
    if (!cmd.empty()) cmd += L' ';
    win::append_quoted(cmd, win::widen(a));
  }
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  auto close_all = [&] {
    for (HANDLE h : {nul, out_r, out_w, err_r, err_w})
      if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  };
  auto failure = [&](DWORD code) -> Result<std::unique_ptr<ChildProcess>> {
    close_all();
    return fail("无法启动 " + options.args.front() + "：错误 " + std::to_string(code));
  };
  if (nul == INVALID_HANDLE_VALUE) return failure(GetLastError());
  if (options.output != ChildOutput::discard && !CreatePipe(&out_r, &out_w, nullptr, 0)) return failure(GetLastError());
  if (options.output == ChildOutput::separate && !CreatePipe(&err_r, &err_w, nullptr, 0))
    return failure(GetLastError());
  HANDLE child_out = options.output == ChildOutput::discard ? nul : out_w;
  HANDLE child_err = options.output == ChildOutput::separate ? err_w : child_out;

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = child_out;
  si.StartupInfo.hStdError = child_err;
  std::vector<HANDLE> inherit{nul};
  if (child_out != nul) inherit.push_back(child_out);
  if (child_err != child_out) inherit.push_back(child_err);
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_storage(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
  if (InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
      UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    si.lpAttributeList = attrs;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  std::wstring env = environment_block(options.env);
  const std::wstring dir = win::widen(options.working_dir);
  PROCESS_INFORMATION pi{};
  BOOL created = FALSE;
  DWORD create_error = 0;
  {
    std::lock_guard lock(creation_mutex());
    bool inheritable = true;
    for (HANDLE h : inherit)
      inheritable = SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) && inheritable;
    created = inheritable && CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, env.data(),
                                            dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
    create_error = GetLastError();
    for (HANDLE h : inherit) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }
  if (si.lpAttributeList) DeleteProcThreadAttributeList(attrs);
  if (!created) return failure(create_error);
  // Never runs outside the job: assigned while still suspended. When the job cannot be had the
  // child runs without it.
  if (options.die_with_parent) {
    if (const std::intptr_t job = process_job()) _assign_process_to_job(job, pi.dwProcessId);
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->_pid = pi.dwProcessId;
  child->_native = reinterpret_cast<std::intptr_t>(pi.hProcess);
  child->_impl = std::make_unique<Impl>();
  child->_impl->process = pi.hProcess;
  child->_impl->out = out_r;
  child->_impl->err = err_r;
  child->_impl->out_eof = !out_r;
  child->_impl->err_eof = !err_r;
  out_r = err_r = nullptr;
  close_all();
  return child;
}

ChildProcess::~ChildProcess() {
  terminate();
  wait(-1);
}

bool ChildProcess::read_line(std::string& line, Stream stream) {
  const bool out = stream == Stream::out;
  std::string& buf = out ? _impl->out_buf : _impl->err_buf;
  bool& eof = out ? _impl->out_eof : _impl->err_eof;
  return detail::take_line(buf, line, [&] { return read_more(out ? _impl->out : _impl->err, buf, eof); });
}

std::string ChildProcess::read_all(Stream stream) {
  const bool out = stream == Stream::out;
  std::string& buf = out ? _impl->out_buf : _impl->err_buf;
  bool& eof = out ? _impl->out_eof : _impl->err_eof;
  while (read_more(out ? _impl->out : _impl->err, buf, eof)) {
  }
  return std::exchange(buf, {});
}

std::optional<int> ChildProcess::poll() {
  std::lock_guard lock(_mutex);
  if (_exit_code) return _exit_code;
  if (WaitForSingleObject(_impl->process, 0) == WAIT_OBJECT_0) {
    DWORD code = 0;
    _exit_code = GetExitCodeProcess(_impl->process, &code) ? static_cast<int>(code) : -1;
  }
  return _exit_code;
}

bool ChildProcess::terminate() {
  std::lock_guard lock(_mutex);
  if (_exit_code) return true;
  return TerminateProcess(_impl->process, 1) != 0 || WaitForSingleObject(_impl->process, 0) == WAIT_OBJECT_0;
}

std::optional<int> ChildProcess::wait(int timeout_ms) {
  WaitForSingleObject(_impl->process, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
  return poll();
}

void ChildProcess::emergency_kill(NativeChild child) noexcept {
  if (child) TerminateProcess(reinterpret_cast<HANDLE>(child), 1);
}

Result<CapturedRun> run_captured(const std::vector<std::string>& args, int timeout_ms,
                                 const std::vector<std::pair<std::string, std::string>>& env) {
  ChildOptions options;
  options.args = args;
  options.output = ChildOutput::separate;
  options.env = env;
  auto started = ChildProcess::start(options);
  if (!started) return fail(started.error());
  ChildProcess& child = **started;
  CapturedRun run;
  std::thread err_reader([&] { run.err = child.read_all(ChildProcess::Stream::err); });
  std::thread out_reader([&] { run.out = child.read_all(ChildProcess::Stream::out); });
  if (!child.wait(timeout_ms)) {
    run.timed_out = true;
    child.terminate();
  }
  run.exit_code = child.wait(-1).value_or(-1);
  out_reader.join();
  err_reader.join();
  return run;
}

namespace detail {
std::string system_powershell_path() {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return win::narrow(std::wstring(dir, n) + L"\\WindowsPowerShell\\v1.0\\powershell.exe");
}
}  // namespace detail

int kill_stale_cores(const std::string& exe_name, const std::string& config_path) {
  try {
    const std::string powershell = detail::system_powershell_path();
    const std::string command = detail::stale_core_command(exe_name);
    if (powershell.empty() || command.empty() || config_path.empty()) return 0;
    auto run = run_captured({powershell, "-NoProfile", "-NonInteractive", "-Command", command}, 10000,
                            {{detail::STALE_CONFIG_VAR, config_path}});
    if (!run) return 0;
    int ended = 0;
    for (char c : run->out) ended += c == '\n';
    return ended;
  } catch (...) {
    return 0;
  }
}

}  // namespace orvane
