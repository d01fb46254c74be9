#pragma once

// The hub's part of a hub deployment, played by the test on a
// coretest::ScanHarness in database mode 2 with network storage, the shared
// cache and the broker: what the hub does for a file submitted under a rule.

#include "scanharness.h"

#include "workflow/workflowcontext.h"

#include "coreblockrun.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace coretest {

// One file as the hub hands it on: its data id, the id network storage gave
// its bytes, its name, the shared batch it belongs to (none: empty) and the
// rule it is scanned under; with ruleHeader the rule's name also travels
// among the request's headers.
struct HubSubmission
{
    QString dataId;
    QString storedId;
    QString fileName;
    QString batchId;
    QString ruleName = QStringLiteral("open");
    quint64 ruleId = 1;
    bool ruleHeader = false;
    // False: the request is made and not sent (the hub sends it later).
    bool send = true;
    // Further request headers as the upload gave them (name → text), such as
    // the caller's credentials.
    QVariantMap headers = QVariantMap();
};

// What submitThroughHub answers when all but the sending went well.
inline const QString HUB_SEND_FAILED = QStringLiteral("the data id was not sent to the broker");

// Runs a block of the hub's on a context of the variables; the transition
// it takes.
inline bool runHubBlock(ScanHarness& hub, const QString& type, const QVariantMap& options, const QVariantMap& variables)
{
    tesk::workflow::WorkflowContext context;
    context.m_services = &hub.services;
    context.m_variables = variables;
    return startBlock(type, options, context);
}

// What the hub does for a submitted file: its request in the scan database,
// the request's headers and values in the shared cache (under the data id,
// which the caller removes when done), the data id on the broker's work
// queue. Empty on success, otherwise what failed.
inline QString submitThroughHub(ScanHarness& hub, const HubSubmission& file)
{
    QVariantMap preparation{{"data_id", "&data_id"}, {"file_id", "&stored"}};
    if (!file.batchId.isEmpty())
        preparation.insert(QStringLiteral("batch_id"), QStringLiteral("&batch"));
    if (!runHubBlock(hub, QStringLiteral("FakeHubPreprocess"), preparation,
                     {{"data_id", file.dataId},
                      {"stored", file.storedId},
                      {"batch", file.batchId},
                      {"_workflow.rule_name", file.ruleName},
                      {"_workflow.rule_id", file.ruleId}}))
        return QStringLiteral("the hub's preparation failed");
    QJsonObject headerFields{{QStringLiteral("filename"), file.fileName}};
    if (!file.batchId.isEmpty())
        headerFields.insert(QStringLiteral("batch"), file.batchId);
    if (file.ruleHeader)
        headerFields.insert(QStringLiteral("rule"), file.ruleName);
    for (auto it = file.headers.cbegin(); it != file.headers.cend(); ++it)
        headerFields.insert(it.key(), it.value().toString());
    const QByteArray headers = QJsonDocument(headerFields).toJson(QJsonDocument::Compact);
    // The request's record names the client's address, which the upload
    // gave the hub; the record the preparation wrote has none.
    const QStringList record = hub.sharedCache->getCachingValues(file.dataId, {QStringLiteral("static")});
    if (record.size() != 1)
        return QStringLiteral("the preparation cached no request record");
    QJsonObject fixed = QJsonDocument::fromJson(record.first().toUtf8()).object();
    if (fixed.isEmpty())
        return QStringLiteral("the cached request record is no object: ") + record.first();
    fixed.insert(QStringLiteral("source"), QStringLiteral("127.0.0.1"));
    if (!hub.sharedCache->insertCachingValues(
            file.dataId, {{"request", QString::fromUtf8(headers)},
                          {"static", QString::fromUtf8(QJsonDocument(fixed).toJson(QJsonDocument::Compact))},
                          {"file_id", file.storedId}}))
        return QStringLiteral("the request's values were not cached");
    if (!file.send)
        return {};
    if (!runHubBlock(hub, QStringLiteral("SendScanRequestToBroker"), {{"data_id", "&data_id"}},
                     {{"data_id", file.dataId}}))
        return HUB_SEND_FAILED;
    return {};
}

} // namespace coretest
