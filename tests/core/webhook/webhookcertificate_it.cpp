// Webhook body signatures with a pair the signing-key blocks generated on the
// real key manager and test database, checked as a receiver would.

#include "core/webhook/webhookcertificate.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "rest/asymmetrickeymanager.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/testsignatures.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowtestsupport.h"

#include <QtCore/QCryptographicHash>

#include <gtest/gtest.h>

#include <memory>

namespace webhookcertificate_it {

using tesk::core::WebhookCertificate;

// Each test gets a new key manager and one freshly generated pair, whose id is kept in keyId. The
// tests sign with that id and check the header against the pair's public key.
class WebhookCertificateIT : public testsupport::DbpgSuite<WebhookCertificateIT>
{
public:
    static constexpr const char* database = "webhookcertificate_it";
    static constexpr const char* instance = "webhook-certificate";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests may rely on the
        // manager and on a valid keyId.
        ASSERT_NE(manager, nullptr);
        // Leaves the table empty, so the pair made below is the only one and keyId + 1 is sure to
        // be unknown.
        testsupport::runSql(setup, QStringLiteral("TRUNCATE setup.asymmetric_key RESTART IDENTITY"));
        const QString secret = QString::fromLatin1(QByteArrayLiteral("webhook-certificate-key!").toBase64());
        // This table is not emptied between tests, so from the second test on the row is already
        // there and the insert has to be a no-op.
        testsupport::runSql(setup, QStringLiteral("INSERT INTO setup.shared_secret (name, secret) "
                                                  "VALUES ('setup_info_key', '%1') ON CONFLICT (name) DO NOTHING")
                                       .arg(secret));
        keys = std::make_unique<tesk::rest::AsymmetricKeyManager>();
        keys->init(manager);
        // The registry gets a plain pointer and keys stays the owner. TearDown resets it, after
        // which the registry entry must not be used.
        services.add<tesk::rest::AsymmetricKeyManager>(keys.get());
        context.m_services = &services;
        context.insert(QStringLiteral("body"), QVariantMap{{"name", "signer"}});
        // Makes the pair the way a workflow would: the block reads the name from "body" and leaves
        // its result in "cert", whose "id" is what the signature call takes.
        const workflowtest::Outcome outcome = workflowtest::runBlock(
            QStringLiteral("GenerateWebhookCert"), {{"data", "&body"}, {"error", "err"}, {"output", "cert"}}, context);
        ASSERT_TRUE(outcome.result) << outcome.error.toStdString();
        // A missing or non-numeric id becomes 0 here, which the next check turns into a failure.
        keyId = context.m_variables.value(QStringLiteral("cert")).toMap().value(QStringLiteral("id")).toULongLong();
        ASSERT_NE(keyId, 0u);
    }

    // Before the suite's module stops: no event reaches a gone manager.
    void TearDown() override { keys.reset(); }

    // What the pair's public key recovers from the header.
    QByteArray recovered(const QMap<QString, QVariant>& headers) const
    {
        // Opens the signature instead of merely verifying it, so a test can compare the very bytes
        // that were signed. A missing header counts as an empty signature.
        return testsupport::rsaRecovered(keys->getPublicKey(keyId).toLatin1(),
                                         headers.value(tesk::core::DIGITAL_SIGNATURE_HEADER).toString());
    }

    // What is signed is this text of 64 lower-case hex digits, not the 32 raw digest bytes. A
    // receiver has to compare against the same form.
    static QByteArray hexDigest(const QByteArray& body)
    {
        return QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
    }

    std::unique_ptr<tesk::rest::AsymmetricKeyManager> keys;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
    quint64 keyId = 0;
};

TEST_F(WebhookCertificateIT, TheSignatureRecoversToTheBodysHexDigestAndLeavesTheBodyAsItWas)
{
    // The empty body is signed like any other, with the digest of no bytes.
    for (const QByteArray& original : {QByteArrayLiteral(R"({"data_id":"d1","scan_result_i":0})"), QByteArray()}) {
        QByteArray body = original;
        // The stale value must be replaced, and the unrelated header must survive.
        QMap<QString, QVariant> headers{{"dataid", "d1"}, {"digital_signature", "stale"}};
        WebhookCertificate::handleAllowWebhookSignature(&services, keyId, body, headers);
        EXPECT_EQ(body, original);
        EXPECT_EQ(headers.keys(), (QStringList{"dataid", "digital_signature"}));
        // recovered() goes through toString(), which would accept a byte array as well, so the
        // type has to be checked on its own.
        EXPECT_EQ(headers.value("digital_signature").typeId(), QMetaType::QString);
        EXPECT_EQ(recovered(headers), hexDigest(original)) << original.toStdString();

        // The padding is deterministic: the same body, the same value.
        QByteArray again = original;
        // Starts without the header, so the comparison also shows that a stale value has no
        // influence on the new one.
        QMap<QString, QVariant> second;
        WebhookCertificate::handleAllowWebhookSignature(&services, keyId, again, second);
        EXPECT_EQ(second.value("digital_signature"), headers.value("digital_signature"));
    }
}

// On failure the body is not sent on unsigned: the error object takes its place, and the old
// signature is emptied so that it cannot pass for one of the new body.
TEST_F(WebhookCertificateIT, AnUnknownKeyReplacesTheBodyWithTheErrorAndLeavesTheHeaderEmpty)
{
    // Starts after SetUp has made the pair, so only the log lines of the signing calls are looked
    // at.
    testsupport::LogCapture log;
    const QByteArray secretBody = QByteArrayLiteral(R"({"data_id":"secret-body-4f1c"})");
    QByteArray body = secretBody;
    QMap<QString, QVariant> headers{{"digital_signature", "stale"}};
    WebhookCertificate::handleAllowWebhookSignature(&services, keyId + 1, body, headers);
    EXPECT_EQ(body, QByteArrayLiteral(R"({"error_code":-1,"error_description":"Encryption key not found."})"));
    // Checked apart from the value, because the header has to be present though empty.
    ASSERT_TRUE(headers.contains("digital_signature"));
    EXPECT_EQ(headers.value("digital_signature"), QVariant(QString()));

    // Neither what is signed nor the key shows in the log.
    QByteArray signedBody = secretBody;
    QMap<QString, QVariant> signedHeaders;
    WebhookCertificate::handleAllowWebhookSignature(&services, keyId, signedBody, signedHeaders);
    // The body, its digest and the marker of a private key in PEM text. The lines that hold one of
    // them are returned, so a failure prints them.
    const QList<QString> secrets = {QString::fromUtf8(secretBody), QString::fromUtf8(hexDigest(secretBody)),
                                    QStringLiteral("PRIVATE KEY")};
    EXPECT_EQ(testsupport::linesGivingAway(log.sync(), secrets), QList<QString>());
}

} // namespace webhookcertificate_it
