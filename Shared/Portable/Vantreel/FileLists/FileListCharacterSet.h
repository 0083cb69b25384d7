#pragma once
#include <string>

// The character set of the "url" and "name" fields of file lists: the content-file character set
// (CharacterSetNames::PmfName), installed once by the run callback after it resolved the names and
// before any list is read; "US-ASCII" until then. It is a process-wide value rather than a
// constructor argument because lists are read through free functions (ReadFileList,
// ReadSignedFileList) that the site gather, the mirror layout and the health check call from many
// places; nothing else in the relay reads the content-file character set this way.
// Threads: installed on the service thread before any thread that reads lists starts; read
// without a lock.

// Installs `name` and answers the name it replaced.
std::string InstallFileListCharacterSet(std::string name);
// The installed name.
const std::string& FileListCharacterSet();
