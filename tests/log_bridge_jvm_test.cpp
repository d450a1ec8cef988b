// Log lines through the bound Java object or to standard output, and Java exceptions.
#include "log/log_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/java_vm.h"

namespace tarvonio {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using testing::javaEnv;
using testing::newObject;
using testing::takePendingException;

// Checks where log lines go and which Java exceptions are raised, using a Java VM and fixture
// classes whose logged lines can be read back. SetUp opens a frame for local references, clears
// the recorded lines and creates a logger, but binds nothing. A test binds an object to its
// thread, logs or throws, then compares the captured standard output, the recorded lines or the
// exception taken from the environment. TearDown removes the binding before it frees the
// references, because the bound object is one of them.
class LogBridge : public ::testing::Test {
protected:
    void SetUp() override {
        env = javaEnv();
        // Local references made during the test live in this frame, so TearDown can release them
        // together.
        ASSERT_EQ(env->PushLocalFrame(32), 0);
        fixture = env->FindClass("tarvonio/fixtures/LoggingObject");
        // Lines recorded by an earlier test would otherwise show up in lines().
        testing::resetLoggedLines(env);
        logger = newObject(env, "tarvonio/fixtures/LoggingObject");
    }
    void TearDown() override {
        restoreJavaContext(JavaLogBinding{});
        // A test that leaves an exception pending fails here, and the exception is taken so that
        // it cannot disturb the next test.
        EXPECT_EQ(takePendingException(env), "");
        env->PopLocalFrame(nullptr);
    }
    std::vector<std::string> lines() { return testing::loggedLines(env); }

    JNIEnv* env = nullptr;
    jclass fixture = nullptr;
    jobject logger = nullptr;
};

TEST_F(LogBridge, UnboundLinesGoToStandardOutputWhateverTheLevel) {
    CaptureStdout();
    logMessage(LogLevel::Severe, "one");
    // Level 7 is outside the range that has a Java name, yet without a binding the line is still
    // printed.
    logMessage(static_cast<LogLevel>(7), "two");
    logFormat(LogLevel::Fine, "three %d", 3);
    EXPECT_EQ(GetCapturedStdout(), "one\ntwo\nthree 3\n");
}

// Runs through levels 0 to 7. Only 1 to 6 have a level name, so with an object bound the lines for
// 0 and 7 are dropped rather than printed.
TEST_F(LogBridge, BoundLinesReachTheJavaLogMethodUnderTheirLevelName) {
    bindJavaContext(env, logger);
    for (int level = 0; level <= 7; ++level) logFormat(static_cast<LogLevel>(level), "level %d", level);
    EXPECT_EQ(lines(), (std::vector<std::string>{"FINE|level 1", "FINER|level 2", "FINEST|level 3", "INFO|level 4",
                                                 "WARNING|level 5", "SEVERE|level 6"}));
}

TEST_F(LogBridge, AClassWithoutLogFallsBackToStandardOutputWithNoErrorLeft) {
    bindJavaContext(env, newObject(env, "tarvonio/fixtures/NoLogObject"));
    // A failed JNI method lookup leaves a NoSuchMethodError pending; binding must not pass that on
    // to its caller.
    EXPECT_EQ(takePendingException(env), "");
    CaptureStdout();
    logMessage(LogLevel::Info, "plain");
    EXPECT_EQ(GetCapturedStdout(), "plain\n");
}

// JNI forbids most calls while an exception is pending, so a line logged then must go to standard
// output and leave the exception as it was.
TEST_F(LogBridge, NoJavaCallWhileAnExceptionIsPending) {
    bindJavaContext(env, logger);
    env->ThrowNew(env->FindClass("java/lang/RuntimeException"), "pending");
    CaptureStdout();
    logMessage(LogLevel::Info, "while pending");
    EXPECT_EQ(GetCapturedStdout(), "while pending\n");
    EXPECT_EQ(takePendingException(env), "java.lang.RuntimeException");
    // lines() itself calls Java, so it may run only after the exception has been taken.
    EXPECT_TRUE(lines().empty());

    // A log method that throws leaves its exception; the next line goes to standard output.
    env->CallStaticVoidMethod(fixture, env->GetStaticMethodID(fixture, "failNextLog", "()V"));
    // With JNI checking on, the VM expects an exception check between a Java call and the next JNI
    // call.
    env->ExceptionCheck();
    // The Java log method throws on this line, and its exception stays pending, which sends the
    // next line to standard output.
    logMessage(LogLevel::Info, "refused");
    CaptureStdout();
    logMessage(LogLevel::Info, "after");
    EXPECT_EQ(GetCapturedStdout(), "after\n");
    EXPECT_EQ(takePendingException(env), "java.lang.IllegalStateException");
}

TEST_F(LogBridge, LongOrMalformedTextIsCutAtACharacterBoundary) {
    bindJavaContext(env, logger);
    // The é takes the 1023rd and 1024th bytes. A cut after 1023 bytes would keep its first byte
    // alone, so the whole character goes and 1022 bytes remain.
    std::string longText = std::string(1022, 'a') + "\xC3\xA9" + "tail";  // é straddles the limit
    logFormat(LogLevel::Info, "%s", longText.c_str());
    logMessage(LogLevel::Info, longText.c_str());
    logMessage(LogLevel::Info, "bad \xFF\xC3 end \xE2\x82");
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "INFO|" + std::string(1022, 'a'));
    EXPECT_EQ(got[1], "INFO|" + std::string(1022, 'a'));
    // FF and the C3 without a following byte each become a question mark, while the unfinished
    // sequence E2 82 at the end is dropped.
    EXPECT_EQ(got[2], "INFO|bad ?? end ");
}

// The inner scope binds an object without a log method, so its line is printed. Leaving it brings
// back the logger, and leaving the outer scope brings back the unbound state from SetUp.
TEST_F(LogBridge, AScopeRestoresTheBindingItReplaced) {
    {
        JavaContextScope outer(env, logger);
        {
            JavaContextScope inner(env, newObject(env, "tarvonio/fixtures/NoLogObject"));
            CaptureStdout();
            logMessage(LogLevel::Info, "inner");
            EXPECT_EQ(GetCapturedStdout(), "inner\n");
        }
        logMessage(LogLevel::Info, "outer");
    }
    CaptureStdout();
    logMessage(LogLevel::Info, "after");
    EXPECT_EQ(GetCapturedStdout(), "after\n");
    EXPECT_EQ(lines(), std::vector<std::string>{"INFO|outer"});
}

// A JNIEnv and local references are valid only on their own thread, so another thread must not
// find this binding.
TEST_F(LogBridge, TheBindingBelongsToItsThread) {
    bindJavaContext(env, logger);
    CaptureStdout();
    std::thread other([] { logMessage(LogLevel::Info, "from another thread"); });
    other.join();
    EXPECT_EQ(GetCapturedStdout(), "from another thread\n");
    EXPECT_TRUE(lines().empty());
}

TEST_F(LogBridge, ThrowRaisesTheNamedClassWithItsMessage) {
    throwMeasurementException(env, "Native : No Buffer or callback context.");
    jthrowable thrown = env->ExceptionOccurred();
    // The exception has to be cleared before the calls below, but the local reference in thrown
    // keeps the object.
    env->ExceptionClear();
    ASSERT_NE(thrown, nullptr);
    EXPECT_TRUE(env->IsInstanceOf(thrown, env->FindClass("tarvo/measurements/nio/error/MeasurementException")));
    EXPECT_EQ(testing::throwableMessage(env, thrown), "Native : No Buffer or callback context.");

    throwJavaException(env, kMeasurementInitializationException, "Uninitialized network stack");
    thrown = env->ExceptionOccurred();
    env->ExceptionClear();
    // IsInstanceOf also accepts a subclass, so the initialization exception can be caught as a
    // MeasurementException.
    EXPECT_TRUE(env->IsInstanceOf(thrown, env->FindClass("tarvo/measurements/nio/error/MeasurementException")));
    EXPECT_EQ(testing::throwableMessage(env, thrown), "Uninitialized network stack");
}

TEST_F(LogBridge, ThrowReplacesAPendingException) {
    env->ThrowNew(env->FindClass("java/lang/RuntimeException"), "earlier");
    throwMeasurementException(env, "later");
    EXPECT_EQ(takePendingException(env), "tarvo.measurements.nio.error.MeasurementException");
}

// The failed class lookup leaves its own error pending, so the message cannot go through the
// logger even though one is bound.
TEST_F(LogBridge, AnUnknownClassLeavesTheLookupErrorAndLogsToStandardOutput) {
    bindJavaContext(env, logger);
    CaptureStdout();
    throwJavaException(env, "tarvo/measurements/nio/error/NoSuchException", "x");
    EXPECT_EQ(GetCapturedStdout(), "Couldn't find class to throw Exception.\n");
    EXPECT_EQ(takePendingException(env), "java.lang.NoClassDefFoundError");
    EXPECT_TRUE(lines().empty());
}

// The cause of a thrown exception as "message|code", "none", or its class and message.
std::string causeOf(JNIEnv* env, jthrowable thrown) {
    // The pending exception must be cleared before this point, since what follows calls Java.
    jclass throwable = env->FindClass("java/lang/Throwable");
    auto cause = static_cast<jthrowable>(
        env->CallObjectMethod(thrown, env->GetMethodID(throwable, "getCause", "()Ljava/lang/Throwable;")));
    if (env->ExceptionCheck() || cause == nullptr) return "none";
    jclass failure = env->FindClass("tarvo/measurements/nio/error/NativeFailure");
    // The class is checked first because code() may only be called on a NativeFailure.
    if (!env->IsInstanceOf(cause, failure)) return "other: " + testing::throwableMessage(env, cause);
    jint code = env->CallIntMethod(cause, env->GetMethodID(failure, "code", "()I"));
    if (env->ExceptionCheck()) return "code threw";
    return testing::throwableMessage(env, cause) + "|" + std::to_string(code);
}

// The first reason recorded is the root and later ones do not replace it. Throwing consumes it,
// and forgetting drops it unused.
TEST_F(LogBridge, AFailureReasonBecomesTheCauseOnceAndTheFirstStands) {
    // A reason left from earlier work would count as the first and hide the ones recorded below.
    forgetFailureReason();
    recordFailureReason(1, "raw socket: %s (needs root or CAP_NET_RAW)", "Operation not permitted");
    recordFailureReason(2, "what followed from it");
    throwWithFailureReason(env, kMeasurementInitializationException, "Uninitialized network stack");
    jthrowable thrown = env->ExceptionOccurred();
    env->ExceptionClear();
    ASSERT_NE(thrown, nullptr);
    EXPECT_TRUE(env->IsInstanceOf(thrown, env->FindClass(kMeasurementInitializationException)));
    EXPECT_EQ(testing::throwableMessage(env, thrown), "Uninitialized network stack");
    EXPECT_EQ(causeOf(env, thrown), "raw socket: Operation not permitted (needs root or CAP_NET_RAW)|1");

    // Used up: the next failure without a reason of its own has no cause, and nor has misuse.
    throwWithFailureReason(env, kMeasurementInitializationException, "Uninitialized network stack");
    thrown = env->ExceptionOccurred();
    env->ExceptionClear();
    EXPECT_EQ(causeOf(env, thrown), "none");
    recordFailureReason(3, "forgotten");
    forgetFailureReason();
    throwWithFailureReason(env, kMeasurementException, "x");
    thrown = env->ExceptionOccurred();
    env->ExceptionClear();
    EXPECT_EQ(causeOf(env, thrown), "none");
}

// The socket error that the cause of a thrown exception carries; -1 without a NativeFailure.
int socketErrorOfCause(JNIEnv* env, jthrowable thrown) {
    jclass throwable = env->FindClass("java/lang/Throwable");
    auto cause = static_cast<jthrowable>(
        env->CallObjectMethod(thrown, env->GetMethodID(throwable, "getCause", "()Ljava/lang/Throwable;")));
    if (env->ExceptionCheck() || cause == nullptr) return -1;
    jclass failure = env->FindClass("tarvo/measurements/nio/error/NativeFailure");
    if (!env->IsInstanceOf(cause, failure)) return -1;
    return env->CallIntMethod(cause, env->GetMethodID(failure, "socketError", "()I"));
}

TEST_F(LogBridge, ASocketErrorGoesWithTheReasonItsCallRecordedAndNoOther) {
    forgetFailureReason();
    recordFailureReason(1, "raw socket: refused");
    attachFailureSocketError(10013);
    throwWithFailureReason(env, kMeasurementInitializationException, "Uninitialized network stack");
    jthrowable thrown = env->ExceptionOccurred();
    env->ExceptionClear();
    EXPECT_EQ(causeOf(env, thrown), "raw socket: refused|1");
    EXPECT_EQ(socketErrorOfCause(env, thrown), 10013);

    // A socket call failing after the reason that stands: its error is not that reason's.
    forgetFailureReason();
    recordFailureReason(2, "the first reason");
    recordFailureReason(99, "a socket call after it");
    attachFailureSocketError(10049);
    throwWithFailureReason(env, kMeasurementInitializationException, "Uninitialized network stack");
    thrown = env->ExceptionOccurred();
    env->ExceptionClear();
    EXPECT_EQ(causeOf(env, thrown), "the first reason|2");
    EXPECT_EQ(socketErrorOfCause(env, thrown), 0);
}

// Throwable refuses initCause once a cause has been set. That refusal must not replace the
// exception being thrown, which arrives with its own message and cause.
TEST_F(LogBridge, AnExceptionThatCannotTakeTheCauseIsThrownPlain) {
    forgetFailureReason();
    recordFailureReason(5, "reason");
    throwWithFailureReason(env, "tarvonio/fixtures/CausedException", "refused");
    jthrowable thrown = env->ExceptionOccurred();
    env->ExceptionClear();
    ASSERT_NE(thrown, nullptr);
    EXPECT_TRUE(env->IsInstanceOf(thrown, env->FindClass("tarvonio/fixtures/CausedException")));
    EXPECT_EQ(testing::throwableMessage(env, thrown), "refused");
    EXPECT_EQ(causeOf(env, thrown), "other: its own");
}

TEST_F(LogBridge, NullPointerNamesTheArgument) {
    throwNullPointerException(env, "packet");
    jthrowable thrown = env->ExceptionOccurred();
    env->ExceptionClear();
    // The caller passes only the argument's name; the rest of the sentence is added.
    EXPECT_EQ(testing::throwableMessage(env, thrown), "packet must not be null");
}

}  // namespace
}  // namespace tarvonio
