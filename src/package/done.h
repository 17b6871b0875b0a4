#pragma once
// What an action that either completes or fails came to: done, or the
// reason why not (a short phrase for the user or the log). The package, the
// engine and the shell hand it back from their file and parsing actions.
#include <string>
#include <utility>

namespace lagunor {

struct [[nodiscard]] Done {
  bool Ok = true;
  std::string Reason;  // empty when Ok

  static Done Yes() { return {}; }
  static Done No(std::string reason) { return {false, std::move(reason)}; }
  explicit operator bool() const { return Ok; }
};

}  // namespace lagunor
