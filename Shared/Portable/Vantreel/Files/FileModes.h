#pragma once
#include <cstdint>

// The modes with which the file layer creates what it creates (FileWritingPath's opens,
// CreateNewFileChecked, CreateDirectoryChecked and CreateDirectoryChain): what the relay keeps
// holds what clients and the parent sent (uploads, partial files, reports, mailboxes, downloads in
// progress), so only the relay's account may read it. The relay serves its published folders
// itself and needs no other account to read them. The umask may take more away, never add.
inline constexpr std::uint32_t kPrivateFileMode = 0600;
inline constexpr std::uint32_t kPrivateFolderMode = 0700;
