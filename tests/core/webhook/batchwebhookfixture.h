#pragma once

// Batches with their files in a started scan database, the process-wide
// batch registry and the webhook delivery service posting to loopback
// receivers, for the tests of the batch callbacks.

#include "../coreblockrun.h"
#include "../results/resultqueryfixture.h"
#include "webhooktestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "core/batch/batch.h"
#include "core/scandb/scanrequest.h"
#include "core/webhook/webhookresponser.h"
#include "support/eventloopwait.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <optional>

namespace batchwebhooktest {

using tesk::Verdict;
using tesk::core::Batch;
using tesk::core::ScanRequest;
using webhooktest::Receiver;
using webhooktest::Running;

inline QString newId()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

// What one block run left.
struct BlockRun
{
    bool result = false;
    QVariantMap variables;
};

// Batches stored in the scan database, registered in this process's
// registry and cancelled out of it at the end, beside the fixture rules of
// the result queries.
class BatchWebhookFixture : public resultquerytest::ResultQueryIT
{
protected:
    void SetUp() override
    {
        ResultQueryIT::SetUp();
        registry.add<tesk::core::WebhookResponser>(responder.responder.get());
    }

    void TearDown() override
    {
        responder.destroy();
        QString ignored;
        for (const QString& id : m_used)
            Batch::cancel(nullptr, id, ignored);
        ResultQueryIT::TearDown();
    }

    // Runs the block on a context of the variables and "batch" = the batch id.
    BlockRun runBlock(const QString& type, const QString& batchId, const QVariantMap& options,
                      QVariantMap variables = {}, tesk::ServiceRegistry* services = nullptr)
    {
        tesk::workflow::WorkflowContext context;
        context.m_services = services ? services : &registry;
        context.m_variables = std::move(variables);
        context.insert(QStringLiteral("batch"), batchId);
        const bool result = coretest::startBlock(type, options, context);
        return {result, context.m_variables};
    }

    // A batch row of the rule and owner (0: nobody's) with the callback URL
    // (none when empty) and files linked to it in the database; registered
    // with pending files when asked.
    QString storeBatch(const QString& url, int storedFiles, std::optional<int> pending, quint32 ruleId = 0,
                       quint32 owner = 0)
    {
        ScanRequest batch;
        batch.requestType = QStringLiteral("batch");
        batch.dataId = newId();
        batch.ruleId = ruleId;
        batch.userId = owner;
        QString error;
        db->insertBatchRequest(error, batch);
        EXPECT_EQ(error, QString());
        if (!url.isEmpty())
            db->insertCallbackUrl(batch.dataId, url);
        for (int i = 0; i < storedFiles; ++i) {
            ScanRequest file;
            file.requestType = QStringLiteral("batched");
            file.dataId = newId();
            file.displayName = QStringLiteral("file-%1").arg(i);
            db->insertScanRequest(error, file, true);
            EXPECT_EQ(error, QString());
            db->linkToBatch(file.dataId, batch.dataId, 0, -1);
        }
        m_used.append(batch.dataId);
        if (pending) {
            Batch::cacheBatch(batch.dataId, Verdict::InProgress);
            for (int i = 0; i < *pending; ++i)
                EXPECT_EQ(Batch::fileLinkToBatch(batch.dataId), Batch::DONE);
        }
        return batch.dataId;
    }

    // The batch's stored row: verdict|blocked|open, as the server prints them.
    static QString row(const QString& batchId)
    {
        return sql(QStringLiteral("SELECT concat_ws('|', verdict, blocked, open) FROM scan.batch WHERE data_id = '%1'")
                       .arg(batchId));
    }
    // The batch's stored callback status and retry count.
    static QString callback(const QString& batchId)
    {
        return sql(QStringLiteral("SELECT callback_status || '/' || callback_retry FROM scan.batch "
                                  "WHERE data_id = '%1'")
                       .arg(batchId));
    }

    // The body of the receiver's only request once it is there.
    static std::optional<QJsonObject> delivered(const Receiver& receiver)
    {
        if (!testsupport::spinUntil([&] { return receiver.requestCount() > 0; }, webhooktest::waitMs))
            return std::nullopt;
        EXPECT_EQ(receiver.requestCount(), 1);
        return QJsonDocument::fromJson(receiver.requests().first().body).object();
    }

    Running<tesk::core::WebhookResponser> responder{webhooktest::settings(0, 100, 100)};
    testsupport::LogCapture log;
    QStringList m_used;
};

} // namespace batchwebhooktest
