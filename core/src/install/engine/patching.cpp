// Patching: a changed file is rebuilt from its present copy and a zstd patch
// when the patch is smaller than the chunks still missing for that file. A
// patch that cannot be used leaves the file to its chunks; only a failed
// fetch or an unreadable result ends the install.
#include <array>
#include <system_error>

#include <zstd.h>

#include "install/engine/file_io.h"
#include "install/engine/state.h"
#include "platform/files.h"
#include "util/codec.h"
#include "util/handle.h"
#include "util/sha256.h"

namespace tv {

namespace {
Error zstd_error(std::size_t code) { return Error(ZSTD_getErrorName(code)); }
}  // namespace

Result<void> apply_patch(const std::filesystem::path& old_path, std::string_view patch,
                         const std::filesystem::path& target_path) {
  TV_ASSIGN(std::string old, platform::read_whole_file(old_path));
  TV_TRY(engine::create_parent_dirs(target_path));

  CHandle<ZSTD_DCtx, ZSTD_freeDCtx> dctx(ZSTD_createDCtx());
  if (!dctx) return fail("could not allocate a zstd decompression context");
  // The old file stays referenced, not copied, for the patch's one frame.
  std::size_t rc = ZSTD_DCtx_refPrefix(dctx.get(), old.data(), old.size());
  if (ZSTD_isError(rc)) return fail(zstd_error(rc));
  rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, 31);
  if (ZSTD_isError(rc)) return fail(zstd_error(rc));

  TV_ASSIGN(auto out, engine::OutputFile::create(target_path));
  std::array<std::uint8_t, 8192> piece;
  ZSTD_inBuffer in{patch.data(), patch.size(), 0};
  std::size_t remaining = 1;
  for (;;) {
    ZSTD_outBuffer o{piece.data(), piece.size(), 0};
    remaining = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(remaining)) return fail(zstd_error(remaining));
    TV_TRY(out.write(std::span<const std::uint8_t>(piece.data(), o.pos)));
    // With the input used up, a piece that is not full means nothing is left
    // to flush, and a finished frame has flushed everything even when its
    // last piece filled the buffer exactly.
    if (in.pos == in.size && (o.pos < o.size || remaining == 0)) break;
  }
  if (remaining != 0) return fail("incomplete frame");
  return out.close();
}

namespace engine {

namespace {
void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}
}  // namespace

Result<void> run_patching(EngineState& s) {
  for (const ManifestFile* file : s.changed) {
    std::uint64_t missing = 0;
    for (const ManifestChunk& chunk : file->chunks)
      if (!s.chunk_map.contains(chunk.hash)) missing += chunk.size;

    if (!s.installed_build || file->patches.empty()) continue;
    const Patch* chosen = nullptr;
    for (const Patch& p : file->patches)
      if (p.from == *s.installed_build && p.size < missing) {
        chosen = &p;
        break;
      }
    if (!chosen) continue;

    auto old = join_manifest_path(s.game_dir, file->path);
    auto meta = platform::file_metadata(old);
    if (!meta || !meta->is_file()) continue;

    TV_TRY(s.control_check());
    s.report(InstallPhase::Patching, 0, 0, 0, 0);

    TV_ASSIGN(std::string bytes, s.fetch(chosen->key));
    s.patch_bytes += bytes.size();
    if (sha256_hex(bytes) != chosen->sha256) continue;

    auto target = join_manifest_path(staging_dir(s.game_dir), file->path);
    if (!apply_patch(old, bytes, target)) {
      remove_quietly(target);
      continue;
    }
    TV_ASSIGN(std::string digest, hash_file(target));
    if (digest == file->sha256) {
      TV_TRY(platform::mark_executable_if_program(target));
      s.patched.insert(file->path);
    } else {
      remove_quietly(target);
    }
  }
  return {};
}

}  // namespace engine
}  // namespace tv
