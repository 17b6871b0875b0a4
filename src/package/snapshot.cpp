#include "package/snapshot.h"

#include <cstring>
#include <vector>

#include "package/file_source.h"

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

std::uint64_t Digest(std::string_view bytes) {
  // Eight bytes at a time through a multiply-rotate mix, then the tail and
  // the length.
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = 0xCBF29CE484222325ull;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 0x100000001B3ull;
  h ^= bytes.size();
  h *= kMul;
  return h ^ (h >> 32);
}

}  // namespace lagunor::package
