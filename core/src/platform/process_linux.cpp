/*
 * Starts child processes on Linux with posix_spawn, collects their exit status with waitpid, and
 * builds the "NAME=value" environment lists handed to them. spawn_process turns a ProcessSpec into
 * file actions, an argv and an optional envp, and returns the child's pid in a Process. That pid
 * is later handed to wait_process, reap_if_done or release_process, each of which reaps it through
 * waitpid. current_environment copies our own environ, set_env_entry edits such a copy, and the
 * result can go in ProcessSpec::environment.
 */
#include "platform/process.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tv::platform {

namespace {

// posix_spawn takes NUL-terminated arrays of C strings; this keeps the
// strings alive beside the pointer array.
class CStringArray {
 public:
  // The pointers point into the buffers of items_, so they stay valid only while this object
  // lives.
  explicit CStringArray(const std::vector<std::string>& items) : items_(items) {
    ptrs_.reserve(items_.size() + 1);
    for (std::string& s : items_) ptrs_.push_back(s.data());
    // posix_spawn finds the end of argv and envp by this null pointer.
    ptrs_.push_back(nullptr);
  }
  char** get() { return ptrs_.data(); }

 private:
  std::vector<std::string> items_;
  std::vector<char*> ptrs_;
};

bool entry_has_name(std::string_view entry, std::string_view name) {
  // For the name "A": "A=1" matches, "AB=2" fails because entry[1] is 'B', and a bare "A" fails
  // the size check.
  return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
}

}  // namespace

Result<Process> spawn_process(const ProcessSpec& spec) {
  posix_spawn_file_actions_t actions;
  // The posix_spawn functions return an error number instead of setting errno.
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return fail(Error::from_errno(rc));
  // Destroys the file actions on every return path below, including failures.
  struct ActionsGuard {
    posix_spawn_file_actions_t* a;
    ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
  } guard{&actions};

  // Closes every descriptor numbered 3 and above in the child, so it keeps only stdin, stdout and
  // stderr, even for descriptors opened without O_CLOEXEC.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3); rc != 0) return fail(Error::from_errno(rc));
  if (spec.working_dir) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir->c_str()); rc != 0)
      return fail(Error::from_errno(rc));
  }

  // The child changes folder before it runs the program, so a relative
  // program path would be looked up from the new folder; it names a file
  // relative to ours.
  std::filesystem::path program = spec.program;
  // A bare name searched on PATH is left alone; "bin/tool" run in working folder "/w" becomes
  // "<our cwd>/bin/tool".
  if (spec.working_dir && program.is_relative() && (!spec.search_path || program.has_parent_path())) {
    std::error_code ec;
    // If absolute() fails, the relative path is used as given.
    if (auto abs = std::filesystem::absolute(program, ec); !ec) program = std::move(abs);
  }

  std::vector<std::string> argv_items;
  // argv[0] stays the program as the caller wrote it, not the absolute form.
  argv_items.push_back(spec.program.string());
  argv_items.insert(argv_items.end(), spec.args.begin(), spec.args.end());
  CStringArray argv(argv_items);

  std::optional<CStringArray> envp;
  if (spec.environment) envp.emplace(*spec.environment);
  // With no environment given, the child gets a copy of ours.
  char** env = envp ? envp->get() : environ;

  pid_t pid = 0;
  int rc = spec.search_path
               ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.get(), env)
               : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.get(), env);
  // A missing program or a failed chdir is reported here, as the returned error number.
  if (rc != 0) return fail(Error::from_errno(rc));
  return Process{pid};
}

Result<int> wait_process(const Process& process) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(process.pid, &status, 0);
    if (r == process.pid) break;
    // Only EINTR is retried; any other failure, such as ECHILD for a pid already reaped, is
    // returned.
    if (r < 0 && errno == EINTR) continue;
    return fail(Error::from_errno(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal maps to 128 plus its number, so SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
}

void reap_if_done(const Process& process) {
  int status = 0;
  // WNOHANG returns at once if the child still runs, leaving it to a later call.
  while (waitpid(process.pid, &status, WNOHANG) < 0 && errno == EINTR) {
  }
}

void release_process(const Process& process) {
  // Only the parent can reap a child; a thread of ours waits for it, which
  // costs nothing while it runs.
  std::thread([pid = process.pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

EnvBlock current_environment() {
  EnvBlock out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

void set_env_entry(EnvBlock& env, std::string_view name, std::optional<std::string_view> value) {
  // Removes every entry with this name, then appends the new one last.
  std::erase_if(env, [&](const std::string& e) { return entry_has_name(e, name); });
  if (value) {
    std::string entry(name);
    entry += '=';
    entry += *value;
    env.push_back(std::move(entry));
  }
}

Result<Process> open_url(const std::string& url) {
  ProcessSpec spec;
  spec.program = "xdg-open";
  spec.args = {url};
  // xdg-open is found on PATH, and the address reaches it as a single argv element, with no shell
  // in between.
  spec.search_path = true;
  return spawn_process(spec);
}

}  // namespace tv::platform
