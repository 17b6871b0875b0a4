// Writes the seed inputs of a fuzz target into a folder: small valid inputs
// built with the tests' own instrument and datamap builders.
//
// Usage: make_seeds receiver|datamap|ini FOLDER
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "instrument/instrument_support.h"

namespace {

using namespace lagunor::testing;
namespace s = lagunor::testing::scripted;

// Writes the seed as FOLDER/seed-NAME in binary mode, replacing any file of that name, so running
// the tool again overwrites its seeds instead of adding to them.
void Write(const std::string& folder, const std::string& name, const Bytes& bytes) {
  std::ofstream out(folder + "/seed-" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void Write(const std::string& folder, const std::string& name, const std::string& text) {
  Write(folder, name, Bytes(text.begin(), text.end()));
}

// One answer of the receiver target's input: delay (x 5 ms), length, bytes.
Bytes Answer(const Bytes& bytes, int delay_ms = 5) {
  // The delay is stored in 5 ms steps, so 1100 ms becomes the byte 220, which the receiver target
  // multiplies back to 1100 ms; the second byte is the answer's length, followed by the bytes
  // themselves.
  Bytes out = {static_cast<std::uint8_t>(delay_ms / 5), static_cast<std::uint8_t>(bytes.size())};
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// These rows are turned into datamap bytes by DatamapBytes, both for the datamap seeds and for the
// datamap blocks the whole-connection seed sends.
const std::vector<Row> kMaster = {{19, 1, 0, 8, 0x1234}, {1, 3, 8, 100, 0xBEEF}, {12, 1, 2, 3, 0},
                                  {17, 0x0100, 0x3039, 0, 0}};
const std::vector<Row> kSlave = {{2, 1, 0, 40, 0x0102}, {11, 201, 40, 60, 0x1B1B}};

// Returns block b of the image as 64 bytes, with anything past the image's end left as 0xFF; for
// example, b = 1 takes image bytes 64 to 127.
Bytes BlockOf(const Bytes& image, int b) {
  Bytes data(64, 0xFF);
  for (int i = 0; i < 64; ++i) {
    const std::size_t at = static_cast<std::size_t>(b * 64 + i);
    if (at < image.size()) data[static_cast<std::size_t>(i)] = image[at];
  }
  return data;
}

void Receiver(const std::string& dir) {
  // The datamap positions here must match the blocks answered in the connection seed below: block
  // 248 of chip 0 and block 16 of chip 1.
  const s::ChipInfo master{.chip = 0, .chip_count = 2, .flags = 0x01, .datamap_start = 248, .datamap_blocks = 1};
  const s::ChipInfo slave{.chip = 1, .chip_count = 2, .flags = 0x07, .datamap_start = 16, .datamap_blocks = 1,
                          .erase_units = {0x30, 0x04, 0x50, 0x02}};
  const Bytes c0 = s::Cat(s::ChipReply(master), s::Ack());
  // Situation 0: a chip description (chip 0, one chip known).
  Write(dir, "query", s::Cat(Bytes{0, 0x00}, Answer(c0)));
  Write(dir, "query-nak-then-reply", s::Cat(Bytes{0, 0x00}, Answer(s::Nak()), Answer(c0)));
  // 0x09 sets bits 0-2 to 1 and bits 3-5 to 1, so it asks for chip 1 with 2 chips known.
  Write(dir, "query-slave", s::Cat(Bytes{0, 0x01 | 0x08}, Answer(s::Cat(s::ChipReply(slave), s::Ack()))));
  // 0x24 asks for chip 4 with 1 + 4 = 5 chips known.
  Write(dir, "query-absent", s::Cat(Bytes{0, 0x04 | 0x20}, Answer(s::ErrorReply(0, "SNAK", 4))));
  // A delay of 1100 ms is past the 1000 ms reply timer, so the first reply comes too late and the
  // retry gets the second copy.
  Write(dir, "query-late", s::Cat(Bytes{0, 0x00}, Answer(c0, 1100), Answer(c0)));
  // Situation 1: a block (chip 0, block 0x100).
  const Bytes data = {0x1B, 0x00, 0x42, 0x1B, 0x1B};
  // With chip 0 and bits 6-7 clear, the block asked is 0x100 + 0x40 * 0 + 0 = 0x100, the same
  // block this reply names.
  Write(dir, "block", s::Cat(Bytes{1, 0x00}, Answer(s::Cat(s::BlockReply(0, 0x100, data), s::Ack()))));
  Write(dir, "block-error-report",
        s::Cat(Bytes{1, 0x00}, Answer(s::Cat(s::ErrorReply(0, "PCKT", 0), s::Nak())),
               Answer(s::Cat(s::BlockReply(0, 0x100, data), s::Ack()))));
  // Situation 2: an acknowledgement.
  Write(dir, "ack", s::Cat(Bytes{2, 0x00}, Answer(s::Ack())));
  Write(dir, "ack-after-bel", s::Cat(Bytes{2, 0x00}, Answer(s::Cat(s::Bel(), s::Ack()))));
  // Situation 3: a whole connection to two chips, then one that stops
  // answering half-way.
  const Bytes m = DatamapBytes(kMaster), sl = DatamapBytes(kSlave);
  // The Ack sent after 60 ms answers the wake-up; then come chip 0's description, its datamap
  // block, chip 1's description and its datamap block, in the order the connection asks for them.
  const Bytes whole = s::Cat({Bytes{3, 0x00}, Answer(s::Ack(), 60), Answer(c0),
                              Answer(s::Cat(s::BlockReply(0, 248, BlockOf(m, 0)), s::Ack())),
                              Answer(s::Cat(s::ChipReply(slave), s::Ack())),
                              Answer(s::Cat(s::BlockReply(1, 16, BlockOf(sl, 0)), s::Ack()))});
  Write(dir, "connect", whole);
  // Cutting the input in half leaves its last answer short, and the far end then stays silent.
  Write(dir, "connect-cut", Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)));
}

void Datamap(const std::string& dir) {
  // For the datamap target, byte 0 set to 0x00 picks chip 0 with 256 blocks, 0x09 picks chip 1
  // with 65536 blocks, 0x10 selects the raw-text mode, and 0x0B picks chip 3 with 65536 blocks.
  Write(dir, "small-master", s::Cat(Bytes{0x00}, DatamapBytes(kMaster)));
  Write(dir, "large-slave", s::Cat(Bytes{0x09}, DatamapBytes(kSlave)));
  Write(dir, "erased", Bytes{0x02, 0xFF, 0xFF, 0xFF});
  Write(dir, "text", "\x10" + ToHex(DatamapBytes(kSlave)));
  std::vector<Row> many;
  for (int i = 0; i < 40; ++i) many.push_back({static_cast<std::uint16_t>(i * 4), 1, 2, 3, 4});
  Write(dir, "many", s::Cat(Bytes{0x0B}, DatamapBytes(many)));
}

void Ini(const std::string& dir) {
  Write(dir, "crlf", "1\r\n01.02.03\r\nC:\\Brenvale\\package.txt\r\nLagunor\r\n16\r\n");
  Write(dir, "lf-sixth-line", "0\n01.02.03\n/tmp/p.txt\nLagunor 2\n4\nmore\n");
  Write(dir, "signs", "-3\r\n\r\n\r\n\r\n-2147483648");
  Write(dir, "fraction", "1.0\r\n1\r\n2\r\n3\r\n16.5\r\n");
}

// The engine target builds its instrument and package from the bytes: a
// few patterns that reach packages with every kind of record.
void Engine(const std::string& dir) {
  Write(dir, "zeros", Bytes(64, 0));
  for (unsigned seed = 1; seed <= 8; ++seed) {
    Bytes b(600);
    // Each seed gives a different but reproducible byte stream from the linear congruential step
    // below, taking bits 16 to 23 of each state.
    unsigned x = seed * 2654435761u;
    for (auto& v : b) {
      x = x * 1103515245u + 12345u;
      v = static_cast<std::uint8_t>(x >> 16);
    }
    Write(dir, "pattern-" + std::to_string(seed), b);
  }
}

// Update logs: blocks, an end of transmission, blanks around numbers.
void UpdateLog(const std::string& dir) {
  // 128 hex digits make one 64-byte block text.
  const std::string hex(128, 'A');
  Write(dir, "blocks", "1\r\n0\r\n" + hex + "\r\n2\r\n65535\r\n" + hex + "\r\n");
  Write(dir, "eot", "2\r\n100\r\n" + hex + "\r\n2\r\nEOT\r\n5000\r\n1\r\n7\r\n" + hex + "\r\n");
  Write(dir, "blanks-lf", " 1 \n 7 \n" + hex + "\n");
  Write(dir, "empty", "");
  Write(dir, "marker", "package 0123456789ABCDEF 4242\r\ninstrument 16 12345\r\n1\r\n0\r\n" + hex + "\r\n2\r\n9\r\n" +
                           hex + "\r\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Anything other than exactly a target name and a folder is a usage error, and an unknown target
  // name also returns 2.
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s receiver|datamap|ini|engine|update_log FOLDER\n", argv[0]);
    return 2;
  }
  const std::string target = argv[1], dir = argv[2];
  if (target == "receiver") Receiver(dir);
  else if (target == "datamap") Datamap(dir);
  else if (target == "ini") Ini(dir);
  else if (target == "engine") Engine(dir);
  else if (target == "update_log") UpdateLog(dir);
  else return 2;
  return 0;
}
