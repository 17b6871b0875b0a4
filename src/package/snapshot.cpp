#include "package/snapshot.h"

#include <gcrypt.h>

#include "package/file_source.h"
#include "package/signature.h"

namespace lagunor::package {

bool ReadSnapshot(const std::string& path, std::string& text, std::string& reason) {
  FileSource f;
  text.clear();
  if (!f.Open(path)) {
    reason = f.Error();
    return false;
  }
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  for (;;) {
    const std::size_t at = text.size();
    text.resize(at + kChunk);
    const std::ptrdiff_t n = f.Read(text.data() + at, kChunk);
    if (n < 0) {
      reason = f.Error();
      text.clear();
      return false;
    }
    text.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return true;
}

DigestValue Digest(std::string_view bytes) {
  detail::InitCrypto();
  DigestValue d;
  gcry_md_hash_buffer(GCRY_MD_SHA256, d.Bytes.data(), bytes.data(), bytes.size());
  return d;
}

}  // namespace lagunor::package
