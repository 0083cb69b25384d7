#pragma once
#include "Shared/Portable/Vantreel/Data/DataFilter.h"
#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"
#include "Shared/Portable/Vantreel/Data/Uint64Maker.h"
#include "Shared/Portable/Vantreel/FileLists/BoundedTextFiller.h"
#include "Shared/Portable/Vantreel/FileLists/FileListHeaderReceiver.h"
#include "Shared/Portable/Vantreel/FileLists/FileListHeaderSet.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/HeaderTranscoder.h"
#include "Shared/Portable/Vantreel/Values/IntegerMaker.h"
#include "Shared/Portable/Vantreel/Values/ManyVersionMaker.h"

// Reads the list headers of a file list into a FileListHeaderSet. Begin clears the set; Header
// looks the lower-cased name up byte for byte and returns the receiver of its field, or one that
// ignores the value; a field given again is read again over the first:
// - "version", "unique-id" (32 bits) and "fullsiteurlsize" (64 bits): decimal digits, blanks
//   skipped wherever they stand ("12 34" is 1234); any other byte or an overflow leaves the field
//   as it was ("5x" leaves 0).
// - "fullsiteurl", "sitediffbaseurl", "sitedifflist": the bytes, cut at 256.
// - "source-versions": many-version text (ManyVersionMaker).
// - "actionsiteepoch", "x-relevant-when", "sitedisplayname": MIME header text, encoded words
//   decoded, in UTF-8 (HeaderTranscoder<UTF8>: EncodingUnknownToSimpleIANATranscoder for a charset
//   other than UTF-8, ISO-8859-1 and US-ASCII, InvalidTextEncoding, CharsetLabelTooLong),
//   stored when the value ends.
// Ownership: borrows the set, which must outlive the maker; not copyable (its stages point at each
// other). Threads: one at a time.
class FileListHeaderSetMaker : public FileListHeaderReceiver {
 public:
  explicit FileListHeaderSetMaker(FileListHeaderSet& target);
  FileListHeaderSetMaker(const FileListHeaderSetMaker&) = delete;
  FileListHeaderSetMaker& operator=(const FileListHeaderSetMaker&) = delete;

  void Begin() override { target_->Clear(); }
  DataReceiver& Header(UText<UTF8> name) override;

 private:
  // Collects the converted text of one header value and stores it into its field at the end.
  class TextField : public UTextReceiver<UTF8> {
   public:
    void Begin(const UTF8& encoding) override { builder_.Begin(encoding); }
    void Write(UText<UTF8> text) override { builder_.Write(text); }
    void End() override { *field_ = builder_.TakeString(); }

    AutoUString<UTF8>* field_ = nullptr;

   private:
    UStringBuilder<UTF8> builder_;
  };

  DataReceiver& HeaderText(AutoUString<UTF8>& field);

  FileListHeaderSet* target_;
  IntegerMaker integer_;
  Uint64Maker number64_;
  DataFilter copy_;
  BoundedTextFiller filler_;
  ManyVersionMaker versions_;
  TextField text_;
  HeaderTranscoder<UTF8> transcoder_;
};
