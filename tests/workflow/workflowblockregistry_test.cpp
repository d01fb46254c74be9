#include "support/thrown.h"
#include "workflow/blocks/checkblocks.h"
#include "workflow/blocks/contextvalueblocks.h"
#include "workflow/blocks/entityblocks.h"
#include "workflow/blocks/getcertblock.h"
#include "workflow/blocks/requestbodyblocks.h"
#include "workflow/blocks/responseblocks.h"
#include "workflow/blocks/runblocks.h"
#include "workflow/blocks/sessionblocks.h"
#include "workflow/blocks/settingblocks.h"
#include "workflow/blocks/ssoblocks.h"
#include "workflow/blocks/storeauditlogblock.h"
#include "workflow/blocks/storeissuesblock.h"
#include "workflow/blocks/storeversionblock.h"
#include "workflow/blocks/useradminblocks.h"
#include "workflow/blocks/userdirectoryblocks.h"
#include "workflow/blocks/webhookcertblocks.h"
#include "workflow/workflowblockregistry.h"
#include "workflowtestsupport.h"

#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

using tesk::workflow::BaseWorkflowBlock;
using tesk::workflow::BlockOption;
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
    {"CacheBackdoorSessionId", &isA<tesk::workflow::CacheBackdoorSessionIdBlock>},
    {"ChangePassword", &isA<tesk::workflow::ChangePasswordBlock>},
    {"CheckEnabledSso", &isA<tesk::workflow::CheckEnabledSsoBlock>},
    {"CheckIgnoredSession", &isA<tesk::workflow::CheckIgnoredSessionBlock>},
    {"CheckUserUISetting", &isA<tesk::workflow::CheckUserUISettingBlock>},
    {"ChildWorkflow", &isA<tesk::workflow::ChildWorkflowBlock>},
    {"DeleteEntity", &isA<tesk::workflow::DeleteEntityBlock>},
    {"DeleteWebhookCert", &isA<tesk::workflow::DeleteWebhookCertBlock>},
    {"DownloadPublicKey", &isA<tesk::workflow::DownloadPublicKeyBlock>},
    {"Empty", &isA<tesk::workflow::EmptyBlock>},
    {"ErrorRestResponse", &isA<tesk::workflow::ErrorRestResponseBlock>},
    {"FindRemoteUser", &isA<tesk::workflow::FindRemoteUserBlock>},
    {"GenerateStrongPassword", &isA<tesk::workflow::GenerateStrongPasswordBlock>},
    {"GenerateTimestamp", &isA<tesk::workflow::GenerateTimestampBlock>},
    {"GenerateUuid", &isA<tesk::workflow::GenerateUuidBlock>},
    {"GenerateWebhookCert", &isA<tesk::workflow::GenerateWebhookCertBlock>},
    {"GetAllWebhookCerts", &isA<tesk::workflow::GetAllWebhookCertsBlock>},
    {"GetAvailableUserRights", &isA<tesk::workflow::GetAvailableUserRightsBlock>},
    {"GetCert", &isA<tesk::workflow::GetCertBlock>},
    {"GetConfig", &isA<tesk::workflow::GetConfigBlock>},
    {"GetCurrentUser", &isA<tesk::workflow::GetCurrentUserBlock>},
    {"GetEntity", &isA<tesk::workflow::GetEntityBlock>},
    {"GetEntityList", &isA<tesk::workflow::GetEntityListBlock>},
    {"GetOidcUrl", &isA<tesk::workflow::GetOidcUrlBlock>},
    {"GetRawBody", &isA<tesk::workflow::GetRawBodyBlock>},
    {"GetUserByName", &isA<tesk::workflow::GetUserByNameBlock>},
    {"GetUserDirectoryByName", &isA<tesk::workflow::GetUserDirectoryByNameBlock>},
    {"GetValueFromMap", &isA<tesk::workflow::GetValueFromMapBlock>},
    {"GetWebhookCertInfo", &isA<tesk::workflow::GetWebhookCertInfoBlock>},
    {"InvokeExtension", &isA<tesk::workflow::InvokeExtensionBlock>},
    {"Js", &isA<tesk::workflow::JsBlock>},
    {"LoginSso", &isA<tesk::workflow::LoginSsoBlock>},
    {"MatchUser", &isA<tesk::workflow::MatchUserBlock>},
    {"ModifyEntity", &isA<tesk::workflow::ModifyEntityBlock>},
    {"NewEntity", &isA<tesk::workflow::NewEntityBlock>},
    {"NewSsoUser", &isA<tesk::workflow::NewSsoUserBlock>},
    {"ParseJsonBody", &isA<tesk::workflow::ParseJsonBodyBlock>},
    {"PopValueFromArray", &isA<tesk::workflow::PopValueFromArrayBlock>},
    {"PushValueToArray", &isA<tesk::workflow::PushValueToArrayBlock>},
    {"RawResponse", &isA<tesk::workflow::RawResponseBlock>},
    {"RedirectSso", &isA<tesk::workflow::RedirectSsoBlock>},
    {"ReleaseLockout", &isA<tesk::workflow::ReleaseLockoutBlock>},
    {"RemoveAPI", &isA<tesk::workflow::RemoveAPIBlock>},
    {"RemoveSession", &isA<tesk::workflow::RemoveSessionBlock>},
    {"ReorderUserDirectories", &isA<tesk::workflow::ReorderUserDirectoriesBlock>},
    {"RestResponse", &isA<tesk::workflow::RestResponseBlock>},
    {"SaveDownloadId", &isA<tesk::workflow::SaveDownloadIdBlock>},
    {"SaveSessionId", &isA<tesk::workflow::SaveSessionIdBlock>},
    {"ServeWelcomeWizard", &isA<tesk::workflow::ServeWelcomeWizardBlock>},
    {"SetInContext", &isA<tesk::workflow::SetInContextBlock>},
    {"SsoRedirectReady", &isA<tesk::workflow::SsoRedirectReadyBlock>},
    {"StoreAuditLog", &isA<tesk::workflow::StoreAuditLogBlock>},
    {"StoreIssues", &isA<tesk::workflow::StoreIssuesBlock>},
    {"StoreSessionId", &isA<tesk::workflow::StoreSessionIdBlock>},
    {"StoreVersion", &isA<tesk::workflow::StoreVersionBlock>},
    {"TestRemoteUserDirectory", &isA<tesk::workflow::TestRemoteUserDirectoryBlock>},
    {"ValidateDownloadId", &isA<tesk::workflow::ValidateDownloadIdBlock>},
    {"ValidateField", &isA<tesk::workflow::ValidateFieldBlock>},
    {"ValidateLogin", &isA<tesk::workflow::ValidateLoginBlock>},
    {"ValidateLoginByToken", &isA<tesk::workflow::ValidateLoginByTokenBlock>},
    {"ValidateLoginRole", &isA<tesk::workflow::ValidateLoginRoleBlock>},
    {"ValidateSession", &isA<tesk::workflow::ValidateSessionBlock>},
    {"ValidateUserMgmtRights", &isA<tesk::workflow::ValidateUserMgmtRightsBlock>},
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

// Declares "fixed" when built and, when run, the option named by its
// "declare" option.
class DeclaringBlock : public BaseWorkflowBlock
{
public:
    explicit DeclaringBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
        addBlockOption(QStringLiteral("fixed"), BlockOption::Optional, BlockOption::Literal, BlockOption::String);
        addBlockOption(QStringLiteral("declare"), BlockOption::Optional, BlockOption::Literal, BlockOption::String);
    }
    static QString blockName() { return QStringLiteral("Declaring"); }
    bool run() override
    {
        addBlockOption(m_options.value(QStringLiteral("declare")).toString(), BlockOption::Required,
                       BlockOption::Literal | BlockOption::Reference, BlockOption::Number);
        return true;
    }
};

// The same name, declaring "other" instead.
class OtherDeclaringBlock : public BaseWorkflowBlock
{
public:
    explicit OtherDeclaringBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
        addBlockOption(QStringLiteral("other"), BlockOption::Optional, BlockOption::Literal, BlockOption::String);
    }
    static QString blockName() { return DeclaringBlock::blockName(); }
};

QStringList optionNames(const BaseWorkflowBlock& block)
{
    return block.getAvailableOptions().keys();
}

// The first block of a type records what its constructor declares and later
// ones start with that; what a block declares while it runs stays its own.
TEST(WorkflowBlockRegistryTest, BlocksOfATypeShareOnlyWhatItsConstructorDeclares)
{
    WorkflowBlockRegistry registry;
    registry.addBlock<DeclaringBlock>();
    WorkflowContext context;
    context.insert(QStringLiteral("n"), 7);
    const QStringList built{QStringLiteral("declare"), QStringLiteral("fixed")};
    const QString name = DeclaringBlock::blockName();
    for (const QString& declared : {QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")}) {
        const std::unique_ptr<BaseWorkflowBlock> block(registry.createWorkflowBlock(name, context));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(optionNames(*block), built) << declared.toStdString();
        ASSERT_TRUE(block->start({{QStringLiteral("declare"), declared}, {declared, QStringLiteral("&n")}}));
        QStringList withDeclared = QStringList(built) << declared;
        withDeclared.sort();
        EXPECT_EQ(optionNames(*block), withDeclared) << declared.toStdString();
        EXPECT_EQ(block->getBlockOptionValue(declared), QVariant(7)) << declared.toStdString();
    }
    // A block built outside the registry declares for itself.
    DeclaringBlock own(context);
    EXPECT_EQ(optionNames(own), built);
    // A type registered again under the name records its own table.
    registry.addBlock<OtherDeclaringBlock>();
    const std::unique_ptr<BaseWorkflowBlock> other(registry.createWorkflowBlock(name, context));
    const std::unique_ptr<BaseWorkflowBlock> again(registry.createWorkflowBlock(name, context));
    EXPECT_EQ(optionNames(*other), QStringList{QStringLiteral("other")});
    EXPECT_EQ(optionNames(*again), QStringList{QStringLiteral("other")});
}

// Runs on many threads create the first blocks of a type at once: one
// table is recorded, and every block sees only its own run's declaration.
TEST(WorkflowBlockRegistryTest, BlocksOfATypeMadeOnManyThreadsKeepTheirOwnDeclarations)
{
    WorkflowBlockRegistry registry;
    registry.addBlock<DeclaringBlock>();
    constexpr int threads = 8;
    constexpr int blocksPerThread = 50;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&registry, &wrong, t] {
            WorkflowContext context;
            context.insert(QStringLiteral("n"), t);
            for (int i = 0; i < blocksPerThread; ++i) {
                const QString declared = QStringLiteral("t%1").arg(t);
                const std::unique_ptr<BaseWorkflowBlock> block(
                    registry.createWorkflowBlock(DeclaringBlock::blockName(), context));
                const bool ok = block && optionNames(*block).size() == 2
                    && block->start({{QStringLiteral("declare"), declared}, {declared, QStringLiteral("&n")}})
                    && optionNames(*block).size() == 3 && block->getBlockOptionValue(declared) == QVariant(t);
                if (!ok)
                    ++wrong;
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(wrong.load(), 0);
}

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
    registry.addBlock<TwoLetterBlock>();
    registry.addBlock<ReplyBlock>();
    registry.addBlock<LiteralTextBlock>();
    const QStringList keys = registry.getBlocks().keys();
    // Upper case sorts before lower case, and "Jo" before "Js".
    EXPECT_EQ(keys.last(), QStringLiteral("lower"));
    EXPECT_EQ(keys.indexOf(QStringLiteral("Jo")) + 1, keys.indexOf(QStringLiteral("Js")));
    EXPECT_LT(keys.indexOf(QStringLiteral("LiteralText")), keys.indexOf(QStringLiteral("ParseJsonBody")));
    EXPECT_LT(keys.indexOf(QStringLiteral("RawResponse")), keys.indexOf(QStringLiteral("Reply")));
    EXPECT_LT(keys.indexOf(QStringLiteral("Reply")), keys.indexOf(QStringLiteral("RestResponse")));
    QStringList expected{QStringLiteral("Jo"), QStringLiteral("LiteralText"), QStringLiteral("Reply"),
                         QStringLiteral("lower")};
    for (const auto& entry : generic)
        expected.append(entry.first);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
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

namespace {

class LaterBlock : public BaseWorkflowBlock
{
public:
    explicit LaterBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
    }
    static QString blockName() { return QStringLiteral("LaterBlock"); }
};

} // namespace

TEST(WorkflowBlockRegistryTest, ADefinitionsBlockIsMadeOfItsTypeAsEachRegistrysRegistrationsStandNow)
{
    // Each definition here is its own (configurations are shared by text),
    // so which registry first made its blocks is known.
    tesk::workflow::WorkflowConfigurationLoader loader;
    const auto definition = [&](const char* id) {
        const QString text = QStringLiteral(R"({"triggers": {}, "blocks": {
            "%1": {"type": "Pass", "transition": {"default": "%1-later"}},
            "%1-later": {"type": "LaterBlock", "transition": {}}}})")
                                 .arg(QLatin1String(id));
        return loader.loadFromJson(QJsonDocument::fromJson(text.toUtf8()).object());
    };
    WorkflowContext context;
    const auto made = [&](const WorkflowBlockRegistry& registry,
                          const tesk::workflow::WorkflowConfiguration::Block& block) {
        return std::unique_ptr<BaseWorkflowBlock>(registry.createWorkflowBlock(block, context));
    };
    const auto isPass = [](const std::unique_ptr<BaseWorkflowBlock>& block) {
        return dynamic_cast<PassBlock*>(block.get()) != nullptr && !dynamic_cast<OtherPassBlock*>(block.get());
    };
    const auto isOther = [](const std::unique_ptr<BaseWorkflowBlock>& block) {
        return dynamic_cast<OtherPassBlock*>(block.get()) != nullptr;
    };

    // The registry that first made a block is gone; the next one, perhaps
    // where it was, makes its own type, as does every other one.
    const auto* gone = definition("registry-gone");
    const auto& passOfGone = *gone->value(QStringLiteral("registry-gone"));
    {
        auto before = std::make_unique<WorkflowBlockRegistry>();
        before->addBlock<OtherPassBlock>();
        EXPECT_TRUE(isOther(made(*before, passOfGone)));
    }
    auto after = std::make_unique<WorkflowBlockRegistry>();
    after->addBlock<PassBlock>();
    EXPECT_TRUE(isPass(made(*after, passOfGone)));
    EXPECT_TRUE(isPass(made(*after, passOfGone)));

    // A name registered again, or for the first time, counts from then on
    // for the registry that first made the block.
    const auto* kept = definition("registry-kept");
    const auto& pass = *kept->value(QStringLiteral("registry-kept"));
    const auto& later = *kept->value(QStringLiteral("registry-kept-later"));
    WorkflowBlockRegistry first;
    first.addBlock<PassBlock>();
    EXPECT_TRUE(isPass(made(first, pass)));
    EXPECT_TRUE(isPass(made(first, pass)));
    EXPECT_EQ(made(first, later), nullptr);
    EXPECT_EQ(made(first, later), nullptr);
    WorkflowBlockRegistry other;
    other.addBlock<OtherPassBlock>();
    EXPECT_TRUE(isOther(made(other, pass)));
    first.addBlock<OtherPassBlock>();
    EXPECT_TRUE(isOther(made(first, pass)));
    first.addBlock<LaterBlock>();
    EXPECT_NE(dynamic_cast<LaterBlock*>(made(first, later).get()), nullptr);
    EXPECT_EQ(made(other, later), nullptr);

    // A block no configuration made is looked up by its name.
    tesk::workflow::WorkflowConfiguration::Block loose;
    loose.type = QStringLiteral("Pass");
    EXPECT_TRUE(isOther(made(first, loose)));
    EXPECT_TRUE(isOther(made(other, loose)));
}

TEST(WorkflowBlockRegistryTest, BlocksOfADefinitionMadeOnManyThreadsAtOnceAreAllOfItsType)
{
    tesk::workflow::WorkflowConfigurationLoader loader;
    const auto* configuration = loader.loadFromJson(json(R"({"triggers": {}, "blocks": {
        "registry-threads": {"type": "Pass", "transition": {}}}})"));
    const auto& block = *configuration->value(QStringLiteral("registry-threads"));
    WorkflowBlockRegistry registry;
    registry.addBlock<PassBlock>();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            WorkflowContext context;
            for (int i = 0; i < 200; ++i) {
                const std::unique_ptr<BaseWorkflowBlock> made(registry.createWorkflowBlock(block, context));
                if (!dynamic_cast<PassBlock*>(made.get()))
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
