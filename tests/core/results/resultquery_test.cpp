// The page options the result-query blocks read alike, through a probe
// block that declares and reads them as those blocks do.

#include "core/results/resultquery.h"

#include "support/qtprinters.h"
#include "support/rowname.h"
#include "workflow/baseworkflowblock.h"
#include "workflow/workflowcontext.h"

#include <gtest/gtest.h>

#include <optional>

namespace resultquery_test {

namespace {

using tesk::core::ResultPage;

TEST(SelfOnlyTest, TrueInAnyCaseAndExactlyOneAreSet)
{
    for (const char* set : {"true", "TRUE", "True", "1"})
        EXPECT_TRUE(tesk::core::isSelfOnly(QString::fromLatin1(set))) << set;
    for (const char* unset : {"yes", "01", "0", "false", " 1", ""})
        EXPECT_FALSE(tesk::core::isSelfOnly(QString::fromLatin1(unset))) << unset;
    EXPECT_FALSE(tesk::core::isSelfOnly(QVariant()));
}

TEST(CallerMayFetchTest, OwnResultsNeedTheFetchRightAndOthersItsScopeAnyone)
{
    const tesk::rest::Rights none;
    const tesk::rest::Rights read{{"fetch", {"read"}}};
    const tesk::rest::Rights anyone{{"fetch", {"read", "anyone"}}};
    const tesk::rest::Rights emptyFetch{{"fetch", {}}};
    const tesk::rest::Rights miscased{{"fetch", {"Anyone"}}};
    const tesk::rest::Rights otherRight{{"users", {"anyone"}}};
    struct Case
    {
        quint32 owner;
        quint64 caller;
        const tesk::rest::Rights& rights;
        bool allowed;
    };
    const Case cases[] = {
        {0, 0, none, true},          {5, 0, anyone, false},      {5, 5, read, true},
        {5, 5, none, false},         {5, 5, emptyFetch, false},  {5, 7, read, false},
        {5, 7, anyone, true},        {5, 7, miscased, false},    {5, 7, otherRight, false},
        {0, 7, read, false},         {0, 7, anyone, true},       {2147483648u, 0, none, false},
        {4294967295u, 0, none, false}, {4294967295u, 4294967295u, read, true},
        // A caller id beyond 32 bits is not the owner of its low 32 bits.
        {5, (quint64(1) << 32) + 5, read, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "owner " << c.owner << ", caller " << c.caller);
        EXPECT_EQ(tesk::core::callerMayFetch(c.owner, c.caller, c.rights), c.allowed);
    }
}

// Reads the page options as a result-query block does.
class PageProbe : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit PageProbe(tesk::workflow::WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
        tesk::core::declareResultPageOptions(*this);
    }

    bool run() override
    {
        page = tesk::core::readResultPage(*this);
        return true;
    }

    ResultPage page;
};

struct PageCase
{
    const char* name;
    // Request values of "first_index", "page_size" and "selfonly"; invalid:
    // not in the request.
    QVariant firstIndex;
    QVariant pageSize;
    QVariant selfOnly;
    // The page read; when empty, the option whose value is refused.
    std::optional<ResultPage> page;
    const char* refused = "";
};

class ResultPageTest : public testing::TestWithParam<PageCase>
{
};

TEST_P(ResultPageTest, QueryValuesAreReadAsWholeNumbersOrRefusedWith400)
{
    const PageCase& c = GetParam();
    tesk::workflow::WorkflowContext context;
    QVariantMap options;
    const std::pair<QString, QVariant> given[] = {{QStringLiteral("first_index"), c.firstIndex},
                                                  {QStringLiteral("page_size"), c.pageSize},
                                                  {QStringLiteral("selfonly"), c.selfOnly}};
    for (const auto& [option, value] : given) {
        if (!value.isValid())
            continue;
        context.insert(QStringLiteral("rest.query.") + option, value);
        options.insert(option, QString(QStringLiteral("&rest.query.") + option));
    }
    PageProbe probe(context);
    const bool read = probe.start(options);
    if (c.page) {
        ASSERT_TRUE(read) << context.m_variables.value(QStringLiteral("_errorMsgString")).toString().toStdString();
        EXPECT_EQ(probe.page.firstIndex, c.page->firstIndex);
        EXPECT_EQ(probe.page.pageSize, c.page->pageSize);
        EXPECT_EQ(probe.page.selfOnly, c.page->selfOnly);
    } else {
        EXPECT_FALSE(read);
        EXPECT_EQ(context.m_variables.value(QStringLiteral("_errorCode")), QVariant(400));
        EXPECT_EQ(context.m_variables.value(QStringLiteral("_errorMsgString")).toString(),
                  QStringLiteral("Invalid value type for option '%1'").arg(QLatin1String(c.refused)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResultPageTest,
    testing::Values(PageCase{"nothing given", {}, {}, {}, ResultPage{0, 50, false}},
                    PageCase{"texts", QStringLiteral("10"), QStringLiteral("20"), QStringLiteral("TRUE"),
                             ResultPage{10, 20, true}},
                    PageCase{"numbers", 10, 20, QStringLiteral("1"), ResultPage{10, 20, true}},
                    PageCase{"page size 0", {}, 0, QStringLiteral("yes"), ResultPage{0, 50, false}},
                    PageCase{"page size text 0", {}, QStringLiteral("0"), {}, ResultPage{0, 50, false}},
                    PageCase{"the largest page", {}, QStringLiteral("1000"), {}, ResultPage{0, 1000, false}},
                    PageCase{"a larger page", {}, QStringLiteral("1001"), {}, std::nullopt, "page_size"},
                    PageCase{"page size abc", {}, QStringLiteral("abc"), {}, std::nullopt, "page_size"},
                    PageCase{"page size -1", {}, QStringLiteral("-1"), {}, std::nullopt, "page_size"},
                    PageCase{"page size 1.5", {}, QStringLiteral("1.5"), {}, std::nullopt, "page_size"},
                    PageCase{"first index abc", QStringLiteral("abc"), {}, {}, std::nullopt, "first_index"},
                    PageCase{"first index -1", -1, {}, {}, std::nullopt, "first_index"}),
    testsupport::rowName<PageCase>);

} // namespace

} // namespace resultquery_test
