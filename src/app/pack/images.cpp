/*
 * Reads a section's image, given as raw binary, Intel HEX or S-records, into whole blocks of
 * bytes. ReadImage checks the block count and picks a reader. Each text reader walks the file line
 * by line, checks every record's length and checksum, and hands the data bytes with their file
 * address to one Placer. The Placer refuses bytes before the section's base, beyond its limit or
 * given twice, and Finish lays the given bytes over the fill byte, rounded up to whole blocks.
 * FormatFromName and FormatFromText pick the format.
 */
#include "app/pack/images.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace lagunor::pack {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string HexAddress(std::uint64_t a) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(a));
  return buf;
}

std::string LineText(std::int64_t line) { return "line " + std::to_string(line) + ": "; }

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes of a text of hex digit pairs; nothing when it is not one.
std::optional<std::vector<std::uint8_t>> HexBytes(std::string_view text) {
  // An odd number of digits cannot make whole bytes; "0aFF" gives 0x0A and 0xFF, since either case
  // is read.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = Digit(text[2 * i]);
    const int lo = Digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// Where the image's bytes go: the section from `Base` on, at most `limit`
// bytes long. Each byte may be given once.
class Placer {
 public:
  // With no block count given, the limit is the most any section holds, kMaxBlocks blocks.
  explicit Placer(const ImageLayout& layout)
      : base_(layout.Base), limit_(static_cast<std::uint64_t>(layout.Blocks.value_or(kMaxBlocks) * kBlockBytes)) {}

  // Places `bytes` at file address `address`; `line` (from 1; 0 for a
  // binary image) is named in a refusal.
  Done Place(std::uint64_t address, const std::uint8_t* bytes, std::size_t n, std::int64_t line) {
    // An empty record places nothing, so it neither counts nor clashes with another.
    if (n == 0) return Done::Yes();
    const std::string where = line > 0 ? LineText(line) : std::string();
    if (address < base_) {
      return Done::No(where + "address " + HexAddress(address) + " lies before the section's first byte (" +
                      HexAddress(base_) + ")");
    }
    if (limit_ == 0) return Done::No(where + "the section has no blocks for the data at " + HexAddress(address));
    const std::uint64_t offset = address - base_;
    // The test is written as n > limit_ - offset so that it cannot overflow, as offset + n might.
    // With base 0x1000 and limit 0x100, a 0x20-byte record at 0x10F0 crosses the end: the first
    // byte out is 0x1100, named together with the record's range 0x10F0-0x110F and the last byte
    // 0x10FF.
    if (offset >= limit_ || n > limit_ - offset) {
      const std::uint64_t first_out = std::max(address, base_ + limit_);
      return Done::No(where + "address " + HexAddress(first_out) +
                      (first_out != address
                           ? " (of the record's " + HexAddress(address) + "-" + HexAddress(address + n - 1) + ")"
                           : "") +
                      " lies beyond the section's last byte (" + HexAddress(base_ + limit_ - 1) + ")");
    }
    const std::size_t from = static_cast<std::size_t>(offset);
    // data_ and given_ grow together, so given_ tells real bytes from the zeros in the gaps, which
    // Finish fills.
    if (data_.size() < from + n) {
      data_.resize(from + n, 0);
      given_.resize(from + n, false);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (given_[from + i]) {
        std::string also;
        for (const Range& r : ranges_)
          if (from + i >= r.From && from + i < r.To && r.Line > 0) also = " (also on line " + std::to_string(r.Line) + ")";
        return Done::No(where + "address " + HexAddress(address + i) + " is given twice" + also);
      }
      given_[from + i] = true;
      data_[from + i] = bytes[i];
    }
    ranges_.push_back({from, from + n, line});
    count_ += static_cast<std::int64_t>(n);
    return Done::Yes();
  }

  SectionImage Finish(const ImageLayout& layout) {
    SectionImage out;
    out.BytesGiven = count_;
    // Without a given block count, an image with no bytes is refused; a given count stands, even
    // 0.
    if (!layout.Blocks && count_ == 0) {
      out.Result = Done::No("the image holds no data for the section");
      return out;
    }
    // Without a count, the length is the highest given byte's offset rounded up to whole blocks: a
    // last byte at offset kBlockBytes makes 2 blocks.
    const std::int64_t blocks =
        layout.Blocks ? *layout.Blocks
                      : (static_cast<std::int64_t>(data_.size()) + kBlockBytes - 1) / kBlockBytes;
    out.Blocks = blocks;
    out.Bytes.assign(static_cast<std::size_t>(blocks * kBlockBytes), layout.Fill);
    for (std::size_t i = 0; i < data_.size(); ++i)
      if (given_[i]) out.Bytes[i] = data_[i];
    return out;
  }

 private:
  struct Range {
    std::size_t From;
    std::size_t To;
    std::int64_t Line;
  };
  std::uint64_t base_;
  std::uint64_t limit_;
  std::vector<std::uint8_t> data_;
  std::vector<bool> given_;
  std::vector<Range> ranges_;
  std::int64_t count_ = 0;
};

// The lines of a text file: line feeds end lines, a carriage return before
// one belongs to the line end, and spaces and tabs at the end are dropped.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  // A last line without a line feed is still returned, and a text that ends in one gives no empty
  // extra line. Blank lines are counted too, so refusals name the file's own line numbers.
  bool Next(std::string_view& line) {
    if (rest_.empty()) return false;
    const std::size_t lf = rest_.find('\n');
    line = rest_.substr(0, lf);
    rest_.remove_prefix(lf == std::string_view::npos ? rest_.size() : lf + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    ++number_;
    return true;
  }
  std::int64_t Number() const { return number_; }

 private:
  std::string_view rest_;
  std::int64_t number_ = 0;
};

// Reads n bytes from `at` as one big-endian number, with n at most 4 here: 0x12 and 0x34 give
// 0x1234.
std::uint32_t BigEndian(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}

SectionImage Refused(std::string why) {
  SectionImage out;
  out.Result = Done::No(std::move(why));
  return out;
}

SectionImage ReadIntelHex(std::string_view text, const ImageLayout& layout) {
  Placer placer(layout);
  Lines lines(text);
  std::string_view line;
  // From the last extended address record: a segment (type 02) or the upper
  // 16 bits (type 04). A record never runs past its 64 KiB, so both read alike.
  std::uint64_t upper = 0;
  bool ended = false;
  while (lines.Next(line)) {
    const std::string at = LineText(lines.Number());
    // Blank lines are skipped before the end check, so they may follow the end-of-file record.
    if (line.empty()) continue;
    if (ended) return Refused(at + "a record after the end-of-file record");
    if (line.front() != ':') return Refused(at + "not an Intel HEX record (it must begin with ':')");
    const auto bytes = HexBytes(line.substr(1));
    if (!bytes || bytes->size() < 5) return Refused(at + "not an Intel HEX record (hex digit pairs after ':')");
    const std::vector<std::uint8_t>& b = *bytes;
    const std::size_t length = b[0];
    // A record holds its data count, a two-byte address, its type, the data and a checksum: five
    // bytes besides the data.
    if (b.size() != length + 5) {
      return Refused(at + "the record says " + std::to_string(length) + " data bytes and holds " +
                     std::to_string(b.size() - 5));
    }
    unsigned sum = 0;
    for (const std::uint8_t x : b) sum += x;
    // All of a record's bytes, checksum included, must add up to 0 modulo 256.
    if ((sum & 0xFF) != 0) return Refused(at + "checksum wrong");
    const std::uint32_t offset = BigEndian(b, 1, 2);
    const std::uint8_t type = b[3];
    switch (type) {
      case 0x00: {
        if (offset + length > 0x10000) return Refused(at + "the record runs past the end of its 64 KiB segment");
        // After a type 04 record holding 0x0800, offset 0x0010 lands at file address 0x08000010.
        if (Done d = placer.Place(upper + offset, b.data() + 4, length, lines.Number()); !d) return Refused(d.Reason);
        break;
      }
      case 0x01:
        if (length != 0) return Refused(at + "an end-of-file record with data");
        ended = true;
        break;
      case 0x02:
      case 0x04:
        if (length != 2) return Refused(at + "an extended address record must hold two bytes");
        // A segment (02) counts in 16-byte units and upper bits (04) in 64 KiB: 0x1000 gives
        // 0x10000 as a segment and 0x10000000 as upper bits.
        upper = type == 0x02 ? std::uint64_t{BigEndian(b, 4, 2)} << 4 : std::uint64_t{BigEndian(b, 4, 2)} << 16;
        break;
      case 0x03:
      case 0x05:
        // Start addresses: nothing of the section's data.
        if (length != 4) return Refused(at + "a start address record must hold four bytes");
        break;
      default:
        return Refused(at + "unknown record type " + std::to_string(type));
    }
  }
  if (!ended) return Refused("no end-of-file record: the file is cut short");
  return placer.Finish(layout);
}

SectionImage ReadSRecords(std::string_view text, const ImageLayout& layout) {
  Placer placer(layout);
  Lines lines(text);
  std::string_view line;
  std::int64_t data_records = 0;
  bool ended = false;
  while (lines.Next(line)) {
    const std::string at = LineText(lines.Number());
    if (line.empty()) continue;
    if (ended) return Refused(at + "a record after the termination record");
    if (line.size() < 2 || line[0] != 'S' || line[1] < '0' || line[1] > '9')
      return Refused(at + "not an S-record (it must begin with S0 to S9)");
    const int type = line[1] - '0';
    // The address width in bytes for each type from S0 to S9; S4's entry is never read, since S4
    // is refused.
    static constexpr int kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    if (type == 4) return Refused(at + "S4 is no record type");
    const auto bytes = HexBytes(line.substr(2));
    if (!bytes || bytes->empty()) return Refused(at + "not an S-record (hex digit pairs after the type)");
    const std::vector<std::uint8_t>& b = *bytes;
    const std::size_t count = b[0];
    // The count byte covers the address, data and checksum after it: an S1 record with count 5
    // holds a 2-byte address, 2 data bytes and the checksum.
    if (b.size() != count + 1) {
      return Refused(at + "the record says " + std::to_string(count) + " bytes follow and " +
                     std::to_string(b.size() - 1) + " do");
    }
    const std::size_t address_bytes = static_cast<std::size_t>(kAddressBytes[type]);
    if (count < address_bytes + 1) return Refused(at + "the record is too short for its address");
    unsigned sum = 0;
    for (const std::uint8_t x : b) sum += x;
    // The checksum is the ones' complement of the other bytes' sum, so all the bytes together add
    // up to 0xFF modulo 256.
    if ((sum & 0xFF) != 0xFF) return Refused(at + "checksum wrong");
    const std::uint64_t address = BigEndian(b, 1, address_bytes);
    const std::size_t data = count - address_bytes - 1;
    switch (type) {
      case 1:
      case 2:
      case 3: {
        // The data must end inside the address width: for S1 (16 bits), two bytes at 0xFFFF end at
        // 0x10001 and are refused.
        if (address + data > (std::uint64_t{1} << (8 * address_bytes)))
          return Refused(at + "the record runs past the end of its address range");
        if (Done d = placer.Place(address, b.data() + 1 + address_bytes, data, lines.Number()); !d)
          return Refused(d.Reason);
        ++data_records;
        break;
      }
      case 5:
      case 6:
        // An S5 or S6 record's address field holds the number of data records before it.
        if (static_cast<std::int64_t>(address) != data_records) {
          return Refused(at + "the count record says " + std::to_string(address) + " data records, the file has " +
                         std::to_string(data_records) + " before it");
        }
        break;
      case 7:
      case 8:
      case 9:
        ended = true;
        break;
      default:
        break;  // S0: the header, nothing of the section's data
    }
  }
  if (!ended) return Refused("no termination record (S7, S8 or S9): the file is cut short");
  return placer.Finish(layout);
}

SectionImage ReadBinary(std::string_view bytes, const ImageLayout& layout) {
  Placer placer(layout);
  if (layout.Base != 0) return Refused("a binary image has no addresses: its first byte is the section's first byte");
  // The whole file is placed at offset 0 with no line number, so any refusal there means it is too
  // large. An empty file places nothing and leaves the verdict to Finish.
  if (Done d = placer.Place(0, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 0); !d) {
    const std::int64_t limit = layout.Blocks.value_or(kMaxBlocks) * kBlockBytes;
    return Refused("the image holds " + std::to_string(bytes.size()) + " bytes, the section takes at most " +
                   std::to_string(limit));
  }
  return placer.Finish(layout);
}

}  // namespace

std::optional<ImageFormat> FormatFromName(std::string_view file_name) {
  // The extension after the last dot decides, in either case: "fw.S19" is read as S-records, and a
  // name without a dot gives no format.
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string ext = Lower(file_name.substr(dot + 1));
  if (ext == "bin") return ImageFormat::kBinary;
  if (ext == "hex" || ext == "ihx" || ext == "ihex") return ImageFormat::kIntelHex;
  if (ext == "srec" || ext == "s19" || ext == "s28" || ext == "s37" || ext == "mot") return ImageFormat::kSRecord;
  return std::nullopt;
}

std::optional<ImageFormat> FormatFromText(std::string_view text) {
  // Only these exact lower-case words are taken, the same ones FormatName gives back.
  if (text == "binary") return ImageFormat::kBinary;
  if (text == "ihex") return ImageFormat::kIntelHex;
  if (text == "srec") return ImageFormat::kSRecord;
  return std::nullopt;
}

const char* FormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::kBinary: return "binary";
    case ImageFormat::kIntelHex: return "ihex";
    case ImageFormat::kSRecord: return "srec";
  }
  return "?";
}

SectionImage ReadImage(std::string_view content, ImageFormat format, const ImageLayout& layout) {
  // The block count is checked first, for every format; 0 is allowed and gives an empty section.
  if (layout.Blocks && (*layout.Blocks < 0 || *layout.Blocks > kMaxBlocks))
    return Refused("a section holds 0 to " + std::to_string(kMaxBlocks) + " blocks");
  switch (format) {
    case ImageFormat::kBinary: return ReadBinary(content, layout);
    case ImageFormat::kIntelHex: return ReadIntelHex(content, layout);
    case ImageFormat::kSRecord: return ReadSRecords(content, layout);
  }
  return Refused("unknown image format");
}

}  // namespace lagunor::pack
