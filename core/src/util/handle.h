// Owning pointers to the objects of C libraries: CHandle<T, free> holds a T*
// and hands it to `free` when it goes, e.g. CHandle<ZSTD_DCtx, ZSTD_freeDCtx>.
#pragma once

#include <cstdio>
#include <memory>

namespace tv {

template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <typename T, auto Free>
using CHandle = std::unique_ptr<T, FreeWith<Free>>;

// The standard library's functions may not be named as template arguments.
inline void close_file(std::FILE* f) { std::fclose(f); }
using FileHandle = CHandle<std::FILE, close_file>;

}  // namespace tv
