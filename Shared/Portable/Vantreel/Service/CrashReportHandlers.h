#pragma once

// Crash reports for the crashes no guard catches. Once installed:
// - a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) makes its handler take the crashing
//   thread's backtrace into a static record and hand it over a pipe to the "CrashReports" thread,
//   which writes the report (WriteMiniDumpFile, under the usual rules) and answers; the handler
//   waits at most 5 s for the answer, then the signal's default action ends the process. A second
//   crash while one is reported waits for the same answer;
// - std::terminate writes a report directly (for the exception being handled, when it is dumpable
//   and not the one a guard has just reported; or for a terminate without one, or whose exception
//   the runtime has not yet handed over), then aborts; the SIGABRT of that abort writes no second
//   report.
// The handler does nothing but async-signal-safe work (backtrace is called once at installation,
// so it does not load its library inside a handler). Installed once per process, by the service
// entry; later calls do nothing. Threads: any thread may crash; the report thread never ends.
void InstallCrashReportHandlers();
