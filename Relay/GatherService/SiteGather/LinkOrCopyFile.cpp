/*
 * Places a file under a second name by link where the times agree, else by copy.
 */
#include "Relay/GatherService/SiteGather/LinkOrCopyFile.h"

#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"

void LinkOrCopyFile(const FileLocation& source, const FileLocation& target, Time time,
                    WriteRoom& room) {
  if (FileItem(source).LastWriteTime() == time && TryLinkFile(source, target)) {
    return;
  }
  CopyFileChecked(source, target, room);
  // Comes after the copy, since writing the content would change the time again.
  FileItem(target).SetLastWriteTime(time);
}
