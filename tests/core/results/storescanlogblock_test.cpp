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

using tesk::core::FetchScope;

// The scope comes from the "fetch" entry of the rights. A missing or empty list gives None, a list
// holding exactly "anyone" gives Anyone, and other words, even "read" or "ANYONE", give Own. A
// bare text counts like a list of one, and a QVariantList like a QStringList.
TEST(ScanLogAccessTest, NoListDeniesAnyoneOpensEverybodysAndAnyOtherListOnlyTheCallersOwn)
{
    struct Case
    {
        const char* what;
        std::optional<QVariant> fetch;
        FetchScope access;
    };
    const Case cases[] = {
        {"no fetch right", std::nullopt, FetchScope::None},
        {"an empty list", QVariant(QStringList()), FetchScope::None},
        {"an empty list as JSON gives it", QVariant(QVariantList()), FetchScope::None},
        {"self only", QVariant(QVariantList{"selfonly"}), FetchScope::Own},
        {"self only as one text", QVariant("selfonly"), FetchScope::Own},
        {"self only beside read", QVariant(QStringList{"selfonly", "read"}), FetchScope::Own},
        {"read", QVariant(QStringList{"read"}), FetchScope::Own},
        {"anyone", QVariant(QStringList{"anyone"}), FetchScope::Anyone},
        {"anyone as one text", QVariant("anyone"), FetchScope::Anyone},
        {"anyone beside self only", QVariant(QVariantList{"selfonly", "anyone"}), FetchScope::Anyone},
        {"anyone in capitals is another word", QVariant(QStringList{"ANYONE"}), FetchScope::Own},
    };
    for (const Case& c : cases) {
        // The "scanlog" right is present in each case, so the first row shows that it opens
        // nothing without "fetch".
        QVariantMap rights{{"scanlog", QStringList{"read"}}};
        if (c.fetch)
            rights.insert(QStringLiteral("fetch"), *c.fetch);
        EXPECT_EQ(tesk::core::scanLogAccessOf(rights), c.access) << c.what;
    }
}

// The limit is six page sizes at index 0 (6 * 50 = 300) and four on a later page (4 * 50 = 200).
// The last page asks for the rows left over, 120 mod 50 = 20, or for a whole page when nothing is
// left over, as with 100 or 0 rows.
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
        // An ordinary page starts at its first index as given, 7 staying 7 with a page size of 10.
        // The last page has offset 0 even when a first index of 80 is passed.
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
