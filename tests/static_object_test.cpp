// A static object is torn down at unload only while no entry call is using it,
// and no entry call starts once the teardown has begun.
#include "jni/static_object.h"

#include <gtest/gtest.h>

namespace tarvonio {
namespace {

struct Teardowns {
    static inline int count = 0;
    ~Teardowns() { ++count; }
};

TEST(StaticObject, IsDestroyedOnlyWhenNoEntryCallIsInProgress) {
    Teardowns::count = 0;
    { StaticObject<Teardowns> idle; }
    EXPECT_EQ(Teardowns::count, 1);
    EntryCall::endTeardownForTests();
    {
        EntryCall running;
        EXPECT_TRUE(running.admitted());
        EXPECT_TRUE(EntryCall::anyInProgress());
        { StaticObject<Teardowns> busy; }
        EXPECT_EQ(Teardowns::count, 1) << "freed while a call still used it";
        EntryCall late;
        EXPECT_FALSE(late.admitted()) << "a call started after the teardown began";
    }
    EXPECT_FALSE(EntryCall::anyInProgress());
    EntryCall::endTeardownForTests();
}

}  // namespace
}  // namespace tarvonio
