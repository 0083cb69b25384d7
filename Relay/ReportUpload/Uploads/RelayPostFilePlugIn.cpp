/*
 * Gives both completion hooks of the upload plug-in empty bodies, so a finished upload gets no
 * treatment beyond the base class's own steps, and nothing here can fail or delay the request that
 * completed it.
 */
#include "Relay/ReportUpload/Uploads/RelayPostFilePlugIn.h"

void RelayPostFilePlugIn::OnConsoleUploadStored(const FileLocation& /*target*/,
                                                const MappedHashes& /*hashes*/,
                                                std::uint64_t /*total*/,
                                                std::int64_t /*modified*/) {}

void RelayPostFilePlugIn::OnBufferUploadComplete(const FileLocation& /*partial*/,
                                                 const FileLocation& /*temporary*/,
                                                 const FileLocation& /*uploads*/,
                                                 HTTPPlugInInterface& /*interface*/) {}
