#include "platform/process.h"

#include <algorithm>
#include <cwchar>
#include <map>
#include <mutex>

#include "platform/system.h"
#include "platform/win32.h"

#include <objbase.h>
#include <shellapi.h>

namespace tv::platform {

namespace {

using platform::win32::error_from;
using platform::win32::Handle;
using platform::win32::last_error;
using platform::win32::narrow;
using platform::win32::widen;

// The handles of started children by process id. Holding the handle keeps
// the id from being given to another process before we have waited.
std::mutex g_children_mu;
std::map<int, Handle> g_children;

Handle take_child(int pid) {
  std::lock_guard lock(g_children_mu);
  auto it = g_children.find(pid);
  if (it == g_children.end()) return nullptr;
  Handle h = std::move(it->second);
  g_children.erase(it);
  return h;
}

// Quotes one argument so that the child's C runtime reads it back unchanged:
// backslashes are literal except before a quote, where they are doubled.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// "NAME=value\0...\0\0", sorted by name without regard to case, as the
// system keeps its own blocks.
Result<std::wstring> environment_block(const EnvBlock& env) {
  std::vector<std::wstring> entries;
  for (const std::string& e : env) {
    auto wide = widen(e);
    if (!wide) return failf("the environment entry {} is not valid UTF-8", e.substr(0, e.find('=')));
    entries.push_back(std::move(*wide));
  }
  auto name = [](const std::wstring& e) {
    // Entries for the current folder of each drive ("=C:=C:\x") start with "=".
    std::size_t eq = e.find(L'=', 1);
    return std::wstring_view(e).substr(0, eq);
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    auto na = name(a), nb = name(b);
    return CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(), static_cast<int>(nb.size()),
                                TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

std::optional<std::filesystem::path> search_path_for(const std::filesystem::path& name) {
  auto path = platform::env_var("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (!rest.empty()) {
    std::size_t end = rest.find(';');
    std::string_view dir = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (dir.empty()) continue;
    for (const wchar_t* ext : {L"", L".exe"}) {
      std::filesystem::path candidate = platform::path_from_utf8(dir) / name;
      candidate += ext;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
  }
  return std::nullopt;
}

// Makes a standard handle inheritable so that the child gets it, and only
// it: every other handle stays with us.
HANDLE inheritable_std_handle(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return nullptr;
  return h;
}

}  // namespace

Result<Process> spawn_process(const ProcessSpec& spec) {
  std::filesystem::path program = spec.program;
  if (spec.search_path && !program.has_parent_path()) {
    // Only PATH: unlike the system's own search, never the working folder.
    auto found = search_path_for(program);
    if (!found) return fail(error_from(ERROR_FILE_NOT_FOUND));
    program = std::move(*found);
  }
  std::error_code ec;
  if (auto abs = std::filesystem::absolute(program, ec); !ec) program = std::move(abs);

  std::wstring line;
  append_quoted(line, spec.program.native());
  for (const std::string& arg : spec.args) {
    auto wide = widen(arg);
    if (!wide) return fail("a program argument is not valid UTF-8");
    line += L' ';
    append_quoted(line, *wide);
  }

  std::optional<std::wstring> block;
  if (spec.environment) {
    TV_ASSIGN(block, environment_block(*spec.environment));
  }

  // The child inherits the three standard handles and nothing else.
  HANDLE inherit[3];
  DWORD count = 0;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inheritable_std_handle(STD_INPUT_HANDLE);
  si.StartupInfo.hStdOutput = inheritable_std_handle(STD_OUTPUT_HANDLE);
  si.StartupInfo.hStdError = inheritable_std_handle(STD_ERROR_HANDLE);
  for (HANDLE h : {si.StartupInfo.hStdInput, si.StartupInfo.hStdOutput, si.StartupInfo.hStdError})
    if (h && std::find(inherit, inherit + count, h) == inherit + count) inherit[count++] = h;

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::byte> attributes(size);
  si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size)) return last_error();
  struct AttributeListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeListGuard() { DeleteProcThreadAttributeList(list); }
  } guard{si.lpAttributeList};
  if (count > 0 && !UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                              count * sizeof(HANDLE), nullptr, nullptr))
    return last_error();

  PROCESS_INFORMATION pi{};
  // A program deep in the game folder is named in the long form; any other
  // by its usual name, which is also the one it sees as its own.
  const std::wstring application =
      program.native().size() < MAX_PATH ? program.native() : win32::extended_length_form(program);
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, count > 0 ? TRUE : FALSE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                      block ? block->data() : nullptr,
                      spec.working_dir ? spec.working_dir->c_str() : nullptr, &si.StartupInfo, &pi))
    return last_error();
  CloseHandle(pi.hThread);
  int pid = static_cast<int>(pi.dwProcessId);
  std::lock_guard lock(g_children_mu);
  g_children.insert_or_assign(pid, Handle(pi.hProcess));
  return Process{pid};
}

Result<int> wait_process(const Process& process) {
  Handle h = take_child(process.pid);
  if (!h) return fail(error_from(ERROR_INVALID_HANDLE));
  if (WaitForSingleObject(h.get(), INFINITE) != WAIT_OBJECT_0) return last_error();
  DWORD code = 0;
  if (!GetExitCodeProcess(h.get(), &code)) return last_error();
  // All 32 bits: installers report 1638 or 3010, crashes an NTSTATUS, which
  // reads as a negative number and never as success.
  return static_cast<int>(code);
}

void reap_if_done(const Process& process) {
  std::lock_guard lock(g_children_mu);
  auto it = g_children.find(process.pid);
  if (it != g_children.end() && WaitForSingleObject(it->second.get(), 0) == WAIT_OBJECT_0) g_children.erase(it);
}

EnvBlock current_environment() {
  EnvBlock out;
  std::unique_ptr<wchar_t, decltype(&FreeEnvironmentStringsW)> block(GetEnvironmentStringsW(),
                                                                     &FreeEnvironmentStringsW);
  for (const wchar_t* e = block.get(); e && *e; e += std::wcslen(e) + 1) {
    // An entry that is not valid UTF-16 cannot be carried in UTF-8.
    if (auto utf8 = narrow(e)) out.push_back(std::move(*utf8));
  }
  return out;
}

void set_env_entry(EnvBlock& env, std::string_view name, std::optional<std::string_view> value) {
  // Windows matches variable names without regard to case.
  auto has_name = [&](const std::string& e) {
    return e.size() > name.size() && e[name.size()] == '=' &&
           equals_ignoring_ascii_case(std::string_view(e).substr(0, name.size()), name);
  };
  std::erase_if(env, has_name);
  if (value) env.push_back(fmt::format("{}={}", name, *value));
}

Result<Process> open_url(const std::string& url) {
  // The address goes to the shell's handler for its scheme, which passes it
  // to the default browser as one argument. No command interpreter sees it,
  // so its "&" and "%" are never read as commands or variables.
  auto wide = widen(url);
  if (!wide) return fail("the address is not valid UTF-8");
  // The handler may be a shell extension, which expects COM on this thread.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  struct ComGuard {
    bool owned;
    ~ComGuard() {
      if (owned) CoUninitialize();
    }
  } com_guard{SUCCEEDED(com)};
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = wide->c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return last_error();
  if (!info.hProcess) return Process{0};  // handed to a browser that was already running
  int pid = static_cast<int>(GetProcessId(info.hProcess));
  std::lock_guard lock(g_children_mu);
  g_children.insert_or_assign(pid, Handle(info.hProcess));
  return Process{pid};
}

}  // namespace tv::platform
