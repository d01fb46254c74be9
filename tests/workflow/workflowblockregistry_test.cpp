#include "support/thrown.h"
#include "workflow/workflowblockregistry.h"
#include "workflowtestsupport.h"

#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <memory>

using tesk::workflow::BaseWorkflowBlock;
using tesk::workflow::WorkflowBlockRegistry;
using tesk::workflow::WorkflowContext;
using namespace workflowtest;

namespace {

// Registered under the name "Pass" as well, to replace PassBlock.
class OtherPassBlock : public BaseWorkflowBlock
{
public:
    explicit OtherPassBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
    }
    static QString blockName() { return QStringLiteral("Pass"); }
};

class LowerBlock : public BaseWorkflowBlock
{
public:
    explicit LowerBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
    }
    static QString blockName() { return QStringLiteral("lower"); }
};

class JsBlock : public BaseWorkflowBlock
{
public:
    explicit JsBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
    }
    static QString blockName() { return QStringLiteral("Js"); }
};

TEST(WorkflowBlockRegistryTest, CreatesANewBlockOfTheRegisteredClassPerCall)
{
    WorkflowBlockRegistry registry;
    registry.addBlock<ReplyBlock>();
    WorkflowContext context;
    const std::unique_ptr<BaseWorkflowBlock> first(registry.createWorkflowBlock(QStringLiteral("Reply"), context));
    const std::unique_ptr<BaseWorkflowBlock> second(registry.createWorkflowBlock(QStringLiteral("Reply"), context));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get());
    EXPECT_NE(dynamic_cast<ReplyBlock*>(first.get()), nullptr);
    // Built on the given context: the block resolves references there.
    context.insert(QStringLiteral("c"), 201);
    auto* reply = static_cast<ReplyBlock*>(first.get());
    ASSERT_TRUE(reply->start({{QStringLiteral("code"), QStringLiteral("&c")}}));
    EXPECT_EQ(reply->getBlockOptionValue(QStringLiteral("code")), QVariant(201));
}

TEST(WorkflowBlockRegistryTest, NamesAreExactAndCaseSensitive)
{
    WorkflowBlockRegistry registry;
    registry.addBlock<ReplyBlock>();
    WorkflowContext context;
    EXPECT_EQ(registry.createWorkflowBlock(QStringLiteral("reply"), context), nullptr);
    EXPECT_EQ(registry.createWorkflowBlock(QStringLiteral("Reply "), context), nullptr);
    EXPECT_EQ(registry.createWorkflowBlock(QString(), context), nullptr);
    EXPECT_EQ(registry.createWorkflowBlock(QStringLiteral("Unknown"), context), nullptr);
}

TEST(WorkflowBlockRegistryTest, RegisteringANameAgainReplacesItsFactory)
{
    WorkflowBlockRegistry registry;
    registry.addBlock<PassBlock>();
    registry.addBlock<OtherPassBlock>();
    EXPECT_EQ(registry.getBlocks().size(), 1);
    WorkflowContext context;
    const std::unique_ptr<BaseWorkflowBlock> block(registry.createWorkflowBlock(QStringLiteral("Pass"), context));
    EXPECT_NE(dynamic_cast<OtherPassBlock*>(block.get()), nullptr);
}

TEST(WorkflowBlockRegistryTest, ListsNamesInCodeUnitOrder)
{
    WorkflowBlockRegistry registry;
    registry.addBlock<LowerBlock>();
    registry.addBlock<ValidateSessionBlock>();
    registry.addBlock<JsBlock>();
    registry.addBlock<ReplyBlock>();
    registry.addBlock<LiteralTextBlock>();
    EXPECT_EQ(registry.getBlocks().keys(),
              (QStringList{"Js", "LiteralText", "Reply", "ValidateSession", "lower"}));
}

TEST(WorkflowBlockRegistryTest, ConstructorFailurePassesToTheCaller)
{
    WorkflowBlockRegistry registry;
    registry.addBlock<ThrowingBlock>();
    WorkflowContext context;
    EXPECT_EQ(testsupport::thrownMessage([&] { registry.createWorkflowBlock(QStringLiteral("Throwing"), context); }),
              QStringLiteral("ThrowingBlock cannot be built"));
    EXPECT_EQ(testsupport::thrownMessage([&] { registry.getBlocks().first()(context); }),
              QStringLiteral("ThrowingBlock cannot be built"));
}

} // namespace
