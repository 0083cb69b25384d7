#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"

// Where uploaded files go: the post-file plug-in asks at every upload, so a changed setting counts
// at once. Each answer is a directory that exists (made with its parents).
// Threads: any thread, as the implementation says.
class UploadLocationsProvider {
 public:
  virtual ~UploadLocationsProvider() = default;

  // "sha1" in the upload buffer directory: uploads waiting for the upload manager.
  virtual FileLocation BufferUploadDirectory() = 0;
  // "Uploads" in the server root: console uploads, published by the web server.
  virtual FileLocation ConsoleUploadDirectory() = 0;
};
