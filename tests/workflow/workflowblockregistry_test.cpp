#include "support/thrown.h"
#include "workflow/blocks/checkblocks.h"
#include "workflow/blocks/contextvalueblocks.h"
#include "workflow/blocks/requestbodyblocks.h"
#include "workflow/blocks/responseblocks.h"
#include "workflow/blocks/runblocks.h"
#include "workflow/blocks/settingblocks.h"
#include "workflow/blocks/storeauditlogblock.h"
#include "workflow/blocks/storeissuesblock.h"
#include "workflow/blocks/storeversionblock.h"
#include "workflow/workflowblockregistry.h"
#include "workflowtestsupport.h"

#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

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

// Registered under the generic name "Empty", to replace EmptyBlock.
class OtherEmptyBlock : public BaseWorkflowBlock
{
public:
    explicit OtherEmptyBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
    }
    static QString blockName() { return QStringLiteral("Empty"); }
};

template<typename T>
bool isA(const BaseWorkflowBlock* block)
{
    return dynamic_cast<const T*>(block) != nullptr;
}

// The generic names in code-unit order, each with the test of its class.
const std::vector<std::pair<QString, bool (*)(const BaseWorkflowBlock*)>> generic{
    {"AddValueToMap", &isA<tesk::workflow::AddValueToMapBlock>},
    {"ChildWorkflow", &isA<tesk::workflow::ChildWorkflowBlock>},
    {"Empty", &isA<tesk::workflow::EmptyBlock>},
    {"ErrorRestResponse", &isA<tesk::workflow::ErrorRestResponseBlock>},
    {"GenerateStrongPassword", &isA<tesk::workflow::GenerateStrongPasswordBlock>},
    {"GenerateTimestamp", &isA<tesk::workflow::GenerateTimestampBlock>},
    {"GenerateUuid", &isA<tesk::workflow::GenerateUuidBlock>},
    {"GetRawBody", &isA<tesk::workflow::GetRawBodyBlock>},
    {"GetValueFromMap", &isA<tesk::workflow::GetValueFromMapBlock>},
    {"InvokeExtension", &isA<tesk::workflow::InvokeExtensionBlock>},
    {"Js", &isA<tesk::workflow::JsBlock>},
    {"ParseJsonBody", &isA<tesk::workflow::ParseJsonBodyBlock>},
    {"PopValueFromArray", &isA<tesk::workflow::PopValueFromArrayBlock>},
    {"PushValueToArray", &isA<tesk::workflow::PushValueToArrayBlock>},
    {"RawResponse", &isA<tesk::workflow::RawResponseBlock>},
    {"RestResponse", &isA<tesk::workflow::RestResponseBlock>},
    {"ServeWelcomeWizard", &isA<tesk::workflow::ServeWelcomeWizardBlock>},
    {"SetInContext", &isA<tesk::workflow::SetInContextBlock>},
    {"StoreAuditLog", &isA<tesk::workflow::StoreAuditLogBlock>},
    {"StoreIssues", &isA<tesk::workflow::StoreIssuesBlock>},
    {"StoreVersion", &isA<tesk::workflow::StoreVersionBlock>},
    {"ValidateField", &isA<tesk::workflow::ValidateFieldBlock>},
    {"ValidateWorkflowJson", &isA<tesk::workflow::ValidateWorkflowJsonBlock>},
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

// A name of two letters.
class TwoLetterBlock : public BaseWorkflowBlock
{
public:
    explicit TwoLetterBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
    }
    static QString blockName() { return QStringLiteral("Jo"); }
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

TEST(WorkflowBlockRegistryTest, DefaultRegistryHoldsTheGenericBlocks)
{
    const WorkflowBlockRegistry registry;
    QStringList names;
    WorkflowContext context;
    for (const auto& [name, isItsClass] : generic) {
        names.append(name);
        const std::unique_ptr<BaseWorkflowBlock> block(registry.createWorkflowBlock(name, context));
        EXPECT_TRUE(isItsClass(block.get())) << name.toStdString();
    }
    EXPECT_EQ(registry.getBlocks().keys(), names);
}

TEST(WorkflowBlockRegistryTest, RegisteringANameAgainReplacesItsFactory)
{
    WorkflowBlockRegistry registry;
    registry.addBlock<PassBlock>();
    registry.addBlock<OtherPassBlock>();
    EXPECT_EQ(registry.getBlocks().size(), qsizetype(generic.size()) + 1);
    WorkflowContext context;
    const std::unique_ptr<BaseWorkflowBlock> block(registry.createWorkflowBlock(QStringLiteral("Pass"), context));
    EXPECT_NE(dynamic_cast<OtherPassBlock*>(block.get()), nullptr);
    // A generic name too: the core registry puts subclasses in place this way.
    registry.addBlock<OtherEmptyBlock>();
    EXPECT_EQ(registry.getBlocks().size(), qsizetype(generic.size()) + 1);
    const std::unique_ptr<BaseWorkflowBlock> empty(registry.createWorkflowBlock(QStringLiteral("Empty"), context));
    EXPECT_NE(dynamic_cast<OtherEmptyBlock*>(empty.get()), nullptr);
}

TEST(WorkflowBlockRegistryTest, ListsNamesInCodeUnitOrder)
{
    WorkflowBlockRegistry registry;
    registry.addBlock<LowerBlock>();
    registry.addBlock<ValidateSessionBlock>();
    registry.addBlock<TwoLetterBlock>();
    registry.addBlock<ReplyBlock>();
    registry.addBlock<LiteralTextBlock>();
    EXPECT_EQ(registry.getBlocks().keys(),
              (QStringList{"AddValueToMap", "ChildWorkflow", "Empty", "ErrorRestResponse", "GenerateStrongPassword",
                           "GenerateTimestamp", "GenerateUuid", "GetRawBody", "GetValueFromMap", "InvokeExtension",
                           "Jo", "Js", "LiteralText", "ParseJsonBody", "PopValueFromArray", "PushValueToArray",
                           "RawResponse", "Reply", "RestResponse", "ServeWelcomeWizard", "SetInContext",
                           "StoreAuditLog", "StoreIssues", "StoreVersion", "ValidateField", "ValidateSession",
                           "ValidateWorkflowJson", "lower"}));
}

TEST(WorkflowBlockRegistryTest, ConstructorFailurePassesToTheCaller)
{
    WorkflowBlockRegistry registry;
    registry.addBlock<ThrowingBlock>();
    WorkflowContext context;
    EXPECT_EQ(testsupport::thrownMessage([&] { registry.createWorkflowBlock(QStringLiteral("Throwing"), context); }),
              QStringLiteral("ThrowingBlock cannot be built"));
    EXPECT_EQ(testsupport::thrownMessage([&] { registry.getBlocks().value(QStringLiteral("Throwing"))(context); }),
              QStringLiteral("ThrowingBlock cannot be built"));
}

} // namespace
