#include "core/config/dbmode.h"

#include "support/rowname.h"

#include <gtest/gtest.h>

namespace {

using tesk::core::DbModeType;

struct DbModeRow
{
    const char* name;
    DbModeType mode;
    int stored;
    bool shared;
};

// The numbers are what configuration files and the database module hold.
const DbModeRow DB_MODE_TABLE[] = {
    {"Pelion", DbModeType::Pelion, 0, false},
    {"Standalone", DbModeType::Standalone, 1, false},
    {"Instance", DbModeType::Instance, 2, true},
    {"Impersistent", DbModeType::Impersistent, 3, false},
    {"Shared", DbModeType::Shared, 4, true},
};

class DbModeTest : public testing::TestWithParam<DbModeRow>
{
};

TEST_P(DbModeTest, EachModeHasItsStoredNumberAndSharingOfTheDatabase)
{
    const DbModeRow& row = GetParam();
    EXPECT_EQ(static_cast<int>(row.mode), row.stored);
    EXPECT_EQ(tesk::core::dbModeType(row.stored), row.mode);
    EXPECT_EQ(tesk::core::isSharedDbMode(row.mode), row.shared);
}

INSTANTIATE_TEST_SUITE_P(Modes, DbModeTest, testing::ValuesIn(DB_MODE_TABLE),
                         testsupport::rowName<DbModeRow>);

TEST(DbModeTypeTest, AnUnknownNumberIsNoSharedMode)
{
    EXPECT_FALSE(tesk::core::isSharedDbMode(tesk::core::dbModeType(7)));
    EXPECT_FALSE(tesk::core::isSharedDbMode(tesk::core::dbModeType(-1)));
}

} // namespace
