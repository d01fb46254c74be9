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
