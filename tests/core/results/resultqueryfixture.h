#pragma once

#include "../ownscandb.h"
#include "users/scanpolicytestsupport.h"

#include "common/foundation/thread/ownerthreadcall.h"
#include "core/coreworkflowblockregistry.h"
#include "core/results/resultquery.h"
#include "core/results/storescanstatusblock.h"
#include "core/storage/quarantine.h"
#include "users/rulefeature.h"
#include "workflow/workflowcontext.h"

#include "support/cannedcallers.h"
#include "support/testeventloopthread.h"

#include <QtCore/QDateTime>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace resultquerytest {

// Callers known by their API keys, with the user ids CannedCallers gives
// in the order they are added: role "2" with "fetch" "read" and "anyone"
// (id 2), role "1" with "fetch" "read" (id 3), no role and no "fetch" (id
// 4); one known by a session cookie, role "1" with "fetch" "read" (id 5);
// and one whose "fetch" holds "Anyone" in another letter case (id 6).
inline const QString GRADED = QStringLiteral("a2");
inline const QString MEMBER = QStringLiteral("b3");
inline const QString ROLELESS = QStringLiteral("c4");
inline const QString COOKIE_SESSION = QStringLiteral("0123456789abcdef0123456789abcdef");
inline const QString MISCASED = QStringLiteral("d6");
inline const QString NOBODY; // no credential at all
inline constexpr quint32 GRADED_ID = 2;
inline constexpr quint32 MEMBER_ID = 3;
inline constexpr quint32 ROLELESS_ID = 4;
inline constexpr quint32 COOKIE_ID = 5;

inline constexpr qint64 HOUR = 3600000;

// Rules 1 "Graded" (role 2 sees 2, everyone 1), 2 "Open" (no entries), 3
// "Closed" (only role 9), 4 "Members" (any caller with a role sees 2).
inline const char* const ALL_RULES = R"({"items": [
    {"id": 1, "name": "Graded", "active": true,
     "result_allowed": [{"role": "2", "visibility": 2}, {"role": "#", "visibility": 1}]},
    {"id": 2, "name": "Open", "active": true},
    {"id": 3, "name": "Closed", "active": true, "result_allowed": [{"role": "9", "visibility": 3}]},
    {"id": 4, "name": "Members", "active": true, "result_allowed": [{"role": "*", "visibility": 2}]}]})";

inline QVariantMap policyWith(const char* rules)
{
    return userstest::scanPolicy(rules, R"({"items": []})", R"({"items": []})");
}

// 32, 40 and 64 hexadecimal characters.
inline QString md5Of(char c)
{
    return QString(32, QLatin1Char(c));
}
inline QString sha1Of(char c)
{
    return QString(40, QLatin1Char(c));
}
inline QString sha256Of(char c)
{
    return QString(64, QLatin1Char(c));
}

// The result-query blocks against the real scan database and quarantine
// (rows written as SQL), fixture rules in a policy store, and the real user
// store and user manager with the callers above. A suite derives and names
// its database and core in SetUpTestSuite().
class ResultQueryIT : public testsupport::OwnScanDbIT
{
protected:
    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        sql(QStringLiteral("DELETE FROM quarantine.file"));
        ASSERT_EQ(callers.start(manager, setup, registry), QString());
        const QStringList read{QStringLiteral("read")};
        callers.add(GRADED, QStringLiteral("graded"),
                    {{"fetch", QStringList{QStringLiteral("read"), QStringLiteral("anyone")}}},
                    {QStringLiteral("2")});
        callers.add(MEMBER, QStringLiteral("member"), {{"fetch", read}});
        callers.add(ROLELESS, QStringLiteral("roleless"), {{"users", read}}, {});
        callers.add(COOKIE_SESSION, QStringLiteral("cookie"), {{"fetch", read}});
        callers.add(MISCASED, QStringLiteral("miscased"),
                    {{"fetch", QStringList{QStringLiteral("read"), QStringLiteral("Anyone")}}});
        callers.store.setFeatures(
            {{qMetaTypeId<tesk::rest::RuleFeature*>(), new tesk::rest::RuleFeature(nullptr, &policy.store)}});
        registry.add(db.get());

        quarantineThread.start();
        ASSERT_TRUE(quarantineFolder.isValid());
        tesk::runOnOwnerThread(&quarantineThread, [this] {
            quarantine = std::make_unique<tesk::core::Quarantine>(&registry, quarantineFolder.path(), nullptr);
            quarantine->init();
        });
        registry.add(quarantine.get());
    }

    void TearDown() override
    {
        if (quarantine)
            tesk::runOnOwnerThread(&quarantineThread, [this] { quarantine.reset(); });
    }

    void usePolicy(const char* rules) { policy.store.loadNewConfigurationVariant(policyWith(rules)); }

    // A finished file of this instance: its owner, rule id and name, hashes
    // of the character, uploaded hoursAgo.
    static void insertRequest(quint64 requestId, const QString& dataId, quint32 owner, quint32 ruleId,
                              const QString& rule, char hash = '0', qint64 hoursAgo = 0)
    {
        insertFile(requestId, dataId,
                   QStringLiteral("request_type, user_id, rule_id, rule, md5, sha1, sha256, upload_timestamp, "
                                  "duration, verdict"),
                   QStringLiteral("'rest', %1, %2, '%3', '%4', '%5', '%6', %7, 10, 0")
                       .arg(owner)
                       .arg(ruleId)
                       .arg(rule, md5Of(hash), sha1Of(hash), sha256Of(hash))
                       .arg(QDateTime::currentMSecsSinceEpoch() - hoursAgo * HOUR));
    }

    static void insertQuarantined(const QString& dataId, quint32 owner, qint64 ruleId,
                                  const QString& scanDetails = QStringLiteral("{}"))
    {
        static int files = 0;
        sql(QStringLiteral("INSERT INTO quarantine.file (instance_id, file_id, data_id, scan_details, user_id, "
                           "rule_id) VALUES (%1, '%2', '%3', '%4', %5, %6)")
                .arg(OWN)
                .arg(QStringLiteral("%1").arg(++files, 64, 10, QLatin1Char('0')), dataId, scanDetails)
                .arg(owner)
                .arg(ruleId));
    }

    static void linkToArchive(quint64 child, quint64 archive)
    {
        sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                           "VALUES (%1, %2, %3)")
                .arg(OWN)
                .arg(child)
                .arg(archive));
    }

    // A new context of the caller of the key (a cookie session for
    // COOKIE_SESSION) asking about the input as "rest.query.input"; each
    // query value becomes "rest.query.<name>" and the option of that name
    // refers to it.
    void newRequest(const QString& caller, const QString& input, QVariantMap& options, const QVariantMap& query)
    {
        context = std::make_unique<tesk::workflow::WorkflowContext>();
        context->m_services = services;
        context->insert(QStringLiteral("product_name"), QStringLiteral("quillon"));
        if (caller == COOKIE_SESSION)
            context->insert(QStringLiteral("rest.header.cookie"),
                            QString(QStringLiteral("session_id_quillon=") + caller));
        else if (!caller.isEmpty())
            context->insert(QStringLiteral("rest.header.apikey"), caller);
        if (!input.isEmpty())
            context->insert(QStringLiteral("rest.query.input"), input);
        for (auto it = query.cbegin(); it != query.cend(); ++it) {
            context->insert(QStringLiteral("rest.query.") + it.key(), it.value());
            options.insert(it.key(), QString(QStringLiteral("&rest.query.") + it.key()));
        }
        options.insert(QStringLiteral("input"), QStringLiteral("&rest.query.input"));
    }

    // Runs the block of that name on the current context.
    bool runBlock(const QString& name, const QVariantMap& options)
    {
        const std::unique_ptr<tesk::workflow::BaseWorkflowBlock> block(blocks.createWorkflowBlock(name, *context));
        EXPECT_NE(block, nullptr) << name.toStdString();
        return block && block->start(options);
    }

    // The document the blocks build of the request that input names (a
    // hash for the type Hash, else a data id) with that page, on the current
    // context.
    QVariantMap documentOf(const QString& input, tesk::core::ScanLookUpType type, quint64 first = 0,
                           quint64 size = tesk::core::DEFAULT_RESULT_PAGE_SIZE)
    {
        using tesk::core::ScanLookUpType;
        const auto request = tesk::core::StoreScanStatusBlock::getScanRequest(
            db.get(), input, type == ScanLookUpType::Hash ? type : ScanLookUpType::DataId, 0, -1);
        EXPECT_NE(request, nullptr) << input.toStdString();
        QVariantMap document;
        tesk::core::StoreScanStatusBlock::createMapWithExtracted(input, type, request.get(), *context, document,
                                                                first, size, false);
        return document;
    }

    QVariant variable(const QString& name) const { return context->m_variables.value(name); }
    bool has(const QString& name) const { return context->m_variables.contains(name); }

    // The run's services; the test's registry unless a test narrows them.
    tesk::ServiceRegistry* services = &registry;
    testsupport::CannedCallers callers;
    testsupport::PolicyStore policy{userstest::scanPolicySchema(), policyWith(ALL_RULES)};
    tesk::core::CoreWorkflowBlockRegistry blocks;
    std::unique_ptr<tesk::workflow::WorkflowContext> context;
    QTemporaryDir quarantineFolder;
    testsupport::TestEventLoopThread quarantineThread;
    std::unique_ptr<tesk::core::Quarantine> quarantine;
};

} // namespace resultquerytest
