#pragma once

// The heap settings of a process whose server pump makes and frees its answers' objects in every
// pass (some hundreds of KB under load). Left to glibc's defaults, the memory freed at the top of
// the heap after a pass may be handed back to the system (brk) once it passes 128 KB, and taken
// and faulted in again by the next pass: in the side-by-side load runs some starts of the server
// spent a tenth of their time so. Fixes the thresholds where glibc's own adjustment settles once
// the process has freed a 4 MiB block: blocks under 4 MiB come from the heap, and the top is
// given back only when more than 8 MiB of it is free. Called once by the server's start; later
// calls change nothing. Threads: any; process-wide.
void FixHeapThresholds() noexcept;
