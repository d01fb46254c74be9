/*
 * Joins the two halves of signature reading: the subclass locates the blob and hashes the file,
 * and a certificate parser decodes and checks the blob. parse() has to run first, as it sets
 * m_certParser and m_path for the other methods. verifySigners() reads the file at m_path again
 * through _imageDigest().
 */
#include "common/digsigparser/yvo_dgsg_parser.h"

#include "common/sign/opensslholders.h"

#include <QtCore/QFile>

#include <openssl/err.h>

using namespace tesk::openssl;

YvoDgsgParser::YvoDgsgParser() = default;

YvoDgsgParser::~YvoDgsgParser() = default;

qint16 YvoDgsgParser::parse(const QString& path, const unsigned long long& fileSize)
{
    QByteArray blob;
    const int length = _getCertData(path, fileSize, blob);
    // Returns before any member changes, so a failed walk keeps the earlier parser and path.
    if (length <= 0)
        return qint16(length);
    m_certParser = YvoDgsgCertParserFactory::createCertParser(YvoDgsgCertParser::Pkcs7);
    m_path = path;
    if (!m_certParser || !m_certParser->parse(blob.constData(), static_cast<unsigned int>(length)))
        return yvodgsg::NOT_PKCS7;
    return yvodgsg::SUCCESS;
}

qint16 YvoDgsgParser::getSignerInfos(QVariantMap& out)
{
    if (!m_certParser)
        return yvodgsg::NO_CERT_PARSER;
    m_certParser->getSignerInfos(out);
    return yvodgsg::SUCCESS;
}

QList<YvoDgsgSignerCheck> YvoDgsgParser::verifySigners(const QString& trustBundle)
{
    if (!m_certParser)
        return {};
    const X509StoreHolder store(X509_STORE_new());
    QString storeFailure;
    if (!store || X509_STORE_set_default_paths(store.get()) != 1)
        storeFailure = QStringLiteral("the default trust store cannot be loaded");
    else if (!trustBundle.isEmpty()
             && X509_STORE_load_file(store.get(), QFile::encodeName(trustBundle).constData()) != 1)
        storeFailure = QStringLiteral("the trust bundle \"%1\" cannot be loaded").arg(trustBundle);
    ERR_clear_error();

    const QString path = m_path;
    const YvoDgsgImageDigest digest = [this, path](const EVP_MD* md, QByteArray& out, QString& error) {
        return _imageDigest(path, md, out, error);
    };
    // Runs even without a usable store, so that each signer still gets an entry; the loop below
    // then replaces its failure, whatever it was, with the store's.
    QList<YvoDgsgSignerCheck> checks = m_certParser->verifySigners(digest, storeFailure.isEmpty() ? store.get() : nullptr);
    if (!storeFailure.isEmpty()) {
        for (YvoDgsgSignerCheck& check : checks) {
            check.verified = false;
            check.failure = storeFailure;
        }
    }
    return checks;
}
