/*
 * Keeps no refusal state: the text is a constant and clearing does nothing.
 */
#include "../refusals.h"

namespace tarvonio {

const char* lastRefusal() { return ""; }

void clearLastRefusal() {}

}  // namespace tarvonio
