// "StoreDataId" on a context of its own.

#include "../coreblockrun.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace storedataidblock_test {

TEST(StoreDataIdBlock, WrapsTheDataIdAsItIsInAOneEntryMapUnderOutput)
{
    struct Row
    {
        const char* name;
        QVariantMap variables;
        QVariant written;
    };
    const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
    // The rows cover text, a number, a missing id and an output variable that is already set. The
    // missing id must still give a map with the key in it, not an empty map.
    const Row rows[] = {
        {"a text data id", {{"data_id", id}}, QVariantMap{{"data_id", id}}},
        {"a data id of another type keeps its type", {{"data_id", 42}}, QVariantMap{{"data_id", 42}}},
        {"no data id still gives the entry, without value", {}, QVariantMap{{"data_id", QVariant()}}},
        {"an earlier value is replaced", {{"data_id", id}, {"reply", QStringLiteral("old")}},
         QVariantMap{{"data_id", id}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new context for each row keeps the output of one row out of the next.
        tesk::workflow::WorkflowContext context;
        context.m_variables = row.variables;
        ASSERT_TRUE(coretest::startBlock(QStringLiteral("StoreDataId"), {{"output", "reply"}}, context));
        const QVariant written = context.m_variables.value(QStringLiteral("reply"));
        EXPECT_EQ(written, row.written);
        EXPECT_EQ(written.toMap().size(), 1);
        // Numbers of different types can compare equal as QVariant, so the type is checked on its
        // own.
        EXPECT_EQ(written.toMap().value(QStringLiteral("data_id")).typeId(),
                  row.variables.value(QStringLiteral("data_id")).typeId());
        // Nothing but the output may be written. The first row grows from one variable to two; the
        // last already holds "reply" and stays at two.
        EXPECT_EQ(context.m_variables.size(), row.variables.size() + (row.variables.contains("reply") ? 0 : 1));
    }
}

TEST(StoreDataIdBlock, WithoutOutputTheErrorTransitionFollowsAndNothingIsWritten)
{
    tesk::workflow::WorkflowContext context;
    context.m_variables.insert(QStringLiteral("data_id"), QStringLiteral("d"));
    // With no option naming a target, the block reports failure, and data_id stays the single
    // variable.
    EXPECT_FALSE(coretest::startBlock(QStringLiteral("StoreDataId"), {}, context));
    EXPECT_EQ(context.m_variables.size(), 1);
}

} // namespace storedataidblock_test
