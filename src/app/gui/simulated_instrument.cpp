/*
 * Runs the simulator program as a child process that makes a device link inside a fresh temporary
 * folder, and hands the link's path out as a serial device. Start creates the folder, launches the
 * program with --link and the optional --dump and --config, then polls until the link file exists.
 * Stop ends the child, first with terminate and then with kill, and removes the folder. The
 * destructor calls Stop, so the child and the folder end with the object.
 */
#include "app/gui/simulated_instrument.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#ifdef __linux__
#include <signal.h>
#include <sys/prctl.h>
#endif

namespace lagunor::gui {

namespace {
constexpr int kStartTimeoutMs = 5000;
constexpr int kStopTimeoutMs = 5000;
}  // namespace

SimulatedInstrument::SimulatedInstrument() = default;

SimulatedInstrument::~SimulatedInstrument() { Stop(); }

bool SimulatedInstrument::Start(const std::string& program, const std::string& dump_path, const std::string& config,
                                std::string& error) {
  // QTemporaryDir replaces the XXXXXX with a unique suffix, and it removes the folder when dir_ is
  // reset.
  dir_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/lagunor-update-sim-XXXXXX");
  if (!dir_->isValid()) {
    error = "cannot create a temporary folder for the simulated instrument";
    return false;
  }
  link_ = dir_->filePath("ttyLAG").toStdString();
  QStringList args{"--link", QString::fromStdString(link_)};
  if (!dump_path.empty()) args << "--dump" << QString::fromStdString(dump_path);
  if (!config.empty()) args << "--config" << QString::fromStdString(config);

  process_ = std::make_unique<QProcess>();
  // ForwardedChannels: the child's output and errors go straight to this program's own standard
  // output and error.
  process_->setProcessChannelMode(QProcess::ForwardedChannels);
  process_->setInputChannelMode(QProcess::ManagedInputChannel);
#ifdef __linux__
  // However this program ends, the instrument ends with it.
  process_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
#endif
  // start returns at once; waitForStarted blocks for at most kStartTimeoutMs.
  process_->start(QString::fromStdString(program), args);
  if (!process_->waitForStarted(kStartTimeoutMs)) {
    error = "cannot start " + program + ": " + process_->errorString().toStdString();
    process_.reset();
    return false;
  }
  // Process start-up, not I/O: a gentle poll for the link.
  const QDeadlineTimer deadline(kStartTimeoutMs);
  while (!QFileInfo::exists(QString::fromStdString(link_))) {
    // A child that has already ended will never make the link, so it is dropped without Stop,
    // since nothing is left to terminate.
    if (process_->state() == QProcess::NotRunning || process_->waitForFinished(0)) {
      error = program + " ended before making its link";
      process_.reset();
      return false;
    }
    if (deadline.hasExpired()) {
      error = program + " made no link within " + std::to_string(kStartTimeoutMs) + " ms";
      // Stop rather than reset: the child is still running, so it is terminated and the folder
      // removed.
      Stop();
      return false;
    }
    QThread::msleep(5);
  }
  return true;
}

void SimulatedInstrument::Stop() {
  // Stop does nothing when the child never started or is already stopped, so the destructor's call
  // after an explicit Stop has no effect.
  if (!process_) return;
  if (process_->state() != QProcess::NotRunning) {
    process_->terminate();  // SIGTERM: it writes its dump and removes its link
    if (!process_->waitForFinished(kStopTimeoutMs)) {
      // kill only after terminate brought no end within 5 s; the second wait bounds the whole stop
      // to about 10 s.
      process_->kill();
      process_->waitForFinished(kStopTimeoutMs);
    }
  }
  process_.reset();
  dir_.reset();  // the folder goes with it
}

}  // namespace lagunor::gui
