// Real-time batches seen from Java: a log line during the batch runs at the
// batch's priority, a log that throws still gets the thread put back, a
// refusal is told once, and the library's properties are read once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "log/library_properties.h"
#include "log/log_bridge.h"
#include "platform/posix/test_hooks.h"
#include "stack/realtime_batch.h"
#include "support/java_vm.h"
#include "support/scripted_stack.h"
#include "support/thread_scheduling.h"

namespace tarvonio {
namespace {

using testing::currentThreadScheduling;
using testing::javaEnv;
using testing::newObject;
using testing::parseThreadStat;
using testing::ScriptedStack;
using testing::takePendingException;
using testing::ThreadScheduling;

// Its record and its failNext switch are static in Java, so every test here shares them and SetUp
// has to reset them.
constexpr const char* kFixture = "tarvonio/fixtures/SchedulingLoggingObject";

// Logs one line per packet, from inside the send.
class LoggingStack : public ScriptedStack {
public:
    // The log call comes first. A Java exception thrown by it does not unwind C++ but stays
    // pending, so the packet is still handed to the scripted stack and counted as sent.
    std::int64_t sendDetails(StackSession& session, PacketDetails details) override {
        logMessage(LogLevel::Info, "sending");
        return ScriptedStack::sendDetails(session, details);
    }
};

// Sends scripted batches with a Java logger bound and reads back what that logger recorded.
// Settings are put back both before and after each test, since they belong to the process and not
// to the fixture object.
class RealtimeBatchesFromJava : public ::testing::Test {
protected:
    void SetUp() override {
        env = javaEnv();
        // Keeps the class and logger references valid until TearDown pops the frame.
        ASSERT_EQ(env->PushLocalFrame(32), 0);
        fixture = env->FindClass(kFixture);
        ASSERT_NE(fixture, nullptr);
        // Clears the lines and switches that an earlier test left in the Java class.
        callStatic("reset", "()V");
        logger = newObject(env, kFixture);
        // Null forgets what was read, so the next binding reads the properties afresh and until
        // then the defaults hold.
        setLibraryPropertiesForTests(nullptr);
        refuseRealtimeForTests(false);
    }
    void TearDown() override {
        setLibraryPropertiesForTests(nullptr);
        refuseRealtimeForTests(false);
        // A test that expects an exception has to take it before it ends, or it fails here.
        EXPECT_EQ(takePendingException(env), "");
        env->PopLocalFrame(nullptr);
    }

    // For static Java methods without arguments or result. An exception fails the test but is left
    // pending.
    void callStatic(const char* name, const char* signature) {
        env->CallStaticVoidMethod(fixture, env->GetStaticMethodID(fixture, name, signature));
        EXPECT_FALSE(env->ExceptionCheck());
    }
    int count() {
        int n = env->CallStaticIntMethod(fixture, env->GetStaticMethodID(fixture, "count", "()I"));
        EXPECT_FALSE(env->ExceptionCheck());
        return n;
    }
    // Answers an empty string when Java throws or returns null, so that the caller's comparison
    // fails instead of the process.
    std::string text(const char* method, int i) {
        auto value = static_cast<jstring>(env->CallStaticObjectMethod(
            fixture, env->GetStaticMethodID(fixture, method, "(I)Ljava/lang/String;"), static_cast<jint>(i)));
        if (env->ExceptionCheck() || value == nullptr) return "";
        const char* chars = env->GetStringUTFChars(value, nullptr);
        // Copied before the release, after which the characters may no longer be read.
        std::string result = chars;
        env->ReleaseStringUTFChars(value, chars);
        env->DeleteLocalRef(value);
        return result;
    }
    // Sets a property of the whole VM, which outlasts the test: whoever sets one has to clear it
    // again.
    void setProperty(const char* name, const char* value) {
        jclass system = env->FindClass("java/lang/System");
        jstring key = env->NewStringUTF(name);
        jstring text = env->NewStringUTF(value);
        env->CallStaticObjectMethod(
            system, env->GetStaticMethodID(system, "setProperty", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;"),
            key, text);
        EXPECT_FALSE(env->ExceptionCheck());
        env->DeleteLocalRef(text);
        env->DeleteLocalRef(key);
        env->DeleteLocalRef(system);
    }
    void clearProperty(const char* name) {
        jclass system = env->FindClass("java/lang/System");
        jstring key = env->NewStringUTF(name);
        env->CallStaticObjectMethod(
            system, env->GetStaticMethodID(system, "clearProperty", "(Ljava/lang/String;)Ljava/lang/String;"), key);
        EXPECT_FALSE(env->ExceptionCheck());
        env->DeleteLocalRef(key);
        env->DeleteLocalRef(system);
    }
    // A batch of offsets 0, 1, 2 ms on the VM's own thread, the fixture bound.
    std::vector<std::int64_t> sendBatch(ScriptedStack& stack) {
        unsigned char bytes[20] = {};
        // The same bytes serve for all three, because the schedule keeps copies of its own.
        for (std::int64_t offset : {0, 1, 2}) stack.registerPacket(offset, bytes, 20, -1, -1);
        // Made before the batch is sent: binding is also the moment when the library's properties
        // are read, if they have not been yet. It ends with this function.
        JavaContextScope binding(env, logger);
        PacketSchedule batch = stack.takeSchedule();
        // One slot for each packet; a packet that is not sent leaves -1 in its slot.
        std::vector<std::int64_t> times(batch.size());
        SessionRef session = ScriptedStack::newSession();
        stack.sendScheduled(*session, batch, times.data());
        return times;
    }

    JNIEnv* env = nullptr;
    jclass fixture = nullptr;
    jobject logger = nullptr;
};

TEST_F(RealtimeBatchesFromJava, LogLinesDuringTheBatchRunAtItsPriority) {
    if (!testing::systemGrantsRealtime()) GTEST_SKIP() << "the system grants no real-time priority here";
    const ThreadScheduling before = currentThreadScheduling();
    // If the thread were real-time already, the checks below would prove nothing about the batch.
    ASSERT_NE(before.policy, SCHED_FIFO);
    LoggingStack stack;
    sendBatch(stack);
    ASSERT_EQ(count(), 3);
    for (int i = 0; i < 3; ++i) {
        // The text was recorded inside the log call, so it shows the thread as it was then, not as
        // it is now.
        ThreadScheduling during = parseThreadStat(text("stat", i));
        EXPECT_EQ(during.policy, SCHED_FIFO) << i;
        EXPECT_EQ(during.rtPriority, 10) << i;
    }
    // Compares all recorded attributes, not just the policy.
    EXPECT_EQ(currentThreadScheduling(), before);
}

TEST_F(RealtimeBatchesFromJava, ALogThatThrowsEndsTheBatchAndThePriorityIsPutBack) {
    const ThreadScheduling before = currentThreadScheduling();
    ASSERT_NE(before.policy, SCHED_FIFO);
    LoggingStack stack;
    // Set after the reset in SetUp, which would undo it. It makes the first log line throw.
    env->SetStaticBooleanField(fixture, env->GetStaticFieldID(fixture, "failNext", "Z"), JNI_TRUE);
    std::vector<std::int64_t> times = sendBatch(stack);
    // Taken before count(), because Java methods must not be called while an exception is pending.
    EXPECT_EQ(takePendingException(env), "java.lang.IllegalStateException");
    // The second and third packets never got as far as the log.
    ASSERT_EQ(count(), 1);
    // Without real-time rights the rest of the test still holds, so just this check is left out
    // instead of skipping the whole.
    if (testing::systemGrantsRealtime()) {
        EXPECT_EQ(parseThreadStat(text("stat", 0)).policy, SCHED_FIFO);
    }
    // The first packet went out although its log line threw; the batch ended before the second.
    EXPECT_EQ(stack.sent.size(), 1u);
    EXPECT_EQ(times[1], -1);
    EXPECT_EQ(times[2], -1);
    EXPECT_EQ(currentThreadScheduling(), before);
}

TEST_F(RealtimeBatchesFromJava, ARefusalIsToldOnceAtFine) {
    refuseRealtimeForTests(true);
    // The refusal is told once per process, so an earlier test may have used that up already.
    forgetRealtimeRefusalForTests();
    // The plain scripted stack logs nothing for its packets, so the refusal is the one line to
    // count.
    ScriptedStack stack;
    sendBatch(stack);
    // The second batch is refused as well, but the count must stay at one.
    sendBatch(stack);
    ASSERT_EQ(count(), 1);
    // Compares just the beginning, as the line may go on after it.
    EXPECT_EQ(text("line", 0).rfind("FINE|Native : send batches run at the thread's own priority", 0), 0u)
        << text("line", 0);
}

TEST_F(RealtimeBatchesFromJava, PropertiesAreReadOnceAtTheFirstBinding) {
    // In capitals, to show that case does not matter: the later binding has to read this as false.
    setProperty("tarvonio.realtime", "FALSE");
    // Not with an exception pending: nothing is read then.
    env->ThrowNew(env->FindClass("java/lang/RuntimeException"), "pending");
    { JavaContextScope binding(env, logger); }
    // The same exception is still there: binding neither cleared nor replaced it.
    EXPECT_EQ(takePendingException(env), "java.lang.RuntimeException");
    // The property says FALSE by now, so true shows that it was not read and the default stands.
    EXPECT_TRUE(libraryProperties().realtime);

    { JavaContextScope binding(env, logger); }
    EXPECT_FALSE(libraryProperties().realtime);
    // Read once: a later change is not seen.
    setProperty("tarvonio.realtime", "true");
    { JavaContextScope binding(env, logger); }
    EXPECT_FALSE(libraryProperties().realtime);

    // Any thread may read first; of several at once one reading stands.
    setLibraryPropertiesForTests(nullptr);
    // Without the property the default, true, applies. This also keeps the setting from later
    // tests in the same VM.
    clearProperty("tarvonio.realtime");
    JavaVM* vm = nullptr;
    // A JNIEnv is valid on its own thread only, so the readers get the VM and attach themselves.
    env->GetJavaVM(&vm);
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([vm] {
            JNIEnv* own = nullptr;
            vm->AttachCurrentThread(reinterpret_cast<void**>(&own), nullptr);
            readLibraryProperties(own);
            // A native thread has to detach before it ends.
            vm->DetachCurrentThread();
        });
    }
    // All readers are done before the result is looked at, and none of them uses the VM any more.
    for (std::thread& reader : readers) reader.join();
    EXPECT_TRUE(libraryProperties().realtime);
}

}  // namespace
}  // namespace tarvonio
