#pragma once
// The text of `lagunor-update-cli --info`: every chip with its datamap and
// the identity values, as read from the instrument.
#include <string>

#include "instrument/chip_table.h"

namespace lagunor::cli {

// Major "." minor in two digits "." build in two digits, e.g. 1.02.03.
std::string FormatVersion(const VersionTriple& v);

std::string DescribeInstrument(const InstrumentPicture& pic);

}  // namespace lagunor::cli
