#pragma once
// Signing a package with the stock minisign: lagunor-pack runs
//   minisign -S -s SECRET_KEY -m PACKAGE -x SIGNATURE -t "TRUSTED COMMENT"
// and minisign asks for the key's password on the terminal itself. The key
// is never read here and never copied; lagunor-pack refuses one that lies
// beside the package.
#include <string>
#include <vector>

#include "package/done.h"

namespace lagunor::pack {

struct SignRequest {
  std::string SecretKey;  // empty: minisign's own default key
  std::string Package;
  std::string Signature;  // empty: minisign's default, PACKAGE.minisig
  std::string TrustedComment;
};

// minisign's command line for the request, the program's name first.
std::vector<std::string> MinisignCommand(const SignRequest& request);

// The command line as a maker types it: each argument quoted for the shell
// (POSIX) or the console (Windows) where it needs to be.
std::string CommandText(const std::vector<std::string>& command);

// Whether this build runs minisign itself (the Windows build prints the
// command instead).
bool RunsMinisign();

// Runs the command (minisign from PATH) with the terminal as its input,
// its output going to standard error; done when it ends with code 0.
Done RunCommand(const std::vector<std::string>& command);

}  // namespace lagunor::pack
