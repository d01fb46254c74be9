#include "modules/ekm/resourcestore.h"

#include <gtest/gtest.h>

#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <thread>
#include <vector>

// Ids come from a pool each thread refills: every id is a store name, and
// none repeats, within a thread across many refills or between threads.
TEST(ResourceStoreIdTest, IdsAreStoreNamesAndNeverRepeatAcrossThreadsAndRefills)
{
    constexpr int threads = 8;
    constexpr int perThread = 1000;
    std::vector<QStringList> made(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&made, t] {
            for (int i = 0; i < perThread; ++i)
                made[size_t(t)].append(tesk::ekm::ResourceStore::newId());
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    QSet<QString> seen;
    for (const QStringList& ids : made) {
        for (const QString& id : ids) {
            ASSERT_TRUE(tesk::ekm::ResourceStore::isStoreName(id)) << qPrintable(id);
            ASSERT_FALSE(seen.contains(id)) << qPrintable(id);
            seen.insert(id);
        }
    }
    EXPECT_EQ(seen.size(), threads * perThread);
    // Every hexadecimal digit turns up in every position: no byte of the
    // pool is handed out as left over (cleared) rather than drawn.
    for (int position = 0; position < 32; ++position) {
        QSet<QChar> digits;
        for (const QString& id : made.front())
            digits.insert(id.at(position));
        EXPECT_EQ(digits.size(), 16) << position;
    }
}
