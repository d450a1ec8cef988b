// Send batches at real-time priority: raised for the batch only, every
// attribute put back on every way out, off by property, as it is when refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log/library_properties.h"
#include "platform/posix/test_hooks.h"
#include "support/scripted_stack.h"
#include "support/thread_scheduling.h"

namespace tarvonio {
namespace {

using testing::currentThreadScheduling;
using testing::policyWithFlags;
using testing::ScriptedStack;
using testing::ThreadScheduling;

// Records the sending thread's attributes at each send; can throw at one.
class ObservedStack : public ScriptedStack {
public:
    // One entry for each send that was tried, including one that throws.
    std::vector<ThreadScheduling> during;
    // Runs parallel to the list above and holds the policy together with its reset-on-fork flag,
    // for an exact comparison.
    std::vector<int> policiesDuring;
    // The index of the send that throws, counted from 0; -1 matches none.
    int throwAtSend = -1;

    std::int64_t sendDetails(StackSession& session, PacketDetails details) override {
        // Recorded before the throw, so with throwAtSend at 1 the list ends with two entries.
        during.push_back(currentThreadScheduling());
        policiesDuring.push_back(policyWithFlags());
        if (static_cast<int>(during.size()) - 1 == throwAtSend) throw std::runtime_error("send refused");
        return ScriptedStack::sendDetails(session, details);
    }
};

// The offsets are milliseconds from the start of the batch. The bytes may go out of scope on
// return, because the schedule keeps copies.
void registerBatch(ScriptedStack& stack, std::initializer_list<std::int64_t> offsets) {
    unsigned char bytes[20] = {};
    for (std::int64_t offset : offsets) stack.registerPacket(offset, bytes, 20, -1, -1);
}

void sendBatch(ScriptedStack& stack, StackSession& session) {
    PacketSchedule batch = stack.takeSchedule();
    // The send times are needed by the call but not by these tests, so they are dropped.
    std::vector<std::int64_t> times(batch.size());
    stack.sendScheduled(session, batch, times.data());
}

// Runs body on a fresh thread, so that no test leaves the runner's thread changed.
template <typename Body>
void onOwnThread(Body body) {
    std::thread thread(body);
    // Waits before returning, so a body may capture the caller's locals by reference. A failed
    // assertion inside leaves the body, not the test.
    thread.join();
}

class RealtimeBatches : public ::testing::Test {
protected:
    void SetUp() override {
        // Null stands for the defaults, in which real-time batches are on.
        setLibraryPropertiesForTests(nullptr);
        refuseRealtimeForTests(false);
    }
    void TearDown() override {
        setLibraryPropertiesForTests(nullptr);
        refuseRealtimeForTests(false);
    }
    // Asked anew for each test, when its fixture object is made and before SetUp runs.
    bool granted = testing::systemGrantsRealtime();
};

TEST_F(RealtimeBatches, RaisedForTheBatchAndEveryAttributePutBack) {
    // The scheduling a thread starts with, which has to be back after the batch.
    struct Case {
        const char* name;
        int policy, rtPriority, nice;
        bool resetOnFork;
    };
    const Case cases[] = {
        {"ordinary", SCHED_OTHER, 0, 0, false},
        {"batch, nice 7, reset on fork", SCHED_BATCH, 0, 7, true},
        {"ordinary, nice -4", SCHED_OTHER, 0, -4, false},
        {"idle", SCHED_IDLE, 0, 0, false},
        // A thread real-time already keeps its owner's choice.
        {"round robin 3", SCHED_RR, 3, 0, false},
    };
    if (!granted) GTEST_SKIP() << "the system grants no real-time priority here";
    for (const Case& c : cases) {
        onOwnThread([&] {
            // Done on the new thread itself, so the nice value and policy vanish with it.
            ASSERT_TRUE(testing::setThreadScheduling(c.policy, c.rtPriority, c.nice, c.resetOnFork)) << c.name;
            const ThreadScheduling before = currentThreadScheduling();
            // Kept apart from the other attributes, so that the reset-on-fork flag is checked as
            // well.
            const int policyBefore = policyWithFlags();
            ObservedStack stack;
            // Two packets share an offset and one wait lies before them, so the raised priority is
            // seen both right at the start and after a sleep.
            registerBatch(stack, {0, 2, 2});
            SessionRef session = ScriptedStack::newSession();
            sendBatch(stack, *session);
            ASSERT_EQ(stack.during.size(), 3u) << c.name;
            for (std::size_t i = 0; i < stack.during.size(); ++i) {
                // Already real-time at 3: the batch must neither raise it to 10 nor turn it into
                // FIFO.
                if (c.policy == SCHED_RR) {
                    EXPECT_EQ(stack.during[i], before) << c.name;
                } else {
                    EXPECT_EQ(stack.during[i].policy, SCHED_FIFO) << c.name;
                    EXPECT_EQ(stack.during[i].rtPriority, 10) << c.name;
                    // With reset on fork, a thread started while the batch runs does not inherit
                    // the real-time policy.
                    EXPECT_EQ(stack.policiesDuring[i], SCHED_FIFO | SCHED_RESET_ON_FORK) << c.name;
                }
            }
            EXPECT_EQ(currentThreadScheduling(), before) << c.name;
            // The flag that the batch sets has to go again, except in the second case, where the
            // thread had it before.
            EXPECT_EQ(policyWithFlags(), policyBefore) << c.name;
        });
    }
}

TEST_F(RealtimeBatches, PutBackWhenCloseEndsTheBatchOrASendThrows) {
    if (!granted) GTEST_SKIP() << "the system grants no real-time priority here";
    onOwnThread([] {
        ASSERT_TRUE(testing::setThreadScheduling(SCHED_BATCH, 0, 5, false));
        const ThreadScheduling before = currentThreadScheduling();

        // Asleep until 10 s when another thread closes the stack.
        ObservedStack closing;
        // This batch runs on the stack's own session rather than on a new one, since close() has
        // to end it.
        closing.init(nullptr, 0);
        // The second packet is due after 10 s, so the batch can finish soon only by being woken.
        registerBatch(closing, {0, 10000});
        SessionRef session = closing.useSession();
        std::thread closer([&] {
            // Long enough for the first packet to go out and the sender to fall asleep.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            closing.close();
        });
        sendBatch(closing, *session);
        closer.join();
        // The packet that was still waiting is dropped, not sent early.
        ASSERT_EQ(closing.during.size(), 1u);
        EXPECT_EQ(closing.during[0].policy, SCHED_FIFO);
        EXPECT_EQ(currentThreadScheduling(), before);

        ObservedStack throwing;
        // The middle one of three: one send comes before it and one must not follow.
        throwing.throwAtSend = 1;
        registerBatch(throwing, {0, 1, 2});
        SessionRef own = ScriptedStack::newSession();
        // Taken here and not through sendBatch, because the copies have to be freed after the
        // throw.
        PacketSchedule batch = throwing.takeSchedule();
        std::vector<std::int64_t> times(batch.size());
        EXPECT_THROW(throwing.sendScheduled(*own, batch, times.data()), std::runtime_error);
        // A batch left by an exception keeps its copies; nothing of the library throws.
        for (auto& entry : batch) std::free(entry.second.data);
        // The send that threw is counted, the third was not tried.
        ASSERT_EQ(throwing.during.size(), 2u);
        EXPECT_EQ(throwing.during[1].policy, SCHED_FIFO);
        EXPECT_EQ(currentThreadScheduling(), before);
    });
}

TEST_F(RealtimeBatches, OffByPropertyOrRefusedTheThreadKeepsItsPolicy) {
    struct Case {
        const char* name;
        bool realtime, refused;
    };
    // Each case closes one way to real-time: the property switches it off, or it stays on and the
    // system refuses.
    const Case cases[] = {{"tarvonio.realtime=false", false, false}, {"refused", true, true}};
    for (const Case& c : cases) {
        // Lives until the thread of this round has been joined, so the settings outlast the batch.
        LibraryProperties properties;
        properties.realtime = c.realtime;
        setLibraryPropertiesForTests(&properties);
        refuseRealtimeForTests(c.refused);
        onOwnThread([&] {
            // Nice 3 and the batch policy need no privilege, so this test runs where real-time is
            // not granted too.
            ASSERT_TRUE(testing::setThreadScheduling(SCHED_BATCH, 0, 3, false));
            const ThreadScheduling before = currentThreadScheduling();
            ObservedStack stack;
            registerBatch(stack, {0, 1});
            SessionRef session = ScriptedStack::newSession();
            sendBatch(stack, *session);
            ASSERT_EQ(stack.during.size(), 2u) << c.name;
            // The whole record is equal, so neither policy nor nice value was touched on the way
            // to the refusal.
            EXPECT_EQ(stack.during[0], before) << c.name;
            EXPECT_EQ(stack.during[1], before) << c.name;
            EXPECT_EQ(currentThreadScheduling(), before) << c.name;
        });
    }
}

}  // namespace
}  // namespace tarvonio
