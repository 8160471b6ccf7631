#pragma once
namespace vesko {
// From now on an uncaught exception or a fatal signal logs "[App] PANIC: ..." with a
// short backtrace, repeats it on standard error, and ends the process with exit code 1.
void installPanicHandler();
}  // namespace vesko
