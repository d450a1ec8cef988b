#pragma once
// The library's Java system properties (-Dtarvonio.NAME=VALUE), read once per
// process through the first entry call that binds a Java object, on its thread.
#include <jni.h>

namespace tarvonio {

// Where the library's console text goes: standard output as designed, Java
// logging, or nowhere.
enum class ConsoleMode { Stdout, Log, Off };

struct LibraryProperties {
    // tarvonio.realtime: send batches run at real-time priority unless "false" (in any case).
    bool realtime = true;
    // tarvonio.console: "stdout", "log" or "off" in any case; anything else is
    // standard output, and the text given is kept (cut) for the one warning.
    ConsoleMode console = ConsoleMode::Stdout;
    char rejectedConsole[48] = {};
};

// Reads the properties through env unless they have been read; later calls
// cost one atomic load. With an exception pending it reads nothing: a later
// call reads them. True only for the call whose reading was published, so
// that one caller warns about what was rejected.
bool readLibraryProperties(JNIEnv* env);

// The properties as read, or the defaults before they have been.
LibraryProperties libraryProperties();

// Tests and benchmarks only: these values from now on, as if read; or, with
// null, none, so that the next entry call reads them again.
void setLibraryPropertiesForTests(const LibraryProperties* properties);

}  // namespace tarvonio
