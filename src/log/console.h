#pragma once
// What the library writes for a person to read. By default it goes to standard
// output as it always has; tarvonio.console=log sends it to Java logging in
// whole lines, and tarvonio.console=off drops it.
#include "log_bridge.h"

namespace tarvonio {

// Text as printf would have written it, newlines included. Under "log" it is
// gathered into lines on the calling thread, and each line goes out at FINE.
void consoleWrite(const char* text);
void consoleFormat(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// A line with a level that no bound object could take: standard output under
// "stdout", the logger tarvo.measurements.nio.native under "log" (standard
// error when Java cannot be called), nothing under "off".
void consoleLine(LogLevel level, const char* text);

// Under "log", the calling thread's unfinished line goes out as a line of its
// own: before a leveled line, and when an entry call ends.
void flushConsoleLine();

}  // namespace tarvonio
