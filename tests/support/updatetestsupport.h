#pragma once

#include "update/descriptorparser.h"

#include "common/foundation/logtestsupport.h"
#include "support/testcertificates.h"
#include "support/testsignatures.h"

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

// Signing as an update source does, with keys made at test time: no key of
// the repository ever signs a test descriptor.
namespace updatetest {

// Two RSA keys with their certificates, made once per process: the update
// source the tests trust, and a stranger.
struct Signers
{
    testsupport::TestCredential source;
    testsupport::TestCredential stranger;
};

inline const Signers& signers()
{
    static const Signers made = [] {
        const testsupport::TestPki pki = testsupport::makeTestPki(testsupport::TestKeyKind::Rsa);
        return Signers {pki.server, pki.authority};
    }();
    return made;
}

// The SHA-256 signature of the bytes with the key (RSASSA-PKCS1-v1_5), as
// lower-case hexadecimal.
inline QByteArray signatureHex(const QByteArray& signedBytes,
                               const testsupport::TestCredential& signer = signers().source)
{
    return testsupport::signSha256(signer.key, signedBytes).toHex();
}

// The envelope of a data document that runs from its "---" line through its
// "...\n" line: the document, then the document of its signature.
inline QByteArray signedDescriptor(const QByteArray& dataDocument,
                                   const testsupport::TestCredential& signer = signers().source)
{
    return dataDocument + "---\nsignature: " + signatureHex(dataDocument, signer) + "\n";
}

// Descriptors are checked against the certificate (by default the trusted
// source's), or the file of the path, while alive; afterwards against the
// one supplied with the build.
class ScopedSignerCertificate
{
public:
    explicit ScopedSignerCertificate(const QString& path)
    {
        tesk::update::DescriptorParser::setSignerCertificatePath(path);
    }
    explicit ScopedSignerCertificate(const QSslCertificate& certificate = signers().source.certificate)
    {
        QFile file(m_folder.filePath(QStringLiteral("signer.pem")));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(certificate.toPem());
        file.close();
        tesk::update::DescriptorParser::setSignerCertificatePath(file.fileName());
    }
    ~ScopedSignerCertificate() { tesk::update::DescriptorParser::setSignerCertificatePath(QString()); }
    ScopedSignerCertificate(const ScopedSignerCertificate&) = delete;
    ScopedSignerCertificate& operator=(const ScopedSignerCertificate&) = delete;

private:
    QTemporaryDir m_folder;
};

inline QString sha256Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

inline void writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(data), data.size());
}

// A captured line of the id without its time and id:
// "[LEVEL] (category) message, name='value'…".
inline QString loggedText(const QString& line, quint64 id)
{
    const QString idTag = QStringLiteral(" [msgid: %1]").arg(id);
    const QString level = line.left(line.indexOf(u']') + 1).remove(u' ');
    const QString rest = line.mid(line.indexOf(QLatin1String(": (")) + 2);
    return level + u' ' + rest.chopped(idTag.size());
}

// Each line logged with the id, as loggedText gives it.
inline QList<QString> logged(testsupport::LogCapture& log, quint64 id)
{
    QList<QString> texts;
    for (const QString& line : log.linesWithId(id))
        texts.append(loggedText(line, id));
    return texts;
}

// The lines logged with any of the ids, in the order logged.
inline QList<QString> logged(testsupport::LogCapture& log, std::initializer_list<quint64> ids)
{
    QList<QString> texts;
    for (const QString& line : log.sync()) {
        for (const quint64 id : ids) {
            if (line.endsWith(QStringLiteral("[msgid: %1]").arg(id)))
                texts.append(loggedText(line, id));
        }
    }
    return texts;
}

} // namespace updatetest
