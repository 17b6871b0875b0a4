#pragma once
// The package a manifest describes: every section's data read from its
// image, the package written line by line (CR LF line ends, upper-case hex,
// numbers in decimal), and checked twice: against what can never be
// installed (sections outside their chip, over each other or over the
// datamap, identity rows as data, IDs a datamap cannot hold, first-version
// loaders the update refuses), and by the validator the update uses, whose
// reading must give back every section as built.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/pack/manifest.h"
#include "package/done.h"
#include "package/validator.h"

namespace lagunor::pack {

// Reads an image file whole; not done when it cannot be read (the reason
// names the file). Tests hand in files of their own.
using FileReader = std::function<Done(const std::string& path, std::string& content)>;
Done ReadFileWhole(const std::string& path, std::string& content, std::uint64_t max_bytes);
FileReader DiskFiles();

// A section with its data, as it goes into the package.
struct PackedSection {
  const SectionSpec* Spec = nullptr;
  std::int64_t Length = 0;         // blocks ("W" and "M")
  std::vector<std::uint8_t> Data;  // "W": Length whole blocks
};

struct Built {
  Done Result;  // not done: why, naming the section, image or check
  std::string Text;  // the package
  std::vector<PackedSection> Sections;  // as written (once the data is read)
  // The validator's verdict on the text, with the detail --check shows;
  // its package is what the update would apply.
  package::Validation Checked;
  // The validator refused the text: the message as --check shows it, and
  // where ("At line 12, in record 1 (W)").
  std::string Where;
};

Built Build(const Manifest& manifest, const FileReader& files);

// The last of Build's checks, on the package's text: the update's first
// checks and the validator pass it, and it reads back as `sections`.
Built Verify(std::string text, const Manifest& manifest, const std::vector<PackedSection>& sections);

// The code version the package brings ("1.03.00"), for the trusted comment;
// empty when it has none.
std::string CodeVersionOf(const Manifest& manifest);

}  // namespace lagunor::pack
