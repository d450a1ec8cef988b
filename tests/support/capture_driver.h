#pragma once
// The capture driver that this build made (tarvopacket.sys), for tests that
// need its devices before the driver service can start it.
#include <string>

namespace tarvonio::testing {

// The service name the library registers the driver under.
constexpr const char* kCaptureServiceName = "TARVOPACKETVER1";

const char* captureDriverPath();
// Loads the driver for kCaptureServiceName unless it is loaded already, and
// points the service database at none, so that no recorded state unloads it.
bool loadTestCaptureDriver(std::string* error);
void unloadTestCaptureDriver();
// The driver's test hook: the next `count` devices that are asked for their
// read event's name answer a name whose event the driver never made.
void answerEventNamesWithoutEvent(unsigned count);

}  // namespace tarvonio::testing
