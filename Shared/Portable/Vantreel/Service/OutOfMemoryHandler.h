#pragma once

// Makes every failing allocation of the operator new family raise MemoryFullError (Errors.h), which
// leaves a crash report, in place of the plain std::bad_alloc. Installed once by the service entry.
void InstallOutOfMemoryHandler();
