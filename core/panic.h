#pragma once
namespace vesko {
// From now on an uncaught exception logs "[App] PANIC: ..." with a short backtrace,
// repeats it on standard error, and ends the process with exit code 1. A fatal signal
// writes the line "[App] PANIC: signal ..." to the log file and standard error with
// write(2) alone, never waiting for a lock, and ends the process with exit code 1.
void installPanicHandler();
}  // namespace vesko
