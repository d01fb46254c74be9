#include "core/config/setcertblock.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "common/sign/opensslholders.h"
#include "core/config/certfiles.h"
#include "core/config/coreconfigloader.h"
#include "core/config/dbmode.h"
#include "rest/certmanager.h"
#include "rest/configdb.h"
#include "rest/sharedkey.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/logcategory.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QUuid>
#include <QtNetwork/QSslCertificate>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <mutex>
#include <optional>

namespace tesk::workflow {

// A named namespace keeps these apart from other sources of a unity build.
namespace setcert {

const QString CONFIG_OPTION = QStringLiteral("config");
const QString USER_OPTION = QStringLiteral("user");
const QString ERROR_OUTPUT_OPTION = QStringLiteral("errorOutput");
const QString RESPONSE_CODE_OPTION = QStringLiteral("responseCode");


const QString GENERIC_ERROR = QStringLiteral("Error while modifying cert information");
const QString FILE_ERROR = QStringLiteral("The cert file is not valid or the file does not exist");

// Every run of every store: the old secrets a run reads are those it deletes.
std::mutex g_setCertLock;

// OpenSSL's default asks on the terminal; a passphrase key is refused instead.
int refusePassphrase(char*, int, int, void*)
{
    return -1;
}

bool isPrivateKey(const QByteArray& pem)
{
    const openssl::BioHolder bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    const openssl::EvpPkeyHolder key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr)
                                         : nullptr);
    // What failed stays on this thread's error queue otherwise.
    ERR_clear_error();
    return key != nullptr;
}

// The certificate and key texts of the two files, when both can be read.
std::optional<std::pair<QString, QString>> readPair(const QString& certPath, const QString& keyPath)
{
    const std::optional<QByteArray> cert = core::readCertFile(certPath);
    const std::optional<QByteArray> key = cert ? core::readCertFile(keyPath) : std::nullopt;
    if (!cert || !key)
        return std::nullopt;
    return std::make_pair(QString::fromUtf8(*cert), QString::fromUtf8(*key));
}

} // namespace setcert

SetCertBlock::SetCertBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(setcert::CONFIG_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::String);
    addBlockOption(INPUT_OPTION, BlockOption::Required,
                   BlockOption::Literal | BlockOption::Reference | BlockOption::Sensitive, BlockOption::Map);
    addBlockOption(setcert::USER_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::String);
    declareVariableName(*this, setcert::ERROR_OUTPUT_OPTION, BlockOption::Optional);
    declareVariableName(*this, setcert::RESPONSE_CODE_OPTION, BlockOption::Optional);
}

bool SetCertBlock::run()
{
    const QString path = getBlockOptionValue(setcert::CONFIG_OPTION).toString();
    const QVariantMap input = getBlockOptionValue(INPUT_OPTION).toMap();
    const QString user = getBlockOptionValue(setcert::USER_OPTION).toString();
    m_errorOutput = getBlockOptionValue(setcert::ERROR_OUTPUT_OPTION).toString();
    m_responseCode = getBlockOptionValue(setcert::RESPONSE_CODE_OPTION).toString();
    setErrorText(setcert::GENERIC_ERROR);
    setResponseCode(400);

    auto* store = requiredService<rest::ConfigDb>(blockName());
    auto* loader = requiredService<core::CoreConfigLoader>(blockName());
    if (!store || !loader) {
        setResponseCode(500);
        return false;
    }
    const bool shared = core::isSharedDbMode(core::dbModeType(loader->getDBMode()));
    rest::CertManager* const manager = store->getCertManager();

    const QVariant certs = input.value(rest::CERTS_KEY, QVariantList());
    if (certs.typeId() != QMetaType::QVariantList) {
        setErrorText(setcert::GENERIC_ERROR + QStringLiteral(". Invalid value: ") + rest::CERTS_KEY);
        return false;
    }

    const std::lock_guard locker(setcert::g_setCertLock);
    const QStringList oldSecrets = shared ? getOldSecretCerts(*store, path) : QStringList();
    QSet<QString> taken(oldSecrets.cbegin(), oldSecrets.cend());
    QMap<QString, QString> newSecrets;
    QVariantList entries;
    for (const QVariant& element : certs.toList()) {
        if (element.typeId() != QMetaType::QVariantMap) {
            setErrorText(setcert::GENERIC_ERROR + QStringLiteral(". Invalid value: ") + rest::CERTS_KEY);
            return false;
        }
        QVariantMap entry = element.toMap();
        const QString certPath = entry.value(rest::CERT_CERT_KEY).toString();
        const QString keyPath = entry.value(rest::CERT_KEY_KEY).toString();
        if (!validatePath(certPath) || !validatePath(keyPath))
            return false;
        std::optional<std::pair<QString, QString>> texts = setcert::readPair(certPath, keyPath);
        if (!texts) {
            const QVariantMap secret =
                manager ? manager->getSecretCertMap(entry.value(rest::CERT_SECRET_KEY).toString()) : QVariantMap();
            texts = std::make_pair(secret.value(rest::CERT_CERT_KEY).toString(),
                                   secret.value(rest::CERT_KEY_KEY).toString());
        }
        if (!validateCert(texts->first, texts->second))
            return false;
        if (shared) {
            entry.insert(rest::CERT_CERT_KEY, texts->first);
            entry.insert(rest::CERT_KEY_KEY, texts->second);
            const QString name = generateSecretKey(taken);
            taken.insert(name);
            newSecrets.insert(name, mapToJson(entry));
            entry.insert(rest::CERT_SECRET_KEY, name);
            entry.insert(rest::CERT_CERT_KEY, QString());
            entry.insert(rest::CERT_KEY_KEY, QString());
        } else {
            // Only files were read here, and the manager of this mode reads them again.
            entry.remove(rest::CERT_SECRET_KEY);
        }
        entries.append(entry);
    }

    if (!newSecrets.isEmpty()) {
        const std::optional<rest::DataEncrypter> cipher =
            rest::sharedCipher(store->getSecret(rest::SHARED_KEY_SECRET));
        if (!cipher || !insertSecretCert(*store, *cipher, newSecrets)) {
            TESK_LOG(Log::WARNING, 4298, logCategory(), QStringLiteral("Could not insert certs into shared_secret"),
                     Log::createLogParameter(QStringLiteral("configKey"), path));
            setResponseCode(500);
            return false;
        }
    }

    QString error;
    if (!store->setConfiguration(path, QVariantMap{{rest::CERTS_KEY, entries}}, user, error)) {
        if (!error.isEmpty())
            setErrorText(error);
        deleteSecretCerts(*store, newSecrets.keys());
        return false;
    }
    deleteSecretCerts(*store, oldSecrets);
    return true;
}

bool SetCertBlock::validatePath(const QString& path)
{
    if (path.isEmpty() || core::isCertFilePath(path))
        return true;
    TESK_LOG(Log::WARNING, 4464, logCategory(),
             QStringLiteral("The given path is not absolute or the file does not exist"),
             Log::createLogParameter(QStringLiteral("filePath"), path));
    setErrorText(setcert::FILE_ERROR);
    return false;
}

bool SetCertBlock::validateCert(const QString& cert, const QString& key)
{
    if (QSslCertificate(cert.toUtf8(), QSsl::Pem).isNull()) {
        TESK_LOG(Log::WARNING, 4301, logCategory(), QStringLiteral("The cert file is not valid"));
        setErrorText(setcert::FILE_ERROR);
        return false;
    }
    if (!setcert::isPrivateKey(key.toUtf8())) {
        TESK_LOG(Log::WARNING, 4302, logCategory(), QStringLiteral("The private key file is not valid"));
        setErrorText(setcert::FILE_ERROR);
        return false;
    }
    return true;
}

QString SetCertBlock::generateSecretKey(const QSet<QString>& taken)
{
    QString name;
    do {
        name = QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex());
    } while (taken.contains(name));
    return name;
}

bool SetCertBlock::insertSecretCert(rest::ConfigDb& store, const rest::DataEncrypter& cipher,
                                    const QMap<QString, QString>& secrets)
{
    QStringList stored;
    for (auto it = secrets.cbegin(); it != secrets.cend(); ++it) {
        if (!store.setSecret(it.key(), rest::encryptToText(cipher, it.value()))) {
            TESK_LOG(Log::WARNING, 4304, logCategory(), QStringLiteral("Could not set secret to database"),
                     Log::createLogParameter(QStringLiteral("secretKey"), it.key()));
            deleteSecretCerts(store, stored);
            return false;
        }
        stored.append(it.key());
    }
    return true;
}

QStringList SetCertBlock::getOldSecretCerts(rest::ConfigDb& store, const QString& path)
{
    QStringList names;
    for (const QVariant& element : store.getConfiguration(path).value(rest::CERTS_KEY).toList()) {
        const QString name = element.toMap().value(rest::CERT_SECRET_KEY).toString();
        if (!name.isEmpty() && !names.contains(name))
            names.append(name);
    }
    return names;
}

void SetCertBlock::deleteSecretCerts(rest::ConfigDb& store, const QStringList& names)
{
    for (const QString& name : names) {
        if (!store.deleteSecret(name))
            TESK_LOG(Log::WARNING, 4303, logCategory(), QStringLiteral("Could not delete secret from database"),
                     Log::createLogParameter(QStringLiteral("secretKey"), name));
    }
}

void SetCertBlock::setErrorText(const QString& text)
{
    if (!m_errorOutput.isEmpty())
        m_context.insert(m_errorOutput, text);
}

void SetCertBlock::setResponseCode(int code)
{
    if (!m_responseCode.isEmpty())
        m_context.insert(m_responseCode, code);
}

} // namespace tesk::workflow
