// The console's text under each tarvonio.console mode: standard output, whole
// lines to Java logging, or nothing.
#include "log/console.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "capture/adapter_device.h"
#include "support/java_vm.h"

namespace tarvonio {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using testing::javaEnv;
using testing::newObject;
using testing::takePendingException;

// Fixture for the console modes. It keeps one JNI local frame open for the whole test, so the
// local references in records and logger stay valid until TearDown pops it. Tests bind logger
// themselves, which lets them also write with nothing bound.
class Console : public ::testing::Test {
protected:
    void SetUp() override {
        env = javaEnv();
        ASSERT_EQ(env->PushLocalFrame(32), 0);
        testing::resetLoggedLines(env);
        records = env->FindClass("tarvonio/fixtures/NativeLogRecords");
        ASSERT_NE(records, nullptr);
        env->CallStaticVoidMethod(records, env->GetStaticMethodID(records, "install", "()V"));
        ASSERT_EQ(takePendingException(env), "");
        logger = newObject(env, "tarvonio/fixtures/LoggingObject");
    }
    void TearDown() override {
        // Unbinds before the frame is popped, because the bound object is a local reference of
        // that frame.
        restoreJavaContext(JavaLogBinding{});
        setLibraryPropertiesForTests(nullptr);
        EXPECT_EQ(takePendingException(env), "");
        env->PopLocalFrame(nullptr);
    }
    // Starts from default properties and changes the console mode alone; TearDown passes null to
    // end the override.
    void useMode(ConsoleMode mode) {
        LibraryProperties properties;
        properties.console = mode;
        setLibraryPropertiesForTests(&properties);
    }
    std::string nativeRecords() {
        auto text = static_cast<jstring>(
            env->CallStaticObjectMethod(records, env->GetStaticMethodID(records, "all", "()Ljava/lang/String;")));
        // A Java exception or a null result gives "?", so that a failed call cannot pass for the
        // empty string that means no records.
        if (takePendingException(env) != "" || text == nullptr) return "?";
        const char* chars = env->GetStringUTFChars(text, nullptr);
        std::string result = chars;
        env->ReleaseStringUTFChars(text, chars);
        return result;
    }
    // What describeAdapter and the MAC-level entries write, in its pieces.
    static void sourceMac() {
        // Three writes make up one line. The bytes 0x0A and 0xFF must print as 0A and FF: two
        // upper-case digits, joined by dashes.
        const unsigned char mac[6] = {0x02, 0x00, 0x00, 0x00, 0x0A, 0xFF};
        consoleWrite("Source MAC :");
        printHex(mac, 6);
        consoleWrite("\n");
    }

    JNIEnv* env = nullptr;
    jclass records = nullptr;
    jobject logger = nullptr;
};

TEST_F(Console, StandardOutputByDefaultAsWritten) {
    bindJavaContext(env, logger);
    CaptureStdout();
    sourceMac();
    consoleFormat("Calling %s\n", "startservice");
    // Text without a newline is passed on as it stands, so the fallback line "x" follows it
    // directly and the output reads "no endx".
    consoleWrite("no end");
    { JavaContextScope scope(env, newObject(env, "tarvonio/fixtures/NoLogObject")); logMessage(LogLevel::Info, "x"); }
    EXPECT_EQ(GetCapturedStdout(), "Source MAC :02-00-00-00-0A-FF\nCalling startservice\nno endx\n");
    EXPECT_TRUE(testing::loggedLines(env).empty());
}

TEST_F(Console, LogGathersWholeLinesForTheBoundObjectAtFine) {
    useMode(ConsoleMode::Log);
    CaptureStdout();
    CaptureStderr();
    {
        // The inner block matters: leaving it ends the binding and hands over the last unfinished
        // text, which the checks below expect to find logged.
        JavaContextScope scope(env, logger);
        sourceMac();
        // One write holding two newlines becomes two entries, split at the newlines and logged
        // without them.
        consoleWrite("two\nlines\n");
        consoleWrite("unfinished");
        // A leveled line keeps its level and comes after what was begun before it.
        logMessage(LogLevel::Warning, "leveled");
        consoleWrite("left at the end of the call");
    }
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(testing::loggedLines(env),
              (std::vector<std::string>{"FINE|Source MAC :02-00-00-00-0A-FF", "FINE|two", "FINE|lines",
                                        "FINE|unfinished", "WARNING|leveled", "FINE|left at the end of the call"}));
}

TEST_F(Console, LogWithoutALogMethodGoesToTheNativeLogger) {
    useMode(ConsoleMode::Log);
    CaptureStdout();
    {
        // This object is bound but offers no log method, so raw text arrives at the native logger
        // as FINE while the leveled line keeps SEVERE.
        JavaContextScope scope(env, newObject(env, "tarvonio/fixtures/NoLogObject"));
        sourceMac();
        logMessage(LogLevel::Severe, "leveled");
    }
    // Unbound, on a thread the VM knows.
    consoleWrite("unbound\n");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(nativeRecords(), "FINE|Source MAC :02-00-00-00-0A-FF\nSEVERE|leveled\nFINE|unbound");
}

TEST_F(Console, LogLinesThatCannotReachJavaGoToStandardError) {
    useMode(ConsoleMode::Log);
    bindJavaContext(env, logger);
    CaptureStdout();
    CaptureStderr();
    // JNI forbids most calls while an exception is pending, so the line has to go to standard
    // error. Taking the exception afterwards shows that writing neither cleared nor replaced it.
    env->ThrowNew(env->FindClass("java/lang/RuntimeException"), "pending");
    sourceMac();
    EXPECT_EQ(takePendingException(env), "java.lang.RuntimeException");
    restoreJavaContext(JavaLogBinding{});
    // A thread the VM does not know.
    std::thread([] { consoleWrite("no VM here\n"); }).join();
    EXPECT_EQ(GetCapturedStderr(), "Source MAC :02-00-00-00-0A-FF\nno VM here\n");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(testing::loggedLines(env).empty());
    EXPECT_EQ(nativeRecords(), "");
}

TEST_F(Console, OffDropsRawAndFallbackLinesAlike) {
    useMode(ConsoleMode::Off);
    CaptureStdout();
    CaptureStderr();
    sourceMac();
    // With nothing bound this line would fall back to the console, which is off, so it is dropped.
    // The same call after binding still reaches the object: the mode does not silence Java
    // logging.
    logMessage(LogLevel::Info, "unbound");
    bindJavaContext(env, logger);
    logMessage(LogLevel::Info, "bound");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(testing::loggedLines(env), std::vector<std::string>{"INFO|bound"});
    EXPECT_EQ(nativeRecords(), "");
}

}  // namespace
}  // namespace tarvonio
