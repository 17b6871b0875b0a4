#pragma once
// Connecting to the instrument, reading its chips and datamaps, and letting
// go of it again.
#include <cstdint>
#include <string>

namespace lagunor {

class Core;

class ChipQuery {
 public:
  explicit ChipQuery(Core& core) : c_(core) {}
  std::string QueryChips();
  void DecodeDatamap(const std::string& image_hex, int chip);

 private:
  Core& c_;
};

class Connection {
 public:
  explicit Connection(Core& core) : c_(core) {}
  bool ConnectToInstrument();

 private:
  Core& c_;
};

class Disconnection {
 public:
  explicit Disconnection(Core& core) : c_(core) {}
  void DisconnectAndReset();
  void Disconnect();
  void ResetPort();

 private:
  Core& c_;
};

}  // namespace lagunor
