// Starting and waiting for child processes with an explicit environment and
// working directory, and opening an address in the desktop's browser.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tv::platform {

// An environment block: "NAME=value" entries, in order.
using EnvBlock = std::vector<std::string>;

struct ProcessSpec {
  // The program to run. With `search_path` a name without "/" is looked up
  // on PATH; otherwise it is used as it stands.
  std::filesystem::path program;
  // The arguments after the program's own name.
  std::vector<std::string> args;
  // None: the caller's working directory.
  std::optional<std::filesystem::path> working_dir;
  // None: the caller's own environment.
  std::optional<EnvBlock> environment;
  bool search_path = false;
};

// A started child. The child keeps running whether or not anyone waits.
struct Process {
  int pid = 0;
};

// Starts the program. Standard streams are inherited; every other open
// descriptor of this process is closed in the child, so a child that outlives
// us never holds our sockets or files.
Result<Process> spawn_process(const ProcessSpec& spec);

// Waits for the child to end and returns its exit code. A child ended by a
// signal gives 128 plus the signal number, which never counts as success.
Result<int> wait_process(const Process& process);

// Reaps the child if it has already ended; never blocks.
void reap_if_done(const Process& process);

// Lets the child go: it runs on by itself, nothing waits for it, and it is
// reaped when it ends, so a long-running program never leaves it behind as
// a zombie.
void release_process(const Process& process);

// The environment of this process as it is now.
EnvBlock current_environment();

// Sets NAME in `env` (replacing every existing entry of it), or with none
// removes every entry of it.
void set_env_entry(EnvBlock& env, std::string_view name, std::optional<std::string_view> value);

// Hands the address to the desktop's opener ("xdg-open", found on PATH) as
// one argument; no shell is involved, so the address is never split or
// interpreted. The opener is not waited for.
Result<Process> open_url(const std::string& url);

}  // namespace tv::platform
