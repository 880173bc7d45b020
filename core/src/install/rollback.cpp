#include "install/rollback.h"

#include <optional>
#include <system_error>

#include "install/index.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace tv {

namespace {

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::symlink;
}

std::unexpected<Error> link_refused(const fs::path& link) {
  return failf("refusing to follow the symbolic link {}", link.string());
}

}  // namespace

std::optional<fs::path> link_on_the_way(const fs::path& base, const fs::path& target) {
  const fs::path rel = target.lexically_relative(base);
  fs::path cur = base;
  auto last = rel.end();
  if (last != rel.begin()) --last;
  for (auto it = rel.begin(); it != last; ++it) {
    cur /= *it;
    if (is_link(cur)) return cur;
  }
  return std::nullopt;
}

Result<void> list_files_under(const fs::path& dir, const fs::path& root, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Error::from_error_code(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::from_error_code(ec));
    const fs::directory_entry& e = *it;
    std::error_code mec;
    const bool real_dir = e.is_directory(mec) && !mec && !e.is_symlink(mec) && !mec;
    if (real_dir) {
      TV_TRY(list_files_under(e.path(), root, out));
    } else {
      out.push_back(e.path().lexically_relative(root));
    }
  }
  if (ec) return fail(Error::from_error_code(ec));
  return {};
}

Result<void> restore_previous_build(const fs::path& game_dir) {
  const fs::path previous = previous_dir(game_dir);
  if (!platform::file_metadata(previous)) return fail("there is no earlier build to go back to");
  // The launcher never links its own folders; a link here points elsewhere.
  if (auto link = link_on_the_way(game_dir, previous / "x")) return link_refused(*link);

  std::vector<fs::path> files;
  TV_TRY(list_files_under(previous, previous, files));

  for (const fs::path& rel : files) {
    const fs::path dest = game_dir / rel;
    if (auto link = link_on_the_way(game_dir, dest)) return link_refused(*link);
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return fail(Error::from_error_code(ec));
    fs::remove(dest, ec);  // a failure shows up in the rename below
    TV_TRY(platform::rename_over(previous / rel, dest));
  }

  std::error_code ec;
  fs::remove_all(previous, ec);
  if (ec) return fail(Error::from_error_code(ec));
  fs::remove(index_path(game_dir), ec);  // forget the build; a missing index is fine
  return {};
}

}  // namespace tv
