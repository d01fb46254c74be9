// The pure parts of the scan history listing: who may list what, and the
// rows one page asks the scan database for.

#include "core/results/resultquery.h"
#include "core/results/storescanlogblock.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <utility>

namespace storescanlogblock_test {

namespace {

using tesk::core::ScanLogAccess;

TEST(ScanLogAccessTest, OnlyAListOfSelfOnlyAloneNarrowsAndNoListDenies)
{
    struct Case
    {
        const char* what;
        std::optional<QVariant> fetch;
        ScanLogAccess access;
    };
    const Case cases[] = {
        {"no fetch right", std::nullopt, ScanLogAccess::Denied},
        {"an empty list", QVariant(QStringList()), ScanLogAccess::Denied},
        {"an empty list as JSON gives it", QVariant(QVariantList()), ScanLogAccess::Denied},
        {"self only", QVariant(QVariantList{"selfonly"}), ScanLogAccess::Own},
        {"self only as one text", QVariant("selfonly"), ScanLogAccess::Own},
        {"self only in capitals is another word", QVariant(QStringList{"SELFONLY"}), ScanLogAccess::All},
        {"self only beside read", QVariant(QStringList{"selfonly", "read"}), ScanLogAccess::All},
        {"read", QVariant(QStringList{"read"}), ScanLogAccess::All},
        {"anyone", QVariant(QStringList{"anyone"}), ScanLogAccess::All},
    };
    for (const Case& c : cases) {
        QVariantMap rights{{"scanlog", QStringList{"read"}}};
        if (c.fetch)
            rights.insert(QStringLiteral("fetch"), *c.fetch);
        EXPECT_EQ(tesk::core::scanLogAccessOf(rights), c.access) << c.what;
    }
}

TEST(ScanLogWindowTest, TheFirstPageReachesSixPagesAheadALaterOneFourAndTheLastItsRemainder)
{
    struct Case
    {
        const char* what;
        quint64 firstIndex;
        quint64 pageSize;
        bool lastPage;
        quint64 count;
        quint64 limit;
        quint64 offset;
    };
    const Case cases[] = {
        {"the first page", 0, 50, false, 0, 300, 0},
        {"the second page", 50, 50, false, 0, 200, 50},
        {"a page not on a page boundary", 7, 10, false, 0, 40, 7},
        {"the last page of 120", 0, 50, true, 120, 20, 0},
        {"the last page of 100", 0, 50, true, 100, 50, 0},
        {"the last page ignores the first index", 80, 50, true, 51, 1, 0},
        {"the last page of nothing", 0, 50, true, 0, 50, 0},
        {"the largest first page", 0, 1000, false, 0, 6000, 0},
    };
    for (const Case& c : cases) {
        const tesk::core::ScanLogWindow window =
            tesk::core::scanLogWindow(c.firstIndex, c.pageSize, c.lastPage, c.count);
        EXPECT_EQ(window.limit, c.limit) << c.what;
        EXPECT_EQ(window.offset, c.offset) << c.what;
    }
}

} // namespace

} // namespace storescanlogblock_test
