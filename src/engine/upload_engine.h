#pragma once
// The upload engine seam: the one long run started by the progress window.

namespace lagunor {

class Core;

class UploadEngine {
 public:
  virtual ~UploadEngine() = default;
  // Runs once; ends by closing the progress window or through AbortUpload.
  virtual void Run(Core& core) = 0;
};

}  // namespace lagunor
