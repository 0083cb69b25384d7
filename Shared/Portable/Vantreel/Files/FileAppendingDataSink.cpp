/*
 * Appends a stream to a file in a way that can be taken back: appending_ marks bytes that Undo
 * still has to cut off, and End clears it to keep them.
 */
#include "Shared/Portable/Vantreel/Files/FileAppendingDataSink.h"

#include <exception>

FileAppendingDataSink::~FileAppendingDataSink() {
  try {
    Undo();
  } catch (const std::exception&) {
    // A destructor never raises; the path's own destructor closes the file.
  }
}

void FileAppendingDataSink::SetTarget(const FileLocation& target) {
  Undo();
  target_ = target;
}

void FileAppendingDataSink::Begin() {
  Undo();
  path_.OpenAlways(target_);
  startSize_ = path_.Size();
  writer_.Attach(path_, startSize_);
  // Set last, so a failure while opening or measuring leaves nothing to cut back.
  appending_ = true;
}

void FileAppendingDataSink::End() {
  appending_ = false;
  writer_ = FileWriter();
  path_.Close();
}

void FileAppendingDataSink::Undo() {
  writer_ = FileWriter();
  if (appending_) {
    // Cleared before the cut, so a failing SetSize is not tried again by the next Undo.
    appending_ = false;
    path_.SetSize(startSize_);
  }
  path_.Close();
}
