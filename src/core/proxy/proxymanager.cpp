#include "core/proxy/proxymanager.h"

#include "core/logcategory.h"

#include "common/foundation/log/logger.h"

#include "rest/dataencrypter.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>
#include <QtNetwork/QNetworkProxy>

#include <memory>
#include <mutex>

namespace tesk::core {

namespace {

// A rule's text, and whether the run goes on after it.
struct RuleResult
{
    QString text;
    bool passed = false;
};

RuleResult checkEnabled(const QVariantMap& config)
{
    const auto enabled = config.constFind(QStringLiteral("enabled"));
    if (enabled == config.cend()) {
        TESK_LOG(Log::DEBUG, 4771, workflowLogCategory(), QStringLiteral("Missing enabled proxy field"));
        return {QStringLiteral("Missing enabled field"), false};
    }
    return {QString(), enabled->toBool()};
}

RuleResult checkField(const QVariantMap& config, const QString& field, const QRegularExpression& pattern)
{
    const auto value = config.constFind(field);
    if (value == config.cend()) {
        TESK_LOG(Log::DEBUG, 4768, workflowLogCategory(), QStringLiteral("Missing mandatory proxy field"),
                 Log::createLogParameter(QStringLiteral("field"), field));
        return {QStringLiteral("Missing %1 field").arg(field), false};
    }
    const QString text = value->toString();
    if (text.isEmpty()) {
        TESK_LOG(Log::DEBUG, 4769, workflowLogCategory(), QStringLiteral("Invalid field, value is empty"),
                 Log::createLogParameter(QStringLiteral("field"), field));
        return {QStringLiteral("Invalid %1 field").arg(field), false};
    }
    if (!pattern.match(text).hasMatch()) {
        TESK_LOG(Log::DEBUG, 4770, workflowLogCategory(), QStringLiteral("Invalid field, value is not valid"),
                 Log::createLogParameter(QStringLiteral("field"), field));
        return {QStringLiteral("Invalid %1 field").arg(field), false};
    }
    return {QString(), true};
}

} // namespace

bool ProxyManager::validateProxyConfig(QString& error, const QVariantMap& config, bool onlyEnabled)
{
    // Anchored on the whole text: a "$" alone would let a final line feed
    // through.
    static const QRegularExpression server(QRegularExpression::anchoredPattern(QStringLiteral("[^\\s]+|")));
    static const QRegularExpression port(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9]{1,4}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5]")));
    RuleResult result = checkEnabled(config);
    if (result.passed && !onlyEnabled)
        result = checkField(config, QStringLiteral("server"), server);
    if (result.passed && !onlyEnabled)
        result = checkField(config, QStringLiteral("port"), port);
    if (!result.passed)
        error = result.text;
    return error.isEmpty();
}

ProxyManager::ProxyManager(const QString& dataDirectory, const QString& configPath, rest::ConfigDb* store,
                           QObject* parent)
    : QObject(parent)
    , m_keyFilePath(QStringLiteral("%1/proxy.key").arg(dataDirectory))
    , m_configPath(configPath)
    , m_store(store)
{
    connect(this, &ProxyManager::setProxyConfig_signal, this, &ProxyManager::setProxyConfig_slot,
            Qt::BlockingQueuedConnection);
    connect(this, &ProxyManager::getProxyConfig_signal, this, &ProxyManager::getProxyConfig_slot,
            Qt::BlockingQueuedConnection);
    connect(this, &ProxyManager::applyProxyConfig_signal, this, &ProxyManager::applyProxyConfig_slot);
}

ProxyManager::~ProxyManager() = default;

void ProxyManager::init()
{
    QByteArray key;
    bool moved = false;
    QFile file(m_keyFilePath);
    if (file.exists() && file.open(QIODevice::ReadOnly)) {
        key = file.readAll();
        file.close();
        // A key is kept on disk until the store holds it: deleting it first
        // would lose the only copy of what decrypts the stored settings.
        if (key.isEmpty()) {
            QFile::remove(m_keyFilePath);
        } else if (_setSecretKeyToDb(QString::fromLatin1(key.toBase64()))) {
            QFile::remove(m_keyFilePath);
            moved = true;
        }
    }
    if (key.isEmpty()) {
        const QString text = m_store ? m_store->getSecret(m_configPath) : QString();
        key = QByteArray::fromBase64(text.toUtf8());
    }
    QVariantMap config = _getProxyConfig();
    if (moved) {
        // The notification at registration ran before the key was among the
        // secrets.
        applyProxyConfig_slot(config);
        return;
    }
    m_cache.setCacheConfig(key, config);
}

void ProxyManager::deinit() const
{
    QObject::disconnect(this, &ProxyManager::setProxyConfig_signal, nullptr, nullptr);
    QObject::disconnect(this, &ProxyManager::getProxyConfig_signal, nullptr, nullptr);
    QObject::disconnect(this, &ProxyManager::applyProxyConfig_signal, nullptr, nullptr);
}

QList<QString> ProxyManager::registerFor()
{
    return {m_configPath};
}

void ProxyManager::notify(const QString& key, const QVariantMap& value)
{
    if (key == m_configPath)
        Q_EMIT applyProxyConfig_signal(value);
}

QVariantMap ProxyManager::getProxyConfig() const
{
    QVariantMap config = m_cache.getCacheConfig();
    config.remove(QStringLiteral("password"));
    return config;
}

bool ProxyManager::setProxyConfig(const QVariantMap& config, const QString& user)
{
    QVariantMap merged = m_cache.getCacheConfig();
    bool hasSensitive = false;
    _setNormalData(config, merged, hasSensitive);
    // Checked before a key is made, so that a refusal leaves the stored key
    // and settings alone.
    QString error;
    if (!validateProxyConfig(error, merged, false))
        return false;
    QByteArray key;
    if (hasSensitive && !_encryptedProxyData(merged, key))
        return false;
    return _setProxyConfig(QString::fromLatin1(key.toBase64()), merged, user);
}

bool ProxyManager::_runsDirectly() const
{
    return QThread::currentThread() == thread() || !thread() || thread()->isInterruptionRequested();
}

QVariantMap ProxyManager::_getProxyConfig()
{
    QVariantMap config;
    if (_runsDirectly())
        getProxyConfig_slot(config);
    else
        Q_EMIT getProxyConfig_signal(config);
    return config;
}

bool ProxyManager::_setProxyConfig(const QString& keyText, const QVariantMap& config, const QString& user)
{
    bool success = false;
    if (_runsDirectly())
        setProxyConfig_slot(keyText, config, user, success);
    else
        Q_EMIT setProxyConfig_signal(keyText, config, user, success);
    return success;
}

void ProxyManager::setProxyConfig_slot(const QString& in_key, const QVariantMap& in_proxy_config,
                                       const QString& in_user, bool& out_success)
{
    out_success = false;
    if (!m_store)
        return;
    const QString previousKey = m_store->getSecret(m_configPath);
    if (!in_key.isEmpty() && !_setSecretKeyToDb(in_key))
        return;
    QString error;
    if (m_store->setConfiguration(m_configPath, in_proxy_config, in_user, error)) {
        out_success = true;
        return;
    }
    if (in_key.isEmpty())
        return;
    // The stored settings still need the key they were encrypted with.
    if (previousKey.isEmpty())
        m_store->deleteSecret(m_configPath);
    else
        _setSecretKeyToDb(previousKey);
}

void ProxyManager::getProxyConfig_slot(QVariantMap& out_proxy_config)
{
    out_proxy_config = m_store ? m_store->getConfiguration(m_configPath) : QVariantMap();
    out_proxy_config.remove(QStringLiteral("edited"));
}

void ProxyManager::applyProxyConfig_slot(QVariantMap in_proxy_config)
{
    const QByteArray key = _getSecretKeyFromDb();
    m_cache.setCacheConfig(key, in_proxy_config);
    if (in_proxy_config.value(QStringLiteral("enabled")).toBool()) {
        // The network layer owns the factory and discards the one before.
        auto factory = std::make_unique<ProxyFactory>(in_proxy_config);
        QNetworkProxyFactory::setApplicationProxyFactory(factory.release());
        TESK_LOG(Log::INFO, 4092, workflowLogCategory(), QStringLiteral("Application proxy is in use"));
        return;
    }
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    TESK_LOG(Log::INFO, 4090, workflowLogCategory(), QStringLiteral("Application proxy was disabled"));
}

void ProxyManager::_setNormalData(const QVariantMap& in, QVariantMap& merged, bool& hasSensitive) const
{
    for (const QStringList* keys : {&PROXY_CONFIG_KEYS, &ENCRYPTED_PROXY_CONFIG_KEYS}) {
        for (const QString& name : *keys) {
            const auto value = in.constFind(name);
            if (value == in.cend())
                continue;
            if (value->toString().isEmpty())
                merged.remove(name);
            else
                merged.insert(name, *value);
        }
    }
    hasSensitive = merged.contains(QStringLiteral("password")) || merged.contains(QStringLiteral("exclusion"));
}

bool ProxyManager::_encryptedProxyData(QVariantMap& config, QByteArray& key) const
{
    key = _createSecretKey();
    if (key.isEmpty())
        return false;
    rest::DataEncrypter encrypter;
    encrypter.init(key);
    for (const QString& name : ENCRYPTED_PROXY_CONFIG_KEYS) {
        const auto value = config.find(name);
        if (value != config.end())
            *value = QString::fromLatin1(encrypter.encrypt(value->toString()).toBase64());
    }
    return true;
}

QByteArray ProxyManager::_createSecretKey() const
{
    // Saves from several threads share the one file name: each must read
    // and remove the key it made before the next one makes its own.
    static std::mutex keyFile;
    const std::lock_guard lock(keyFile);
    // A leftover too short to hold a key would make the encrypter refuse it.
    if (QFileInfo(m_keyFilePath).exists() && QFileInfo(m_keyFilePath).size() < 24)
        QFile::remove(m_keyFilePath);
    rest::DataEncrypter encrypter;
    encrypter.init(m_keyFilePath);
    QFile file(m_keyFilePath);
    if (!file.open(QIODevice::ReadOnly)) {
        TESK_LOG(Log::WARNING, 4766, workflowLogCategory(), QStringLiteral("Can not open secret file"),
                 Log::createLogParameter(QStringLiteral("proxy_path"), m_keyFilePath));
        return QByteArray();
    }
    const QByteArray key = file.readAll();
    file.close();
    file.remove();
    return key;
}

QByteArray ProxyManager::_getSecretKeyFromDb()
{
    const QString text = m_store ? m_store->getSecret(m_configPath) : QString();
    if (text.isEmpty()) {
        TESK_LOG(Log::WARNING, 4765, workflowLogCategory(), QStringLiteral("Key is not existed"),
                 Log::createLogParameter(QStringLiteral("key"), m_configPath));
        return QByteArray();
    }
    return QByteArray::fromBase64(text.toUtf8());
}

bool ProxyManager::_setSecretKeyToDb(const QString& keyText)
{
    if (m_store && m_store->setSecret(m_configPath, keyText))
        return true;
    TESK_LOG(Log::WARNING, 4767, workflowLogCategory(), QStringLiteral("Can not set secret to database"));
    return false;
}

} // namespace tesk::core
