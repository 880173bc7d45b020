#include "cli/cli.h"

#include <algorithm>
#include <cstdio>

namespace tv {

std::optional<std::string> take_option(std::vector<std::string>& args, std::string_view name) {
  auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end()) return std::nullopt;
  it = args.erase(it);
  if (it == args.end()) return std::nullopt;
  std::string value = std::move(*it);
  args.erase(it);
  return value;
}

Result<void> run_cli(std::vector<std::string> args) {
  std::string command = args.empty() ? "status" : args.front();
  return failf("unknown command {}", command);
}

int cli_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto r = run_cli(std::move(args));
  if (r) return 0;
  std::fprintf(stderr, "Error: %s\n", r.error().report().c_str());
  return 1;
}

}  // namespace tv
