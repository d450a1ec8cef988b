// The levels of the capture layer's log lines, as a bound Java object gets
// them, on a veth device of the test's own namespaces.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "capture/adapter_device.h"
#include "log/log_bridge.h"
#include "net/veth_pair.h"
#include "platform/posix/test_hooks.h"
#include "support/capture_driver.h"
#include "support/java_vm.h"

namespace tarvonio {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Checks which level a capture log line carries when a Java object is bound to receive it, and
// which lines still go to standard output. The suite makes one link and loads the driver once;
// SetUp then empties the record of logged lines, binds a new logging object and enters the near
// namespace. A test captures standard output around the open and reads the recorded lines
// afterwards, so both routes are compared for the same call.
class CaptureLog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        link_ = testing::VethPair::create(&setupError_).release();
        ready_ = link_ != nullptr && testing::loadTestCaptureDriver(&setupError_);
    }
    static void TearDownTestSuite() {
        delete link_;
        link_ = nullptr;
    }

    void SetUp() override {
        if (!ready_) GTEST_FAIL() << "refusing to run without the test's own namespaces and driver: " << setupError_;
        env_ = testing::javaEnv();
        // TearDown pops this frame, which frees the local references a test made, the logging
        // object's among them.
        ASSERT_EQ(env_->PushLocalFrame(32), 0);
        testing::resetLoggedLines(env_);
        bindJavaContext(env_, testing::newObject(env_, "tarvonio/fixtures/LoggingObject"));
        inNear_ = std::make_unique<testing::NamespaceScope>(link_->near().netns);
        ASSERT_TRUE(inNear_->entered()) << inNear_->error();
    }

    void TearDown() override {
        inNear_.reset();
        // An empty binding replaces the test's object before the local frame is popped.
        restoreJavaContext(JavaLogBinding{});
        // TearDown also runs after SetUp gave up early, and env_ is then still null.
        if (env_ != nullptr) {
            EXPECT_EQ(testing::takePendingException(env_), "");
            env_->PopLocalFrame(nullptr);
        }
    }


    static testing::VethPair* link_;
    static bool ready_;
    static std::string setupError_;
    JNIEnv* env_ = nullptr;
    std::unique_ptr<testing::NamespaceScope> inNear_;
};

testing::VethPair* CaptureLog::link_ = nullptr;
bool CaptureLog::ready_ = false;
std::string CaptureLog::setupError_;

TEST_F(CaptureLog, AnOpenLogsItsPathAndEventAtInfo) {
    CaptureStdout();
    CaptureAdapter* adapter = PacketOpenAdapterNPF("TARVOPACKET_veth-near");
    EXPECT_EQ(GetCapturedStdout(), "") << "every line went to Java";
    ASSERT_NE(adapter, nullptr);
    // Closing before the lines are read makes the count of 3 cover the close as well: it logs
    // nothing.
    PacketCloseAdapter(adapter);
    std::vector<std::string> logged = testing::loggedLines(env_);
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0], "INFO|attempting symbolic link : \\\\.\\Global\\TARVOPACKET_veth-near");
    EXPECT_TRUE(std::regex_match(logged[1], std::regex("INFO\\|event name :Global\\\\TARVOPACKET_READ_[0-9]+")))
        << logged[1];
    EXPECT_EQ(logged[2], "INFO|Read event success\n");
}

TEST_F(CaptureLog, AnOpenWithoutTheDriversEventLogsTwoSevereLines) {
    testing::answerEventNamesWithoutEvent(1);
    CaptureStdout();
    EXPECT_EQ(PacketOpenAdapterNPF("TARVOPACKET_veth-near"), nullptr);
    // PacketSetReadEvt's own two messages bypass Java; the two SEVERE lines below come from the
    // open that called it.
    EXPECT_EQ(GetCapturedStdout(),
              "PacketSetReadEvt: error retrieving the event from the kernel\n"
              "Error : The operation completed successfully.\r\n\n");
    std::vector<std::string> logged = testing::loggedLines(env_);
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[0].rfind("INFO|attempting symbolic link : ", 0), 0u);
    EXPECT_EQ(logged[1].rfind("INFO|event name :", 0), 0u);
    EXPECT_EQ(logged[2], "SEVERE|PacketOpenAdapterNPF: Unable to open the read event");
    EXPECT_EQ(logged[3], "SEVERE|PacketOpenAdapterNPF: PacketSetReadEvt failed, LastError=0");
}

}  // namespace
}  // namespace tarvonio
