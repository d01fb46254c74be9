#pragma once

// Webhook signing for the webhook block tests: a key pair made as the route
// makes one, and the rules that sign with it.

#include "rest/asymmetrickeymanager.h"
#include "workflow/workflowtestsupport.h"

#include "support/pgcluster.h"

#include <gtest/gtest.h>

namespace webhooktest {

// A signing key pair generated through "GenerateWebhookCert", with the key
// manager (started here on the database module) registered in the registry,
// which the caller empties of it before the manager goes; its id, 0 after a
// failure.
inline quint64 generateSigningKey(tesk::ServiceRegistry& registry, tesk::Extension::ExtensionManager* manager,
                                  const QVariantMap& setup, tesk::rest::AsymmetricKeyManager& keys)
{
    testsupport::runSql(setup, QStringLiteral("TRUNCATE setup.asymmetric_key RESTART IDENTITY"));
    testsupport::runSql(setup, QStringLiteral("INSERT INTO setup.shared_secret (name, secret) "
                                              "VALUES ('setup_info_key', '%1') ON CONFLICT (name) DO NOTHING")
                                   .arg(QString::fromLatin1(QByteArrayLiteral("webhook-signing-key").toBase64())));
    keys.init(manager);
    registry.add<tesk::rest::AsymmetricKeyManager>(&keys);
    tesk::workflow::WorkflowContext generating;
    generating.m_services = &registry;
    generating.insert(QStringLiteral("body"), QVariantMap{{"name", "hooks"}});
    const workflowtest::Outcome outcome = workflowtest::runBlock(
        QStringLiteral("GenerateWebhookCert"), {{"data", "&body"}, {"error", "err"}, {"output", "cert"}}, generating);
    EXPECT_TRUE(outcome.result) << outcome.error.toStdString();
    return generating.m_variables.value(QStringLiteral("cert")).toMap().value("id").toULongLong();
}

// Rules 5 "Signed", signing with the key, and 6 "Unknown key", signing with
// a key that does not exist.
inline QByteArray signingRules(quint64 keyId)
{
    return QStringLiteral(R"({"items": [
        {"id": 5, "name": "Signed", "active": true, "include_webhook_signature": true,
         "include_webhook_signature.webhook_certificate_id": %1},
        {"id": 6, "name": "Unknown key", "active": true, "include_webhook_signature": true,
         "include_webhook_signature.webhook_certificate_id": %2}]})")
        .arg(keyId)
        .arg(keyId + 100)
        .toUtf8();
}

} // namespace webhooktest
