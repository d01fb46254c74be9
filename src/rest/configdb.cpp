#include "rest/configdb.h"

#include "common/extension/auditlog.h"
#include "common/extension/logcategory.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "common/foundation/util/recentvalues.h"
#include "common/foundation/util/secretmask.h"
#include "rest/auditlogvalidator.h"
#include "rest/baseconfig.h"
#include "rest/certmanager.h"
#include "rest/certsvalidator.h"
#include "rest/configdbprivate.h"
#include "rest/configfeature.h"
#include "rest/intropagevalidator.h"
#include "rest/lockoutparametersvalidator.h"
#include "rest/logcategory.h"
#include "rest/passwordsettings.h"
#include "rest/scansettings.h"
#include "rest/passwordvalidator.h"
#include "rest/sessioncookievalidator.h"
#include "rest/sslvalidator.h"
#include "rest/welcomewizardvalidator.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <mutex>

namespace tesk::rest {

const QSet<QString> g_non_config_keys = {QStringLiteral("on_external_scanner_updated_in_cache")};

namespace {

QVariantMap parseObject(const QString& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    return document.isObject() ? document.object().toVariantMap() : QVariantMap();
}

// The same for a stored setting: every request reads the same few of them,
// whose texts change only when a setting does.
QVariantMap storedObject(const QString& text)
{
    thread_local RecentValues<QString, QVariantMap, 4> parsed;
    return parsed.get(text, [&] { return parseObject(text); });
}

bool isListOrMap(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
        return true;
    default:
        return false;
    }
}

// The parameter's value as the audit log may keep it; an absent value
// stays absent, so that a removed secret shows as removed.
QVariant auditValue(const QString& parameter, const QVariant& value)
{
    if (!value.isValid())
        return value;
    return maskAuditSecrets(QVariantMap{{parameter, value}}).toMap().value(parameter);
}

// The parameter's value as a log line may show it; lists and maps give an
// empty text.
QString logText(const QString& parameter, const QVariant& value)
{
    if (!value.isValid())
        return {};
    const QVariant masked = maskSecrets(QVariantMap{{parameter, value}}).toMap().value(parameter);
    return isListOrMap(masked) ? QString() : masked.toString();
}

// The first item of the list whose "id", read as text, is the id.
const QVariant* findItem(const QVariantList& items, const QString& id)
{
    for (const QVariant& item : items) {
        if (item.toMap().value(QStringLiteral("id")).toString() == id)
            return &item;
    }
    return nullptr;
}

} // namespace

bool ConfigDb::Validator::validateBoolValue(const QVariantMap& value, const QString& key) const
{
    const auto it = value.constFind(key);
    return it != value.constEnd() && it->typeId() == QMetaType::Bool;
}

bool ConfigDb::Validator::validateConfig(const QString& path, const QVariantMap& value, QString& error)
{
    error = validate(value);
    if (error.isEmpty())
        return true;
    TESK_LOG(Log::DEBUG, 1304, dbLogCategory(), QStringLiteral("Error validating configuration"),
             Log::createLogParameter(QStringLiteral("config"), path),
             Log::createLogParameter(QStringLiteral("key"), error));
    return false;
}

ConfigDb::ConfigDb(audit::AuditLog* auditLog, CertManager* certManager)
    : QObject(nullptr)
    , d(std::make_unique<ConfigDbPrivate>(this))
    , m_auditLog(auditLog)
    , m_certManager(certManager)
{
}

ConfigDb::~ConfigDb()
{
    d.reset();
    qDeleteAll(m_validators);
}

void ConfigDb::init(Extension::ExtensionManager* extensionManager)
{
    d->init(extensionManager);
    BaseConfig* const config = d->getConfig();
    addValidator(WELCOME_WIZARD_CONFIG_PATH, new WelcomeWizardValidator);
    addValidator(FIRST_START_PAGE_CONFIG_PATH, new IntroPageValidator);
    addValidator(QStringLiteral("/admin/config/auditlog"), new AuditLogValidator);
    addValidator(LOCKOUT_CONFIG_PATH, new LockoutParametersValidator);
    addValidator(CERTS_CONFIG_PATH, new CertsValidator(config));
    addValidator(QStringLiteral("/admin/config/ssl"), new SslValidator(m_certManager));
    addValidator(SESSION_COOKIE_CONFIG_PATH, new SessionCookieValidator);
    addValidator(passwordsetting::PATH, new PasswordValidator);
    if (m_certManager)
        m_certManager->setBaseConfig(config);
    setDefaultConfigurations();
    setDefaultFeatureTypeToEntityTypeHandlers();
}

QVariantMap ConfigDb::getConfiguration(const QString& path)
{
    return storedObject(d->getConfig()->fetch(path));
}

bool ConfigDb::setConfiguration(const QString& path, const QVariantMap& value, const QString& user, QString& error)
{
    if (!validateConfiguration(path, value, error)) {
        TESK_LOG(Log::INFO, 490, storeLogCategory(), QStringLiteral("Invalid configuration received"),
                 Log::createLogParameter(QStringLiteral("configKey"), path));
        TESK_LOG(Log::DUMP, 491, storeLogCategory(), QStringLiteral("Received configuration"),
                 Log::createLogParameter(QStringLiteral("data"), maskSecrets(value)));
        return false;
    }

    const QVariantMap old = getConfiguration(path);
    if (!d->getConfig()->update(path, mapToJson(value))) {
        // The parameter store has logged the database's reason.
        error = QStringLiteral("Failed to store configuration: %1").arg(path);
        return false;
    }
    if (!user.isEmpty())
        auditChange(path, old, value, user);
    announceStored(path);
    return true;
}

bool ConfigDb::insert(const QString& path, const QVariantMap& value, const QString& user, QString& error)
{
    const bool externalItem = g_external_key_map.contains(path);
    // The database numbers a new item itself: an item that names a stored one
    // by its "id" is checked once more as the new item it becomes, so that it
    // cannot take that item's name or command.
    QVariantMap newItem = value;
    bool valid = validateConfiguration(path, value, error);
    if (valid && externalItem && newItem.remove(QStringLiteral("id")) > 0)
        valid = validateConfiguration(path, newItem, error);
    if (!valid) {
        TESK_LOG(Log::INFO, 4893, storeLogCategory(), QStringLiteral("Invalid configuration received"),
                 Log::createLogParameter(QStringLiteral("configKey"), path));
        return false;
    }
    const QVariantMap old = externalItem ? QVariantMap() : getConfiguration(path);
    if (!d->getConfig()->insert(path, mapToJson(value))) {
        error = QStringLiteral("Failed to store configuration: %1").arg(path);
        return false;
    }
    if (!user.isEmpty())
        auditChange(path, old, newItem, user);
    announceStored(path);
    return true;
}

bool ConfigDb::removeExternalItem(const QString& path, int id)
{
    const QVariantList items =
        getConfiguration(path).value(g_external_key_map.value(path).toString()).toList();
    if (!findItem(items, QString::number(id))) {
        TESK_LOG(Log::WARNING, 4894, storeLogCategory(), QStringLiteral("Remove external item failed. Item is not found"));
        return false;
    }
    if (!d->getConfig()->removeExternalItem(path, id))
        return false;
    announceStored(path);
    return true;
}

void ConfigDb::addListener(Listener* listener)
{
    const QList<QString> paths = listener->registerFor();
    for (const QString& path : paths) {
        insertListener(path, listener);
        initializeListenerWithConfig(listener, path);
    }
}

void ConfigDb::initializeListenerWithConfig(Listener* listener, const QString& path)
{
    listener->notify(path, g_non_config_keys.contains(path) ? QVariantMap() : getConfiguration(path));
}

void ConfigDb::setDefaultConfiguration(const QString& path, const QString& defaultValue)
{
    BaseConfig* const config = d->getConfig();
    const QString stored = config->fetch(path);
    if (stored.isNull()) {
        config->insert(path, defaultValue);
        return;
    }
    if (path != FIRST_START_PAGE_CONFIG_PATH)
        return;
    // Earlier first-start pages are shown again in their new form.
    const QVariantMap page = parseObject(stored);
    if (page.contains(QStringLiteral("version")) && page.value(QStringLiteral("version")).toInt() > 1)
        return;
    config->insert(path, mapToJson({{QStringLiteral("finished"), false}, {QStringLiteral("version"), 2}}));
}

void ConfigDb::setDefaultConfigurations()
{
    const QList<std::pair<QString, QString>> defaults = {
        {QStringLiteral("/admin/config/auditlog"), QStringLiteral("{ \"cleanuprange\": 672 }")},
        {CERTS_CONFIG_PATH, QStringLiteral("{ \"certs\": []}")},
        {SESSION_COOKIE_CONFIG_PATH, QStringLiteral("{ \"samesite\": \"Lax\"}")},
        {QStringLiteral("/admin/config/ssl"), QStringLiteral("{ \"enabled\": false, \"cert\": \"\" }")},
        {LOCKOUT_CONFIG_PATH, QStringLiteral("{ \"lockout_timeout\": 5, \"lockout_attempts\": 3 }")},
        {FIRST_START_PAGE_CONFIG_PATH, QStringLiteral("{ \"finished\": false, \"version\": %1 }").arg(2)},
        {WELCOME_WIZARD_CONFIG_PATH, QStringLiteral("{ \"finished\": false }")},
        {passwordsetting::PATH, passwordsetting::DEFAULT_POLICY},
        {scansetting::PATH, scansetting::DEFAULT_SETTINGS},
    };
    for (const auto& [path, text] : defaults)
        setDefaultConfiguration(path, text);
}

void ConfigDb::writeAuditLog(const QString& type, const QString& action, const QString& user,
                             const QList<QList<QVariant>>& rows) const
{
    if (m_auditLog)
        m_auditLog->insertConfigAuditLog(type, action, user, rows);
}

QList<QList<QVariant>> ConfigDb::prepareConfigChangeAuditLog(const QString& type, qulonglong id,
                                                             const QVariantMap& newValues, const QString& item,
                                                             const QString& user, const QVariantMap& oldValues,
                                                             const QString& action) const
{
    if (!m_auditLog)
        return {};
    return m_auditLog->prepareConfigChangeAuditLog(type, id, newValues, item, user, oldValues, action);
}

CertManager* ConfigDb::getCertManager() const
{
    return m_certManager;
}

ConfigDbPrivate* ConfigDb::getPrivate() const
{
    return d.get();
}

BaseConfig* ConfigDb::baseConfig() const
{
    return d->getConfig();
}

QList<DisabledTime> ConfigDb::getDisabledTimes(const QList<QVariant>& values)
{
    static const QRegularExpression oneDay(QStringLiteral("^(\\d)$"));
    static const QRegularExpression dayRange(QStringLiteral("^(\\d)-(\\d)$"));
    QList<DisabledTime> windows;
    try {
        for (const QVariant& value : values) {
            if (!value.canConvert<QVariantMap>())
                throw Exception(QStringLiteral("Error parsing disabled time configuration"), 0);
            const QVariantMap map = value.toMap();
            DisabledTime window;
            window.fromMinute = map.value(QStringLiteral("from")).toInt();
            window.toMinute = map.value(QStringLiteral("to")).toInt();
            const QString days = map.value(QStringLiteral("days")).toString();
            const QRegularExpressionMatch single = oneDay.match(days);
            const QRegularExpressionMatch range = dayRange.match(days);
            if (single.hasMatch()) {
                window.fromDay = window.toDay = single.captured(1).toInt();
            } else if (range.hasMatch()) {
                window.fromDay = range.captured(1).toInt();
                window.toDay = range.captured(2).toInt();
            } else {
                throw Exception(QStringLiteral("Error parsing disabled time day values: \"%1\"").arg(days), 0);
            }
            windows.append(window);
        }
    } catch (const Exception& e) {
        TESK_LOG(Log::ERROR, 1198, storeLogCategory(),
                 QStringLiteral("Invalid value found when parsing disabled times configuration"),
                 Log::createLogParameter(QStringLiteral("message"), e.message()));
    }
    return windows;
}

bool ConfigDb::isCurrentTimeIn(const QList<DisabledTime>& windows)
{
    return isTimeIn(windows, QDateTime::currentDateTime());
}

bool ConfigDb::isTimeIn(const QList<DisabledTime>& windows, const QDateTime& localTime)
{
    const QTime time = localTime.time();
    const int minute = time.hour() * 60 + time.minute();
    const int day = localTime.date().dayOfWeek();
    for (const DisabledTime& window : windows) {
        const bool dayHolds = window.fromDay <= window.toDay ? window.fromDay <= day && day <= window.toDay
                                                             : day >= window.fromDay || day <= window.toDay;
        if (dayHolds && window.fromMinute <= minute && minute <= window.toMinute)
            return true;
    }
    return false;
}

void ConfigDb::setFeatures(const QMap<int, ConfigFeature*>& features)
{
    for (auto it = features.cbegin(); it != features.cend(); ++it) {
        try {
            d->addFeature(it.key(), it.value(), this);
        } catch (...) {
            for (auto rest = std::next(it); rest != features.cend(); ++rest)
                delete rest.value();
            throw;
        }
    }
    setDefaultConfiguration(FIRST_SETUP_MARKER, QStringLiteral("{}"));
}

ConfigFeature* ConfigDb::selectConfigFeature(EntityType type) const
{
    const auto it = m_entityTypes.constFind(type);
    return it == m_entityTypes.constEnd() ? nullptr : (*it)();
}

void ConfigDb::setDefaultFeatureTypeToEntityTypeHandlers()
{
    // Each entity feature enters the types it serves here as it joins the
    // product; REPORT and PRODUCT have none.
}

QObject* ConfigDb::featureObject(int key) const
{
    return d->feature(key);
}

bool ConfigDb::validateConfiguration(const QString& path, const QVariantMap& value, QString& error) const
{
    // Held while validating: a replacement waits before it deletes this validator.
    std::shared_lock lock(m_tablesLock);
    Validator* validator = m_validators.value(path, nullptr);
    return validator && validator->validateConfig(path, value, error);
}

void ConfigDb::addValidator(const QString& path, Validator* validator)
{
    std::unique_lock lock(m_tablesLock);
    Validator* previous = m_validators.value(path, nullptr);
    if (previous == validator)
        return;
    delete previous;
    m_validators.insert(path, validator);
}

void ConfigDb::setConfigurationWithoutSavingDb(const QString& path, const QVariantMap& value)
{
    notifyListeners(path, value);
}

bool ConfigDb::changePasswdPgUser(const QString& user, const QString& password)
{
    return d->getConfig()->changePasswdPgUser(user, password);
}

bool ConfigDb::testDbConnection()
{
    return d->getConfig()->testDbConnection();
}

bool ConfigDb::setSecret(const QString& name, const QString& secret)
{
    return d->getConfig()->setSecret(name, secret);
}

QString ConfigDb::getSecret(const QString& name)
{
    return d->getConfig()->getSecret(name);
}

bool ConfigDb::deleteSecret(const QString& name)
{
    return d->getConfig()->deleteSecret(name);
}

QString ConfigDb::fetch(const QString& path)
{
    return d->getConfig()->fetch(path);
}

void ConfigDb::exportConfig(const QVariantList& arguments, QVariantList& rows, QString& error)
{
    d->getConfig()->exportConfig(arguments, rows, error);
}

void ConfigDb::importConfig(const QString& table, const QVariantList& columns, const QVariantList& values,
                            QString& error)
{
    d->getConfig()->importConfig(table, columns, values, error);
}

void ConfigDb::callImportFuction(const QString& command, const QVariantList& arguments, QString& error)
{
    d->getConfig()->callImportFuction(command, arguments, error);
}

bool ConfigDb::update(const QString& path, const QString& text)
{
    return d->getConfig()->update(path, text);
}

void ConfigDb::insertListener(const QString& path, Listener* listener)
{
    // A multi-map puts a new value before the others of its key.
    std::unique_lock lock(m_tablesLock);
    m_listeners.insert(path, listener);
}

void ConfigDb::notifyListeners(const QString& path, const QVariantMap& value)
{
    QList<Listener*> listeners;
    {
        std::shared_lock lock(m_tablesLock);
        listeners = m_listeners.values(path);
    }
    for (Listener* listener : listeners)
        listener->notify(path, value);
}

void ConfigDb::announceStored(const QString& path)
{
    notifyListeners(path, getConfiguration(path));
}

void ConfigDb::auditChange(const QString& path, const QVariantMap& oldValue, const QVariantMap& newValue,
                           const QString& user) const
{
    QVariantMap old = oldValue;
    const QString listKey = g_external_key_map.value(path).toString();
    if (!listKey.isEmpty()) {
        // An external-item change is one item: compare it with its stored self.
        const QString id = QString::number(newValue.value(QStringLiteral("id")).toInt());
        if (const QVariant* item = findItem(oldValue.value(listKey).toList(), id))
            old = item->toMap();
    }

    // A parameter the new value drops is gone from storage and audited as
    // removed; an item's derived fields ("cmd_hash") are never given, so
    // only its given fields count.
    QStringList parameters = newValue.keys();
    if (listKey.isEmpty()) {
        parameters += old.keys();
        parameters.sort();
        parameters.removeDuplicates();
    }

    QList<QList<QVariant>> rows;
    for (const QString& parameter : std::as_const(parameters)) {
        const QVariant before = old.value(parameter);
        const QVariant after = newValue.value(parameter);
        if (before == after)
            continue;
        TESK_LOG(Log::INFO, 1120, auditConfigLogCategory(), QStringLiteral("Value changed"),
                 Log::createLogParameter(QStringLiteral("key"), path),
                 Log::createLogParameter(QStringLiteral("parameter"), parameter),
                 Log::createLogParameter(QStringLiteral("old"), logText(parameter, before)),
                 Log::createLogParameter(QStringLiteral("new"), logText(parameter, after)),
                 Log::createLogParameter(QStringLiteral("user"), user));
        rows.append({QStringLiteral("%1.%2").arg(path, parameter), auditValue(parameter, before),
                     auditValue(parameter, after)});
    }
    writeAuditLog(QStringLiteral("settings"), QStringLiteral("update"), user, rows);
}

} // namespace tesk::rest
