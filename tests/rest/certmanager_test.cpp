#include "rest/cert.h"
#include "rest/certmanagernonshared.h"
#include "rest/certshared.h"

#include "common/foundation/exception.h"
#include "common/foundation/logtestsupport.h"
#include "support/testcertificates.h"

#include "support/qtprinters.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using tesk::rest::Cert;
using tesk::rest::CertManagerNonShared;

namespace {

const QString CERTS_PATH = QStringLiteral("/admin/config/certs");

QVariantMap fileEntry(const QString& name, const QString& cert, const QString& key)
{
    return {{QStringLiteral("name"), name}, {QStringLiteral("cert"), cert}, {QStringLiteral("key"), key}};
}

QVariantMap certsValue(const QVariantList& entries)
{
    return {{QStringLiteral("certs"), entries}};
}

// A chain of two certificates and the first one's key, as PEM files.
class CertFilesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_pki = testsupport::makeTestPki();
        m_chainPem = m_pki.server.certificate.toPem() + m_pki.authority.certificate.toPem();
        m_keyPem = m_pki.server.key.toPem();
        m_certPath = write(QStringLiteral("server.pem"), m_chainPem);
        m_keyPath = write(QStringLiteral("server.key"), m_keyPem);
    }

    QString write(const QString& name, const QByteArray& content)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    QTemporaryDir m_dir;
    testsupport::TestPki m_pki;
    QByteArray m_chainPem;
    QByteArray m_keyPem;
    QString m_certPath;
    QString m_keyPath;
};

TEST_F(CertFilesTest, EntriesAreReadFromTheFilesAtEveryRequest)
{
    CertManagerNonShared manager;
    EXPECT_EQ(manager.getCert(QStringLiteral("web")), nullptr);
    manager.notify(CERTS_PATH, certsValue({fileEntry(QStringLiteral("web"), m_certPath, m_keyPath)}));

    std::unique_ptr<Cert> cert(manager.getCert(QStringLiteral("web")));
    ASSERT_NE(cert, nullptr);
    ASSERT_EQ(cert->getCertificate().size(), 2);
    EXPECT_EQ(cert->getCertificate().at(0), m_pki.server.certificate);
    EXPECT_EQ(cert->getCertificate().at(1), m_pki.authority.certificate);
    EXPECT_EQ(cert->getPrivateKey(), m_keyPem);
    EXPECT_EQ(cert->fingerprintSha1(), Cert::fingerprintSha1(&m_pki.server.certificate));

    // A removed file is noticed at the next request; the name stays.
    ASSERT_TRUE(QFile::rename(m_certPath, m_certPath + QStringLiteral(".away")));
    try {
        delete manager.getCert(QStringLiteral("web"));
        ADD_FAILURE() << "a missing certificate file was not reported";
    } catch (const tesk::Exception& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Unreadable cert file: ") + m_certPath);
        EXPECT_EQ(e.getExceptionCode(), 0);
    }
    EXPECT_EQ(manager.certNames(), QStringList{QStringLiteral("web")});
    // Back in place, it is served again without a reload.
    ASSERT_TRUE(QFile::rename(m_certPath + QStringLiteral(".away"), m_certPath));
    cert.reset(manager.getCert(QStringLiteral("web")));
    ASSERT_NE(cert, nullptr);
    // An entry is independent of later reloads.
    manager.notify(CERTS_PATH, certsValue({}));
    EXPECT_EQ(cert->getCertificate().size(), 2);
    EXPECT_EQ(manager.getCert(QStringLiteral("web")), nullptr);
}

TEST_F(CertFilesTest, AMissingKeyFileIsReportedWithItsPath)
{
    CertManagerNonShared manager;
    const QString missingKey = m_dir.filePath(QStringLiteral("none.key"));
    manager.reloadCerts({fileEntry(QStringLiteral("web"), m_certPath, missingKey)});
    try {
        delete manager.getCert(QStringLiteral("web"));
        ADD_FAILURE() << "a missing key file was not reported";
    } catch (const tesk::Exception& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Unreadable key file: ") + missingKey);
    }
}

TEST_F(CertFilesTest, ContentIsTakenUnexamined)
{
    const QString notPem = write(QStringLiteral("plain.txt"), "not a certificate");
    CertManagerNonShared manager;
    manager.reloadCerts({fileEntry(QStringLiteral("odd"), notPem, notPem)});
    const std::unique_ptr<Cert> cert(manager.getCert(QStringLiteral("odd")));
    ASSERT_NE(cert, nullptr);
    EXPECT_TRUE(cert->getCertificate().isEmpty());
    EXPECT_EQ(cert->getPrivateKey(), QByteArray("not a certificate"));
    EXPECT_EQ(cert->fingerprintSha1(), QString());
}

TEST(CertManagerTest, NamesAreUniqueAndSortedCaseSensitively)
{
    CertManagerNonShared manager;
    manager.notify(CERTS_PATH, certsValue({fileEntry(QStringLiteral("b"), QStringLiteral("/b1"), QStringLiteral("/k")),
                                           fileEntry(QStringLiteral("a"), QStringLiteral("/a"), QStringLiteral("/k")),
                                           fileEntry(QStringLiteral("B"), QStringLiteral("/B"), QStringLiteral("/k")),
                                           fileEntry(QStringLiteral("b"), QStringLiteral("/b2"), QStringLiteral("/k")),
                                           QVariantMap{{QStringLiteral("cert"), QStringLiteral("/unnamed")}}}));
    EXPECT_EQ(manager.certNames(), (QStringList{QString(), QStringLiteral("B"), QStringLiteral("a"), QStringLiteral("b")}));
    // The later entry of a name wins: its path is the one reported.
    try {
        delete manager.getCert(QStringLiteral("b"));
        ADD_FAILURE() << "no such file";
    } catch (const tesk::Exception& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Unreadable cert file: /b2"));
    }
    // The unnamed entry is found under the empty name.
    try {
        delete manager.getCert(QString());
        ADD_FAILURE() << "no such file";
    } catch (const tesk::Exception& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Unreadable cert file: /unnamed"));
    }
}

TEST(CertManagerTest, OnlyTheExactCertsPathReloads)
{
    CertManagerNonShared manager;
    EXPECT_EQ(manager.registerFor(), QList<QString>{CERTS_PATH});
    const QVariantMap value = certsValue({fileEntry(QStringLiteral("web"), QStringLiteral("/c"), QStringLiteral("/k"))});
    for (const QString& other : {QStringLiteral("/admin/config/Certs"), QStringLiteral("/admin/config/certs/"),
                                 QStringLiteral("/admin/config/ssl")}) {
        manager.notify(other, value);
        EXPECT_TRUE(manager.certNames().isEmpty()) << other.toStdString();
    }
    manager.notify(CERTS_PATH, value);
    EXPECT_EQ(manager.certNames(), QStringList{QStringLiteral("web")});
    // Without "certs" the manager empties.
    manager.notify(CERTS_PATH, {});
    EXPECT_TRUE(manager.certNames().isEmpty());
}

TEST(CertManagerTest, TheFileManagerIgnoresSecrets)
{
    testsupport::LogCapture capture;
    CertManagerNonShared manager;
    manager.reloadCerts({QVariantMap{{QStringLiteral("name"), QStringLiteral("web")},
                                     {QStringLiteral("secret_key"), QStringLiteral("web_secret")},
                                     {QStringLiteral("cert"), QStringLiteral("/c")},
                                     {QStringLiteral("key"), QStringLiteral("/k")}}});
    EXPECT_TRUE(manager.getSecretCertMap(QStringLiteral("web_secret")).isEmpty());
    EXPECT_EQ(manager.certNames(), QStringList{QStringLiteral("web")});
    const QList<QString> lines = capture.sync();
    EXPECT_TRUE(lines.isEmpty()) << lines.value(0).toStdString();
}

TEST(CertTest, FingerprintIsTheSha1OfTheDerBytesInColonSeparatedPairs)
{
    const testsupport::TestPki pki = testsupport::makeTestPki();
    const QString fingerprint = Cert::fingerprintSha1(&pki.server.certificate);
    EXPECT_EQ(fingerprint.size(), 59);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{2}(:[0-9a-f]{2}){19}$")).match(fingerprint).hasMatch())
        << fingerprint.toStdString();
    const QByteArray digest =
        QCryptographicHash::hash(pki.server.certificate.toDer(), QCryptographicHash::Sha1).toHex();
    EXPECT_EQ(QString(fingerprint).remove(QLatin1Char(':')), QString::fromLatin1(digest));
    EXPECT_EQ(Cert::fingerprintSha1(nullptr), QString());
}

TEST(CertTest, PemTextsMakeASharedEntry)
{
    const testsupport::TestPki pki = testsupport::makeTestPki();
    const QString chain = QString::fromLatin1(pki.server.certificate.toPem() + pki.authority.certificate.toPem());
    const QString key = QString::fromLatin1(pki.server.key.toPem());
    const tesk::rest::CertShared cert(QStringLiteral("web"), chain, key);
    ASSERT_EQ(cert.getCertificate().size(), 2);
    EXPECT_EQ(cert.getCertificate().first(), pki.server.certificate);
    EXPECT_EQ(cert.getPrivateKey(), key.toUtf8());
    EXPECT_EQ(cert.fingerprintSha1(), Cert::fingerprintSha1(&pki.server.certificate));
}

} // namespace
