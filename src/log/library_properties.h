#pragma once
// The library's Java system properties (-Dtarvonio.NAME=VALUE), read once per
// process through the first entry call that binds a Java object, on its thread.
#include <jni.h>

namespace tarvonio {

struct LibraryProperties {
    // tarvonio.realtime: send batches run at real-time priority unless "false" (in any case).
    bool realtime = true;
};

// Reads the properties through env unless they have been read; later calls
// cost one atomic load. With an exception pending it reads nothing: a later
// call reads them.
void readLibraryProperties(JNIEnv* env);

// The properties as read, or the defaults before they have been.
LibraryProperties libraryProperties();

// Tests and benchmarks only: these values from now on, as if read; or, with
// null, none, so that the next entry call reads them again.
void setLibraryPropertiesForTests(const LibraryProperties* properties);

}  // namespace tarvonio
