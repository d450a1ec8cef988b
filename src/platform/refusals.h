#pragma once
// Why the system would not rely on something the library asked it to use.
// The Linux stand-in refuses a service database or a driver binary that users
// other than root and the caller could have changed, with one line on
// standard error; the last such line of this thread is kept here, so that the
// library can tell whoever started the driver. Windows's own service manager
// checks nothing of that kind: there it is always empty.
namespace tarvonio {

// "refused PATH: WHY", or empty when nothing was refused since the last
// clear; valid until this thread's next refusal or clear.
const char* lastRefusal();
void clearLastRefusal();

}  // namespace tarvonio
