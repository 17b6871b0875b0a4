#include "package/snapshot.h"

#include <gcrypt.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include "package/file_source.h"
#include "package/signature.h"
#include "platform/file_path.h"

namespace lagunor::package {

namespace {

// A large package's memory in large pages where the system gives them on
// request: touching it the first time then costs a fault per 2 MB, not per
// 4 KB (on a virtual machine the larger part of reading a package whole).
void AskForLargePages(std::string& text) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t end = begin + text.capacity();
  const std::uintptr_t from = (begin + kLarge - 1) & ~(kLarge - 1);
  const std::uintptr_t to = end & ~(kLarge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)text;
#endif
}

}  // namespace

Snapshot ReadSnapshot(const std::string& path) {
  FileSource f;
  Snapshot snapshot;
  std::string& text = snapshot.Text;
  if (!f.Open(path)) {
    snapshot.Result = Done::No(f.Error());
    return snapshot;
  }
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  // Room for the whole file at once (and the read that finds its end): the
  // text is never moved while it grows.
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(FilePath(path), ec);
  if (!ec && size < std::numeric_limits<std::size_t>::max() - kChunk) {
    text.reserve(static_cast<std::size_t>(size) + kChunk);
    AskForLargePages(text);
  }
  for (;;) {
    const std::size_t at = text.size();
    text.resize(at + kChunk);
    const std::ptrdiff_t n = f.Read(text.data() + at, kChunk);
    if (n < 0) {
      snapshot.Result = Done::No(f.Error());
      text.clear();
      return snapshot;
    }
    text.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return snapshot;
}

DigestValue Digest(std::string_view bytes) {
  detail::InitCrypto();
  DigestValue d;
  gcry_md_hash_buffer(GCRY_MD_SHA256, d.Bytes.data(), bytes.data(), bytes.size());
  return d;
}

}  // namespace lagunor::package
