/*
 * Runs DataStoreBlock on a bare workflow context and compares the context's variables before and
 * after. The table test gives the block one key and one value per case and checks the complete
 * variable map, so an extra or lost variable fails it just as a wrong value does. The second test
 * keeps one context through several steps: a copy, a change of the copied source, and two failing
 * runs that must leave the variables alone.
 */
#include "core/datastore/datastoreblock.h"
#include "../coreblockrun.h"
#include "support/thrown.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

#include <gtest/gtest.h>

using tesk::core::DataStoreBlock;
using tesk::workflow::WorkflowContext;

namespace {

TEST(DataStoreBlockTest, SetsTheWholeNameToTheLiteralOrACopyOfTheReferencedValue)
{
    const QVariantMap map{{"a", 1}, {"b", QVariantList{"x", 2}}};
    const struct
    {
        const char* name;
        QVariantMap variables;
        QVariantMap options;
        // Every variable expected after the run, the untouched ones included. The dotted key ends
        // with both {"a": {"b": 1}} and a separate "a.b" of 2: a dot in the key is not a path into
        // a map.
        QVariantMap after;
    } cases[] = {
        {"text replaces a map", {{"config", map}}, {{"key", "config"}, {"value", "/admin/config/skip"}},
         {{"config", "/admin/config/skip"}}},
        {"number replaces a text", {{"n", "old"}}, {{"key", "n"}, {"value", 7}}, {{"n", 7}}},
        {"map literal", {}, {{"key", "m"}, {"value", map}}, {{"m", map}}},
        {"list literal", {}, {{"key", "l"}, {"value", QVariantList{1, "two"}}}, {{"l", QVariantList{1, "two"}}}},
        {"boolean literal", {}, {{"key", "b"}, {"value", false}}, {{"b", false}}},
        {"referenced map", {{"src", map}}, {{"key", "dst"}, {"value", "&src"}}, {{"src", map}, {"dst", map}}},
        {"dotted key", {{"a", QVariantMap{{"b", 1}}}}, {{"key", "a.b"}, {"value", 2}},
         {{"a", QVariantMap{{"b", 1}}}, {"a.b", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkflowContext context;
        context.insert(c.variables);
        EXPECT_TRUE(coretest::runBlockDirectly<DataStoreBlock>(context, c.options));
        EXPECT_EQ(context.m_variables, c.after);
    }
}

TEST(DataStoreBlockTest, ACopyGoesItsOwnWayAndABadValueIsReportedFirst)
{
    WorkflowContext context;
    context.insert(QStringLiteral("src"), QVariantMap{{"a", 1}});
    ASSERT_TRUE(coretest::runBlockDirectly<DataStoreBlock>(context, {{"key", "dst"}, {"value", "&src"}}));
    context.insert(QStringLiteral("src"), QVariantMap{{"a", 2}});
    EXPECT_EQ(context.m_variables.value(QStringLiteral("dst")), QVariant(QVariantMap{{"a", 1}}));

    const QVariantMap before = context.m_variables;
    // Both options are bad here, and the message names 'value': the reference is resolved before
    // the type of 'key' is looked at. The next run has a usable value and so gets as far as the
    // key.
    EXPECT_EQ(testsupport::thrownMessage([&] {
                  coretest::runBlockDirectly<DataStoreBlock>(context, {{"key", QVariantList{}}, {"value", "&absent"}});
              }),
              QStringLiteral("Required option 'value' use invalid reference '&absent'"));
    EXPECT_EQ(testsupport::thrownMessage([&] {
                  coretest::runBlockDirectly<DataStoreBlock>(context, {{"key", QVariantList{}}, {"value", 1}});
              }),
              QStringLiteral("Invalid value type for option 'key'"));
    EXPECT_EQ(context.m_variables, before);
}

} // namespace
