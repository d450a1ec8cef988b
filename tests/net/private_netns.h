#pragma once
// Puts the calling thread into a network namespace of its own whose only
// interface is a loopback that is up, so that test traffic cannot leave the
// machine. The namespace goes away with the process. Threads started later
// by this thread share it; threads started earlier stay outside.
#include <string>

namespace tarvonio::testing {

// False, with the reason in *error, when the namespace could not be made
// (usually: not root); a test then refuses to run. Calling it again on a
// thread already inside does nothing.
bool enterPrivateNetworkNamespace(std::string* error);

}  // namespace tarvonio::testing
