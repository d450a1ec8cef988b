#include "../refusals.h"

namespace tarvonio {

std::string lastRefusal() { return std::string(); }

void clearLastRefusal() {}

}  // namespace tarvonio
