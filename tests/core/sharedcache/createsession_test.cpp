#include "core/sharedcache/createsession.h"

#include "users/sessionhandler.h"
#include "users/sharedsessionhandler.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(CreateSessionTest, OnlyAHubInstanceKeepsItsSessionsInTheSharedCache)
{
    struct Case
    {
        int dbMode;
        bool shared;
    };
    // 7 is no mode of ours: it is taken as a mode of its own, with local sessions.
    const Case cases[] = {{0, false}, {1, false}, {2, true}, {3, false}, {4, false}, {7, false}};
    for (const Case& c : cases) {
        std::unique_ptr<tesk::rest::BaseSessionHandler> handler(tesk::core::createSession(c.dbMode, nullptr, nullptr));
        ASSERT_NE(handler, nullptr) << c.dbMode;
        EXPECT_EQ(dynamic_cast<tesk::rest::SharedSessionHandler*>(handler.get()) != nullptr, c.shared) << c.dbMode;
        EXPECT_EQ(dynamic_cast<tesk::rest::SessionHandler*>(handler.get()) != nullptr, !c.shared) << c.dbMode;
    }
}

} // namespace
