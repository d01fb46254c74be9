/*
 * Checks a signed YAML descriptor and keeps its data document as a parsed tree. Both constructors
 * store the bytes and end in initializeAndValidate, which loads the whole stream to find YAML
 * errors and the signature, then builds the tree from the signed region alone. The signature check
 * extracts that region again from the unchanged content, so the bytes verified are the bytes
 * parsed. The certificate path is shared by the whole process behind a read-write lock.
 */
#include "update/descriptorparser.h"

#include "update/logcategory.h"
#include "update/updatecommon.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/yamlstream.h"
#include "common/sign/opensslholders.h"

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtCore/QReadWriteLock>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <mutex>
#include <vector>

// Outside any namespace, as the resource's initializer is.
static void initUpdateResources()
{
    // The direct reference keeps a linker from dropping the resource when this code comes from a
    // static library.
    Q_INIT_RESOURCE(updatecertificate);
}

namespace tesk::update {

namespace {

// The lock guards path; both accessors take it before touching the string.
struct SignerSetting
{
    QReadWriteLock lock;
    QString path;
};

SignerSetting& signerSetting()
{
    // Created on the first call, which C++ makes thread-safe, so the setting does not depend on
    // the order of static initialization.
    static SignerSetting setting;
    return setting;
}

QString contentText(const QByteArray& content)
{
    // Latin-1 turns every byte into one character, so even malformed UTF-8 can be shown; a
    // two-byte UTF-8 letter appears as two characters.
    return QString::fromLatin1(content);
}

Exception invalidDescriptor(const QByteArray& content, const QString& reason)
{
    // The two-argument arg() replaces both places in one pass, so a "%2" inside the descriptor
    // text stays as it is.
    return Exception(QStringLiteral("Descriptor is invalid. data=%1, reason='%2'").arg(contentText(content), reason),
                     0);
}

// Before the data document a stream may carry comments, blank lines and
// directives, which lie outside the signed bytes: anything there that the
// reader would take as data could otherwise change a signed descriptor.
bool onlyCommentsBeforeData(const QByteArray& content)
{
    qsizetype start = 0;
    while (start < content.size()) {
        qsizetype end = content.indexOf('\n', start);
        if (end < 0)
            end = content.size();
        const QByteArray line = content.mid(start, end - start);
        // Tested on the untrimmed line: an indented "---" does not count as the opening and is
        // refused below as data.
        if (line.startsWith("---"))
            return true;
        const QByteArray text = line.trimmed();
        // A comment may be indented, since the trimmed text is tested, but a directive must start
        // in the first column: "  # note" passes, "  %YAML 1.2" does not.
        if (!text.isEmpty() && !text.startsWith('#') && !line.startsWith('%'))
            return false;
        start = end + 1;
    }
    // Also the result for a stream without any "---" line that holds nothing but comments, blank
    // lines and directives.
    return true;
}

} // namespace

DescriptorParser::DescriptorParser(const QString& path, bool skipSignatureCheck)
    : skipSignatureCheck(skipSignatureCheck)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        const QString error = file.errorString();
        if (error.contains(QLatin1String("No such file or directory"))) {
            TESK_LOG(Log::DEBUG, 5120, updateLogCategory(), QStringLiteral("Error opening descriptor file"),
                     Log::createLogParameter(QStringLiteral("path"), path),
                     Log::createLogParameter(QStringLiteral("file.errorString()"), error));
        } else {
            TESK_LOG(Log::INFO, 851, updateLogCategory(), QStringLiteral("Error opening descriptor file"),
                     Log::createLogParameter(QStringLiteral("path"), path),
                     Log::createLogParameter(QStringLiteral("file.errorString()"), error));
        }
        throw Exception(QStringLiteral("Parsing descriptor error: %1 (%2)").arg(path, error), 0);
    }
    content = file.readAll();
    file.close();
    if (content.isEmpty())
        throw Exception(QStringLiteral("Descriptor content is invalid") + path, 0);
    // Must come last, as it reads both content and skipSignatureCheck.
    initializeAndValidate();
}

DescriptorParser::DescriptorParser(const QByteArray& content)
    : content(content)
    , skipSignatureCheck(false)
{
    initializeAndValidate();
}

DescriptorParser::~DescriptorParser() = default;

// The constructors cannot call this for a subclass: while the base is being built, a virtual call
// would reach this empty version.
void DescriptorParser::parse()
{ }

void DescriptorParser::setSignerCertificatePath(const QString& path)
{
    SignerSetting& setting = signerSetting();
    const QWriteLocker locker(&setting.lock);
    setting.path = path;
}

QString DescriptorParser::signerCertificatePath()
{
    SignerSetting& setting = signerSetting();
    const QReadLocker locker(&setting.lock);
    // The string is copied while the lock is held. Each validation asks anew, so a changed path
    // takes effect with the next descriptor.
    return setting.path.isEmpty() ? SIGNER_CERTIFICATE_RESOURCE : setting.path;
}

void DescriptorParser::initializeAndValidate()
{
    // Stays empty when the stream has a single document; the check then fails as for any wrong
    // signature.
    QByteArray signature;
    try {
        const std::vector<YAML::Node> documents = YAML::LoadAll(content.toStdString());
        if (documents.empty())
            throw Exception(QStringLiteral("Descriptor is invalid. data=%1").arg(contentText(content)), 0);
        if (!onlyCommentsBeforeData(content))
            throw invalidDescriptor(content, QStringLiteral("content before the opening \"---\" line"));
        // The fields come from the signed bytes alone.
        root = YAML::Load(signedRegion().toStdString());
        if (!skipSignatureCheck && documents.size() >= 2) {
            YAML::Node signatureDocument = documents[1];
            const QByteArray text = QByteArray::fromStdString(signatureDocument["signature"].as<std::string>());
            // fromHex skips characters that are not hex digits, so a signature broken by spaces or
            // newlines still decodes: "0A ff" gives the two bytes 0x0A and 0xFF.
            signature = QByteArray::fromHex(text.toLower());
        }
    } catch (const YAML::Exception& e) {
        throw invalidDescriptor(content, QString::fromStdString(e.msg));
    }
    // With the check skipped the certificate is not read either, so a missing one goes unnoticed
    // there.
    if (!skipSignatureCheck)
        validateFileSignature(signature, getPackageSignerCertificate());
}

QByteArray DescriptorParser::getPackageSignerCertificate()
{
    static std::once_flag resources;
    // Must run before the file is opened, as the path may point into the resource. Threads
    // arriving together wait until the registration is done.
    std::call_once(resources, initUpdateResources);

    const QString path = signerCertificatePath();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        TESK_LOG(Log::ERROR, 852, updateLogCategory(), QStringLiteral("Could not open cert file"),
                 Log::createLogParameter(QStringLiteral("key"), path));
        throw Exception(QStringLiteral("Error opening cert key"), 0);
    }
    const QByteArray certificate = file.readAll();
    file.close();
    return certificate;
}

void DescriptorParser::validateFileSignature(QByteArray signature, QByteArray certificate) const
{
    using namespace openssl;
    // The BIO reads the certificate bytes in place, so the array must outlive it. Each holder
    // below is null when the one before it failed, so a broken certificate ends as a null key and
    // an invalid signature.
    const BioHolder bio(BIO_new_mem_buf(certificate.constData(), int(certificate.size())));
    const X509Holder x509(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    const EvpPkeyHolder key(x509 ? X509_get_pubkey(x509.get()) : nullptr);
    const EvpMdCtxHolder context(EVP_MD_CTX_new());
    const QByteArray region = signedRegion();
    // The && chain keeps the order init, update, final and stops at the first failure. Results are
    // compared with 1 because OpenSSL may also report errors as negative values, which would count
    // as true.
    const bool valid
        = key && context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1
          && EVP_DigestVerifyUpdate(context.get(), region.constData(), size_t(region.size())) == 1
          && EVP_DigestVerifyFinal(context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                                   size_t(signature.size()))
                 == 1;
    if (!valid) {
        // What OpenSSL queued about this descriptor is no other caller's concern.
        ERR_clear_error();
        throw Exception(QStringLiteral("Descriptor signature invalid: ") + contentText(content), 0);
    }
}

std::unique_ptr<QBuffer> DescriptorParser::getDataBuffer() const
{
    auto buffer = std::make_unique<QBuffer>();
    // Must precede open(), since QBuffer ignores setData while it is open.
    buffer->setData(content);
    buffer->open(QIODevice::ReadOnly);
    return buffer;
}

QByteArray DescriptorParser::signedRegion() const
{
    // A new buffer starts at byte 0, so repeated calls return the same bytes.
    const std::unique_ptr<QBuffer> buffer = getDataBuffer();
    return readStreamedYamlDocument(buffer.get());
}

} // namespace tesk::update
