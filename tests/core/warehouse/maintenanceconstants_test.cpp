/*
 * Pins the file and database names to their exact text and checks that maintainedStoreNamed finds
 * a store only by an exact match.
 */
#include "core/warehouse/maintenanceconstants.h"

#include <gtest/gtest.h>

namespace maintenanceconstants_test {

using tesk::core::MaintainedStore;

TEST(MaintenanceConstantsTest, TextsAreExact)
{
    EXPECT_EQ(tesk::core::MIG_PERCENT_FILE_NAME, QStringLiteral("migration_percent.log"));
    EXPECT_EQ(tesk::core::DLP_DATABASE, QStringLiteral("dlp"));
    EXPECT_EQ(tesk::core::SANITIZE_DATABASE, QStringLiteral("sanitized"));
    EXPECT_EQ(tesk::core::QUARANTINE_DATABASE, QStringLiteral("quarantine"));
}

TEST(MaintenanceConstantsTest, AStoreIsNamedOnlyByItsExactText)
{
    // The near misses must give nullopt: "Quarantine" shows that case counts, and "quarantine "
    // that a trailing space is not trimmed away.
    const struct
    {
        const char* name;
        std::optional<MaintainedStore> store;
    } cases[] = {
        {"dlp", MaintainedStore::Dlp},       {"sanitized", MaintainedStore::Sanitized},
        {"quarantine", MaintainedStore::Quarantine}, {"Quarantine", std::nullopt},
        {"quarantine ", std::nullopt},       {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tesk::core::maintainedStoreNamed(QString::fromLatin1(c.name)), c.store) << c.name;
}

} // namespace maintenanceconstants_test
