// The receive loop against a scripted stack, delivering into real Java objects.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "support/java_vm.h"
#include "support/scripted_stack.h"

namespace tarvonio {
namespace {

using testing::Arrival;
using testing::javaEnv;
using testing::newObject;
using testing::ScriptedStack;
using testing::takePendingException;

// Feeds packets from a scripted stack to Java objects and compares what those saw. A test queues
// packets with arrive(), runs receive() and reads events().
class ReceiveLoop : public ::testing::Test {
protected:
    void SetUp() override {
        env = javaEnv();
        ASSERT_EQ(env->PushLocalFrame(64), 0);
        // Buffer and callback come from one recording, so that the events of both form a single
        // ordered text.
        recording = newObject(env, "tarvonio/fixtures/Recording");
        buffer = field(recording, "buffer", "Ltarvonio/fixtures/RecordingBuffer;");
        callback = field(recording, "callback", "Ltarvonio/fixtures/RecordingCallback;");
    }
    void TearDown() override {
        // A test that expects an exception takes it itself, or fails here.
        EXPECT_EQ(takePendingException(env), "");
        env->PopLocalFrame(nullptr);
    }

    // The answer is a local reference that lives until the frame is popped.
    jobject field(jobject object, const char* name, const char* signature) {
        jclass cls = env->GetObjectClass(object);
        jobject value = env->GetObjectField(object, env->GetFieldID(cls, name, signature));
        env->DeleteLocalRef(cls);
        return value;
    }
    // Sets the switches by which the Java fixtures stop or throw, such as stopAt and throwOnAdd.
    void setInt(jobject object, const char* name, int value) {
        jclass cls = env->GetObjectClass(object);
        env->SetIntField(object, env->GetFieldID(cls, name, "I"), value);
        env->DeleteLocalRef(cls);
    }
    // Answers the events joined by commas: "add" and "packet" with a length, "batch" and "clear"
    // without. Reading does not empty the list, so several receives add up.
    std::string events() {
        jclass cls = env->GetObjectClass(recording);
        auto text = static_cast<jstring>(
            env->CallObjectMethod(recording, env->GetMethodID(cls, "eventText", "()Ljava/lang/String;")));
        env->ExceptionCheck();
        const char* chars = env->GetStringUTFChars(text, nullptr);
        // Copied before the characters are released.
        std::string result = chars;
        env->ReleaseStringUTFChars(text, chars);
        env->DeleteLocalRef(text);
        env->DeleteLocalRef(cls);
        return result;
    }
    // With afterMicros at 0 the packets are there at once.
    void arrive(int count, int length, std::int64_t afterMicros = 0) {
        for (int i = 0; i < count; ++i) stack.arrivals.push_back(Arrival{afterMicros, length, 0x5A});
    }
    // Runs receive and returns its duration in milliseconds.
    double receive(jobject withBuffer, jobject withCallback, std::int64_t timeoutMillis) {
        // Null means that all needed methods were found; otherwise the answer is a message.
        EXPECT_EQ(stack.setCallbackContext(env, withBuffer, withCallback), nullptr);
        // Started after the method lookups, so that they do not count as receiving time.
        auto start = std::chrono::steady_clock::now();
        SessionRef session = ScriptedStack::newSession();
        stack.receive(*session, timeoutMillis);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }

    JNIEnv* env = nullptr;
    ScriptedStack stack;
    jobject recording = nullptr;
    jobject buffer = nullptr;
    jobject callback = nullptr;
};

// Commas go between the items only: "add:40" twice gives "add:40,add:40", and a count of 0 gives
// an empty string.
std::string repeat(const std::string& item, int count) {
    std::string result;
    for (int i = 0; i < count; ++i) result += (i ? "," : "") + item;
    return result;
}

TEST_F(ReceiveLoop, BufferOnlyRunsToTheDeadlineAndNeverCallsBack) {
    arrive(3, 60);
    // A length of 0 and a failed read of -1 are neither delivered nor allowed to end the loop: the
    // packet queued after them still arrives.
    stack.arrivals.push_back(Arrival{0, 0, 0});
    stack.arrivals.push_back(Arrival{0, -1, 0});
    arrive(1, 2048);
    double took = receive(buffer, nullptr, 400);
    // No "clear" either: with a buffer alone its content is left to the caller.
    EXPECT_EQ(events(), "add:60,add:60,add:60,add:2048");
    // Stops once less than 100 ms remain.
    EXPECT_GE(took, 295.0);
    EXPECT_LT(took, 1000.0);
}

TEST_F(ReceiveLoop, CallbackOnlyStopsOnTrue) {
    // The callback answers true on its second call.
    setInt(callback, "stopAt", 2);
    arrive(5, 80);
    // The long timeout makes sure that a quick return is the callback's doing.
    double took = receive(nullptr, callback, 10000);
    EXPECT_EQ(events(), "packet:80,packet:80");
    EXPECT_LT(took, 1000.0);
    // Five less the two delivered: the rest was not read from the stack.
    EXPECT_EQ(stack.arrivals.size(), 3u);
}

TEST_F(ReceiveLoop, BothBatchAfterMoreThanTheBufferSizeAndOnceMoreAtTheEnd) {
    // A batch falls due once the count exceeds the buffer size, here at the eleventh packet. 23
    // packets make two batches of 11 and leave one for the final batch.
    arrive(23, 40);
    receive(buffer, callback, 250);
    std::string batch = repeat("add:40", 11) + ",batch,clear";
    EXPECT_EQ(events(), batch + "," + batch + ",add:40,batch,clear");
}

TEST_F(ReceiveLoop, BufferSizeZeroOrNegativeBatchesEveryPacket) {
    // One packet is more than 0 and more than -3, so each packet makes a batch.
    for (int size : {0, -3}) {
        SCOPED_TRACE(size);
        stack.callbackBufferSize = size;
        arrive(2, 30);
        receive(buffer, callback, 150);
    }
    // The last batch of each run comes with an empty buffer: the final call is made even when
    // nothing is left.
    std::string one = "add:30,batch,clear,add:30,batch,clear,batch,clear";
    // Twice the same, as the events of both rounds add up.
    EXPECT_EQ(events(), one + "," + one);
}

TEST_F(ReceiveLoop, ABatchAnsweringTrueEndsTheCallAfterTheFinalBatch) {
    // With size 1 the second packet makes the first batch.
    stack.callbackBufferSize = 1;
    setInt(callback, "stopAt", 1);
    arrive(5, 30);
    double took = receive(buffer, callback, 10000);
    // The answer true stops the reading but not the final batch, which still runs on the buffer
    // just cleared.
    EXPECT_EQ(events(), "add:30,add:30,batch,clear,batch,clear");
    EXPECT_LT(took, 1000.0);
}

TEST_F(ReceiveLoop, ATimeoutBelow100MillisWaitsForNothing) {
    arrive(1, 30);
    // The loop stops with less than 100 ms to go, which is so from the start; the waiting packet
    // is not read.
    receive(buffer, callback, 99);
    // The stack notes the timeout of each wait, so an empty list means that it never waited.
    EXPECT_TRUE(stack.waits.empty());
    EXPECT_EQ(events(), "batch,clear");
}

TEST_F(ReceiveLoop, ExtremeTimeoutsSaturate) {
    // Added to the current time without care, the smallest value could wrap round into a long
    // wait.
    receive(buffer, callback, std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(stack.waits.empty());

    // Needed to end the next call, whose timeout would practically never run out.
    setInt(callback, "stopAt", 1);
    arrive(1, 30);
    receive(nullptr, callback, std::numeric_limits<std::int64_t>::max());
    ASSERT_EQ(stack.waits.size(), 1u);
    // The seconds left do not have to fit the field, so they stop at its largest value instead of
    // wrapping.
    EXPECT_EQ(stack.waits[0].tv_sec, std::numeric_limits<LONG>::max());
}

TEST_F(ReceiveLoop, EachWaitGetsTheWholeTimeLeft) {
    // Arrives after 50 ms, so that the first wait uses up a known part of the time.
    arrive(1, 30, 50000);
    receive(buffer, nullptr, 1000);
    ASSERT_GE(stack.waits.size(), 2u);
    // Seconds and microseconds are joined into one number, so that 1 s and 999990 µs compare
    // directly.
    std::int64_t first = std::int64_t{stack.waits[0].tv_sec} * 1000000 + stack.waits[0].tv_usec;
    std::int64_t second = std::int64_t{stack.waits[1].tv_sec} * 1000000 + stack.waits[1].tv_usec;
    // Nearly the full second: the 100 ms at which the loop stops are not taken off the wait.
    EXPECT_GT(first, 990000);
    EXPECT_LE(first, 1000000);
    EXPECT_GT(second, 900000);
    // 1000000 less the 50000 waited gives 950000; the bounds leave room for a late wake-up and a
    // coarse clock.
    EXPECT_LT(second, 960000);
}

TEST_F(ReceiveLoop, HandsOverTheReceiveTimesOfTheStack) {
    arrive(1, 30);
    // Both clocks are read before the receive, so the stamps cannot lie before them.
    auto before = JavaTimeNanos();
    auto wallBefore = wallClockMillis();
    setInt(callback, "stopAt", 1);
    receive(nullptr, callback, 5000);
    jobject times = field(callback, "times", "Ljava/util/List;");
    jclass listClass = env->GetObjectClass(times);
    auto pair = static_cast<jlongArray>(
        env->CallObjectMethod(times, env->GetMethodID(listClass, "get", "(I)Ljava/lang/Object;"), 0));
    env->ExceptionCheck();
    // First the wall clock in milliseconds, then the time on the clock of JavaTimeNanos().
    jlong values[2];
    env->GetLongArrayRegion(pair, 0, 2, values);
    EXPECT_GE(values[0], wallBefore);
    EXPECT_LT(values[0], wallBefore + 1000);
    EXPECT_GE(values[1], before);
    EXPECT_LT(values[1], before + 1000000);
}

TEST_F(ReceiveLoop, AThrowingJavaCallEndsTheLoopWithItsExceptionPending) {
    // The two switches count differently: throwOnAdd is the number of adds that succeed first, so
    // 0 fails at once, while throwAt is the number of the call that throws, which is still
    // recorded.
    struct Case {
        const char* target;
        const char* field;
        int at;
        bool withBuffer, withCallback;
        std::string expected;
    };
    // None of the expected texts ends in a final batch or a "clear": after an exception no further
    // Java method is called.
    const Case cases[] = {
        {"buffer", "throwOnAdd", 2, true, true, "add:30,add:30"},
        {"buffer", "throwOnAdd", 0, true, false, ""},
        {"callback", "throwAt", 1, true, true, repeat("add:30", 11) + ",batch"},
        {"callback", "throwAt", 2, false, true, "packet:30,packet:30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.field);
        // Gives each case new Java objects with no events. The order matters: the old frame is
        // popped before the next is pushed, and the last one is left for the framework's own
        // TearDown.
        TearDown();
        SetUp();
        // The stack is not made anew, so packets unread in the last case would be delivered in
        // this one.
        stack.arrivals.clear();
        setInt(std::string(c.target) == "buffer" ? buffer : callback, c.field, c.at);
        // More than the 11 that a batch needs, so the throw ends the loop and not a lack of
        // packets.
        arrive(30, 30);
        double took = receive(c.withBuffer ? buffer : nullptr, c.withCallback ? callback : nullptr, 10000);
        EXPECT_LT(took, 1000.0);
        // Taken before events(), which calls into Java and must not do so with an exception
        // pending.
        EXPECT_EQ(takePendingException(env), "java.lang.IllegalStateException");
        EXPECT_EQ(events(), c.expected);
    }
}

TEST_F(ReceiveLoop, AMissingMethodIsNamedAndItsLookupErrorCleared) {
    struct Case {
        const char* bufferClass;
        const char* callbackClass;
        const char* message;
    };
    // Which methods are needed depends on the pair: clear() and callback() only when buffer and
    // callback are both given, callback with a packet only when there is no buffer. The cases
    // without a message lack a method that is not needed.
    const Case cases[] = {
        {"tarvonio/fixtures/Incomplete$BufferWithoutClear", nullptr, nullptr},
        {"tarvonio/fixtures/Incomplete$BufferWithoutClear", "tarvonio/fixtures/RecordingCallback",
         "Native : buffer has no method clear()V"},
        {"tarvonio/fixtures/RecordingBuffer", "tarvonio/fixtures/Incomplete$PacketOnlyCallback",
         "Native : callback has no method callback()Z"},
        {nullptr, "tarvonio/fixtures/Incomplete$PacketOnlyCallback", nullptr},
        {nullptr, "tarvonio/fixtures/Incomplete$BatchOnlyCallback", "Native : callback has no method callback([BJJ)Z"},
        {"tarvonio/fixtures/NoLogObject", nullptr, "Native : buffer has no method addPacket([BIJJ)V"},
    };
    for (const Case& c : cases) {
        jobject withBuffer = c.bufferClass ? newObject(env, c.bufferClass) : nullptr;
        jobject withCallback = c.callbackClass ? newObject(env, c.callbackClass) : nullptr;
        const char* message = stack.setCallbackContext(env, withBuffer, withCallback);
        // A failed method lookup leaves a Java error pending; it has to be gone by the time the
        // message is returned.
        EXPECT_EQ(takePendingException(env), "");
        if (c.message == nullptr) {
            EXPECT_EQ(message, nullptr);
        } else {
            // Compares the text, since the pointers may differ.
            EXPECT_STREQ(message, c.message);
        }
    }
}

}  // namespace
}  // namespace tarvonio
