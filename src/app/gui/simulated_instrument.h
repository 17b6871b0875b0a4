#pragma once
// --simulate: the bundled sample instrument (lagunor-sim, from the program's
// own folder) on a pseudo-terminal in a private temporary folder, for as long
// as the program runs.
#include <memory>
#include <string>

class QProcess;
class QTemporaryDir;

namespace lagunor::gui {

class SimulatedInstrument {
 public:
  SimulatedInstrument();
  ~SimulatedInstrument();  // stops it
  SimulatedInstrument(const SimulatedInstrument&) = delete;
  SimulatedInstrument& operator=(const SimulatedInstrument&) = delete;

  // Starts `program` and waits (at most a few seconds) for its link to
  // appear. `dump_path`: where it writes its dump when it stops; empty for
  // none. False with `error` set when it cannot start.
  // `config`: the instrument's JSON configuration; empty for the built-in sample.
  bool Start(const std::string& program, const std::string& dump_path, const std::string& config,
             std::string& error);
  // The device path to open (the link in the temporary folder).
  const std::string& Link() const { return link_; }
  // Asks it to end (it writes its dump then) and waits for it.
  void Stop();

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<QProcess> process_;
  std::string link_;
};

}  // namespace lagunor::gui
