#pragma once
// Test helpers for lagunor-pack: image files written as a maker's tools
// write them, and image files kept in memory.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/pack/builder.h"

namespace lagunor::pack::testing {

using Chunk = std::pair<std::uint64_t, std::vector<std::uint8_t>>;

inline std::string HexOf(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Intel HEX: an extended linear address record first and wherever the upper
// 16 bits change, at most 16 data bytes a record (none crossing 64 KiB), CR
// LF line ends, the end-of-file record.
inline std::string IntelHex(const std::vector<Chunk>& chunks) {
  std::string out;
  const auto record = [&out](std::uint8_t type, std::uint16_t offset, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> b = {static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(offset >> 8),
                                   static_cast<std::uint8_t>(offset), type};
    b.insert(b.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (const std::uint8_t x : b) sum += x;
    b.push_back(static_cast<std::uint8_t>(-sum));
    out += ":" + HexOf(b) + "\r\n";
  };
  std::int64_t upper = -1;
  for (const auto& [address, bytes] : chunks) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::uint64_t a = address + at;
      if (static_cast<std::int64_t>(a >> 16) != upper) {
        upper = static_cast<std::int64_t>(a >> 16);
        record(0x04, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
      }
      std::size_t n = std::min<std::size_t>(16, bytes.size() - at);
      n = std::min<std::size_t>(n, static_cast<std::size_t>(0x10000 - (a & 0xFFFF)));
      record(0x00, static_cast<std::uint16_t>(a & 0xFFFF),
             std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(at + n)));
      at += n;
    }
  }
  record(0x01, 0, {});
  return out;
}

// S-records of one address width (`type` 1, 2 or 3: 16, 24 or 32 bits): a
// header, at most 32 data bytes a record, a count record (S5), the
// termination record of that width.
inline std::string SRecords(int type, const std::vector<Chunk>& chunks) {
  std::string out;
  const int address_bytes = type + 1;
  const auto record = [&out](int t, int n, std::uint64_t address, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> b = {static_cast<std::uint8_t>(n + data.size() + 1)};
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
    b.insert(b.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (const std::uint8_t x : b) sum += x;
    b.push_back(static_cast<std::uint8_t>(~sum));
    out += "S" + std::to_string(t) + HexOf(b) + "\n";
  };
  record(0, 2, 0, {'t', 'e', 's', 't'});
  std::uint64_t count = 0;
  for (const auto& [address, bytes] : chunks) {
    for (std::size_t at = 0; at < bytes.size(); at += 32) {
      const std::size_t n = std::min<std::size_t>(32, bytes.size() - at);
      record(type, address_bytes, address + at,
             std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(at + n)));
      ++count;
    }
  }
  record(5, 2, count, {});
  record(10 - type, address_bytes, 0, {});
  return out;
}

// Image files in memory, by path.
inline FileReader MemoryFiles(std::map<std::string, std::string> files) {
  return [files = std::move(files)](const std::string& path, std::string& content) {
    const auto it = files.find(path);
    if (it == files.end()) return Done::No("no such file (" + path + ")");
    content = it->second;
    return Done::Yes();
  };
}

// `blocks` blocks of bytes that differ from block to block and seed to seed.
inline std::vector<std::uint8_t> Pattern(std::int64_t blocks, unsigned seed) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(blocks * 64));
  unsigned x = seed * 2654435761u + 1u;
  for (std::uint8_t& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

}  // namespace lagunor::pack::testing
