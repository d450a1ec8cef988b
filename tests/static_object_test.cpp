// A static object is torn down at unload only while no entry call is using it.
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
    {
        EntryCall running;
        EXPECT_TRUE(EntryCall::anyInProgress());
        { StaticObject<Teardowns> busy; }
        EXPECT_EQ(Teardowns::count, 1) << "freed while a call still used it";
    }
    EXPECT_FALSE(EntryCall::anyInProgress());
}

}  // namespace
}  // namespace tarvonio
