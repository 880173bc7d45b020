/*
 * Drives the minisign program through sh for tests: it makes a key pair, signs a file in either
 * form, and asks minisign whether it accepts a file and signature. The helpers write their files
 * next to the given path, and each removes the signature file it made. A failure to start or run
 * minisign throws instead of returning.
 */
#include "updater/test_keys.h"

#include <stdexcept>
#include <vector>

#include "platform/process.h"
#include "testing/test_support.h"
#include "util/codec.h"

namespace tv::updater::testing {
namespace fs = std::filesystem;
using platform::ProcessSpec;
using platform::spawn_process;
using platform::wait_process;

namespace {

// minisign's own output only clutters the test log.
int run_minisign(const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = "sh";
  spec.search_path = true;
  // "minisign" becomes $0 and the appended arguments become "$@", which reach minisign without
  // another round of shell parsing. Output is discarded and stdin is empty.
  spec.args = {"-c", "exec minisign \"$@\" >/dev/null 2>&1 </dev/null", "minisign"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto child = spawn_process(spec);
  if (!child) throw std::runtime_error("cannot start sh: " + child.error().message());
  auto code = wait_process(*child);
  if (!code) throw std::runtime_error("minisign: " + code.error().message());
  // 127 is the shell's exit status when it cannot find the command.
  if (*code == 127) throw std::runtime_error("minisign is not installed; scripts/setup installs it");
  return *code;
}

}  // namespace

MinisignKeys make_minisign_keys(const fs::path& dir) {
  fs::create_directories(dir);
  MinisignKeys keys{dir / "minisign.pub", dir / "minisign.key", {}};
  // -W makes the key without a password, so signing needs no input.
  if (run_minisign({"-G", "-W", "-p", keys.public_file.string(), "-s", keys.secret_file.string()}) != 0)
    throw std::runtime_error("minisign -G failed in " + dir.string());
  keys.pubkey = base64_encode(as_bytes(tv::testing::read_file(keys.public_file)));
  return keys;
}

std::string minisign_sign(const MinisignKeys& keys, const fs::path& file, SignatureForm form,
                          std::string_view trusted_comment) {
  const fs::path sig = file.string() + ".minisig";
  std::vector<std::string> args{"-S", "-s", keys.secret_file.string(), "-m", file.string(), "-x", sig.string(),
                                "-t", std::string(trusted_comment)};
  // -l asks minisign for the legacy form, which signs the file itself.
  if (form == SignatureForm::Legacy) args.push_back("-l");
  if (run_minisign(args) != 0) throw std::runtime_error("minisign -S failed for " + file.string());
  std::string text = tv::testing::read_file(sig);
  fs::remove(sig);
  return text;
}

bool minisign_accepts(const MinisignKeys& keys, const fs::path& file, std::string_view signature_file) {
  const fs::path sig = file.string() + ".check.minisig";
  tv::testing::write_file(sig, signature_file);
  const int code = run_minisign({"-V", "-p", keys.public_file.string(), "-m", file.string(), "-x", sig.string()});
  fs::remove(sig);
  return code == 0;
}

}  // namespace tv::updater::testing
