#include "users/userdirectoryfeature.h"

#include "common/extension/authwire.h"
#include "common/extension/logcategory.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/jsonutils.h"
#include "common/foundation/util/textutils.h"
#include "rest/baseconfig.h"
#include "rest/configdb.h"
#include "rest/entitykeys.h"
#include "rest/userdirectorykeys.h"
#include "users/featuredb.h"
#include "users/logcategory.h"
#include "users/oidcdirectoryvalidator.h"
#include "users/samldirectoryvalidator.h"
#include "users/ssomanager.h"
#include "users/ssosettingkeys.h"
#include "users/userfeature.h"

#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QMutexLocker>

namespace tesk::rest {

namespace {

const QString KEY_FILE_NAME = QStringLiteral("/config.db.sqlite.key");
const QString PARAM_CHANGED = QStringLiteral("on_param_changed");
const QString LOST_CONNECTION = QStringLiteral("on_lost_connection");
const QString LOCAL_DIRECTORY_NAME = QStringLiteral("LOCAL");

// The state the system directory is stored with; the commands' other flags
// are the row states of featuredb.h.
constexpr quint8 DIRECTORY_SYSTEM = 2;

bool isSsoType(UserDirectoryType type)
{
    return type == UserDirectoryType::OpenIdConnect || type == UserDirectoryType::Saml;
}

// The secret keys of a type: at the top of the settings, or inside "sp".
QStringList secretKeys(UserDirectoryType type)
{
    switch (type) {
    case UserDirectoryType::Ldap:
    case UserDirectoryType::ActiveDirectory:
        return {entitykey::PASSWORD};
    case UserDirectoryType::OpenIdConnect:
        return {auth::setting::clientId(), auth::setting::clientSecret(), auth::setting::loginUrl()};
    case UserDirectoryType::Saml:
        return {auth::setting::privateKey(), auth::setting::loginUrl()};
    default:
        return {};
    }
}

void logDirectoryDb(Log::Level level, int id, const QString& message, const QString& error)
{
    TESK_LOG(level, id, entityDbLogCategory(), message, Log::createLogParameter(QStringLiteral("error"), error));
}

QString orderText(const QList<quint64>& order)
{
    QJsonArray ids;
    for (const quint64 id : order)
        ids.append(qint64(id));
    return QString::fromUtf8(QJsonDocument(ids).toJson(QJsonDocument::Compact));
}

// The stored settings with the change laid over them; "idp" and "sp"
// objects are merged key by key.
QVariantMap fillSSOModifyData(const UserDirectory& stored, const QVariantMap& changes)
{
    QVariantMap merged = stored.settings;
    merged.insert(entitykey::NAME, stored.name);
    merged.insert(directorykey::ENABLED, stored.enabled);
    merged.insert(directorykey::TYPE, UserDirectory::userDirectoryTypeToString(stored.type));
    merged.remove(directorykey::ALLOW_LOCAL_USER);
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        const bool mergedObject = (it.key() == ssokey::IDP || it.key() == ssokey::SP)
                                  && it.value().typeId() == QMetaType::QVariantMap;
        if (!mergedObject) {
            merged.insert(it.key(), it.value());
            continue;
        }
        QVariantMap object = merged.value(it.key()).toMap();
        const QVariantMap change = it.value().toMap();
        for (auto entry = change.cbegin(); entry != change.cend(); ++entry)
            object.insert(entry.key(), entry.value());
        merged.insert(it.key(), object);
    }
    return merged;
}

// Neither the type nor the role option may change, and a directory without
// role settings cannot be changed at all.
QString checkDirTypeAndRoleModeSwitchable(const UserDirectory& stored, const QVariantMap& merged)
{
    const QVariantMap storedRole = stored.settings.value(ssokey::ROLE).toMap();
    const QVariantMap mergedRole = merged.value(ssokey::ROLE).toMap();
    const QString option = storedRole.value(ssokey::OPTION).toString();
    const bool switchable = !storedRole.isEmpty() && !mergedRole.isEmpty() && !option.isEmpty()
                            && mergedRole.value(ssokey::OPTION).toString() == option
                            && UserDirectory::stringToUserDirectoryType(merged.value(directorykey::TYPE).toString())
                                   == stored.type;
    return switchable ? QString() : entityerror::FORBIDDEN;
}

bool isSsoUserDirectoryUseRoleId(const QVariantMap& settings, quint64 roleId)
{
    const QVariantMap role = settings.value(ssokey::ROLE).toMap();
    if (role.isEmpty())
        return false;
    const QString option = role.value(ssokey::OPTION).toString();
    if (option == ssokey::DEFAULT_ROLE) {
        const QVariantMap details = role.value(ssokey::DETAILS).toMap();
        return !details.isEmpty() && details.value(ssokey::DEFAULT).toULongLong() == roleId;
    }
    if (option != ssokey::ROLE_MAPPING)
        return false;
    // A number matches whether stored as an integer or a floating-point
    // value; an id given as text does not.
    const QVariant wanted = QVariant::fromValue(roleId);
    for (const QVariant& rule : role.value(ssokey::DETAILS).toList()) {
        for (const QVariant& value : rule.toMap().value(ssokey::VALUES).toList()) {
            for (const QVariant& id : value.toMap().value(ssokey::ROLE_IDS).toList()) {
                if (id.typeId() != QMetaType::QString && QVariant::compare(id, wanted) == QPartialOrdering::Equivalent)
                    return true;
            }
        }
    }
    return false;
}

} // namespace

UserDirectoryFeature::UserDirectoryFeature(ServiceRegistry* registry, const QString& folder)
    : serviceRegistry(registry)
{
    m_keyPath = folder + KEY_FILE_NAME;
}

UserDirectoryFeature::~UserDirectoryFeature()
{
    // A delivery must not reach this object's handler once its members go.
    withdrawBookings();
}

void UserDirectoryFeature::initFeature(Extension::ExtensionManager* extensionManager, BaseConfig* baseConfig,
                                       ConfigDb* configDb)
{
    ConfigFeature::initFeature(extensionManager, baseConfig, configDb);
    book(PARAM_CHANGED);
    if (m_baseConfig->fetch(FIRST_SETUP_MARKER).isEmpty()) {
        m_baseConfig->insert(USER_DIRECTORY_KEY, QStringLiteral("[]"));
        _createLocalUserDirectory();
        _createSystemUserDirectory();
    }
    getUserDirectoryOrder();
}

bool UserDirectoryFeature::useEncryption() const
{
    return true;
}

void UserDirectoryFeature::_createLocalUserDirectory()
{
    UserDirectory local;
    local.type = UserDirectoryType::Local;
    local.name = LOCAL_DIRECTORY_NAME;
    local.enabled = true;
    local.settings = {{directorykey::LOCKOUT_TIMEOUT, 300000}, {directorykey::LOCKOUT_ATTEMPTS, 3}};
    QString error;
    addDirectory(local, error);
    if (!error.isEmpty())
        TESK_LOG(Log::ERROR, 1850, dbLogCategory(), QStringLiteral("Could not create default Local user directory"),
                 Log::createLogParameter(QStringLiteral("error"), error));
}

void UserDirectoryFeature::_createSystemUserDirectory()
{
    const QVariantMap settings{{directorykey::LOCKOUT_ATTEMPTS, 0}, {directorykey::LOCKOUT_TIMEOUT, 0}};
    QVariant result;
    QString error;
    if (!invoke(QStringLiteral("setup.createSystemDirectory"),
                QVariantList{CONST_DIR_TYPE_LOCAL, mapToJson(settings), DIRECTORY_SYSTEM}, result, error)) {
        TESK_LOG(Log::ERROR, 2737, dbLogCategory(), QStringLiteral("Could not create System Local user directory"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return;
    }
    const quint64 id = firstValue(result).toULongLong();
    if (id == 0) {
        TESK_LOG(Log::INFO, 4029, entityDbLogCategory(), QStringLiteral("Failed to SYSTEM userdirectory"));
        return;
    }
    appendToOrder(id);
}

QVariantMap UserDirectoryFeature::withSecrets(const UserDirectory& directory, bool encrypting) const
{
    QVariantMap settings = directory.settings;
    const QStringList keys = secretKeys(directory.type);
    const bool inSp = isSsoType(directory.type);
    QVariantMap sp = inSp ? settings.value(ssokey::SP).toMap() : QVariantMap();
    QVariantMap& holder = inSp ? sp : settings;
    for (const QString& key : keys) {
        if (encrypting)
            _encryptSenstiveField(holder, key);
        else
            _decryptSenstiveField(holder, key);
    }
    if (inSp)
        settings.insert(ssokey::SP, sp);
    return settings;
}

void UserDirectoryFeature::_encryptSenstiveField(QVariantMap& map, const QString& key) const
{
    const QString text = map.take(key).toString();
    if (!text.isEmpty())
        map.insert(key, QString::fromLatin1(encrypt(text).toBase64()));
}

void UserDirectoryFeature::_decryptSenstiveField(QVariantMap& map, const QString& key) const
{
    const QByteArray cipher = QByteArray::fromBase64(map.take(key).toString().toLatin1());
    if (!cipher.isEmpty())
        map.insert(key, decrypt(cipher));
}

UserDirectory UserDirectoryFeature::_fetchDirectory(const QVariantList& row) const
{
    UserDirectory directory;
    directory.setId(row.value(0).toULongLong());
    directory.name = row.value(1).toString();
    directory.type = UserDirectory::stringToUserDirectoryType(row.value(2).toString());
    directory.setState(EntityState(row.value(3).toUInt()));
    directory.enabled = row.value(4).toBool();
    directory.settings = jsonToMap(row.value(5).toString());
    directory.settings = withSecrets(directory, false);
    return directory;
}

void UserDirectoryFeature::appendToOrder(quint64 id)
{
    QMutexLocker writing(&orderWriteMutex);
    QList<quint64> order;
    {
        QMutexLocker lock(&orderMutex);
        cachedOrder.append(id);
        order = cachedOrder;
    }
    _writeUserDirectoryOrder(order);
}

quint64 UserDirectoryFeature::createEntity(EntityType type, const QVariantMap& fields, QString& error)
{
    checkEntityType(DIRECTORY, type);
    return createDirectory(fields, error);
}

quint64 UserDirectoryFeature::createDirectory(const QVariantMap& body, QString& error)
{
    if (!body.contains(directorykey::TYPE)) {
        error = entityerror::MISSING;
        logDirectoryDb(Log::INFO, 1851, QStringLiteral("Validation of new directory data has failed"), error);
        return 0;
    }
    UserDirectory directory;
    switch (UserDirectory::stringToUserDirectoryType(body.value(directorykey::TYPE).toString())) {
    case UserDirectoryType::Local:
        error = LocalUserDirectoryValidator().validateNew(body);
        if (error.isEmpty())
            directory = UserDirectory::localDirectoryFromJson(body);
        break;
    case UserDirectoryType::Ldap:
        error = LdapUserDirectoryValidator().validateNew(body);
        if (error.isEmpty())
            directory = UserDirectory::ldapDirectoryFromJson(body);
        break;
    case UserDirectoryType::ActiveDirectory:
        error = AdUserDirectoryValidator().validateNew(body);
        if (error.isEmpty())
            directory = UserDirectory::ldapDirectoryFromJson(body);
        break;
    case UserDirectoryType::OpenIdConnect:
        error = OidcDirectoryValidator(serviceRegistry).validateNew(body);
        if (error.isEmpty())
            directory = UserDirectory::oidcDirectoryFromJson(body);
        break;
    case UserDirectoryType::Saml:
        error = SamlDirectoryValidator(serviceRegistry).validateNew(body);
        if (error.isEmpty())
            directory = UserDirectory::samlDirectoryFromJson(body);
        break;
    default:
        error = entityerror::INVALID;
    }
    if (!error.isEmpty()) {
        logDirectoryDb(Log::INFO, 1852, QStringLiteral("Validation of new directory data has failed"), error);
        return 0;
    }
    const quint64 id = addDirectory(directory, error);
    if (id != 0) {
        directory.setId(id);
        _postAddDirectory(directory);
    }
    return id;
}

quint64 UserDirectoryFeature::addDirectory(const UserDirectory& directory, QString& error)
{
    QVariant result;
    int code = -1;
    if (!invoke(QStringLiteral("setup.addDirectory"),
                QVariantList{directory.name.toUpper(), UserDirectory::userDirectoryTypeToString(directory.type),
                             quint8(directory.enabled ? 1 : 0), mapToJson(withSecrets(directory, true))},
                result, error, &code)) {
        convertErrorCodeToString(code, error);
        logDirectoryDb(Log::WARNING, 4022, QStringLiteral("Failed to add new userdirectory to database"), error);
        return 0;
    }
    const quint64 id = firstValue(result).toULongLong();
    if (id != 0)
        appendToOrder(id);
    return id;
}

bool UserDirectoryFeature::modifyEntity(EntityType type, quint64 id, const QVariantMap& fields, QString& error)
{
    checkEntityType(DIRECTORY, type);
    return modifyDirectoryWithSsoPostProcess(id, fields, error, true);
}

bool UserDirectoryFeature::modifyDirectory(quint64 id, const QVariantMap& changes, QString& error)
{
    return modifyDirectoryWithSsoPostProcess(id, changes, error, true);
}

bool UserDirectoryFeature::modifyDirectoryWithSsoPostProcess(quint64 id, const QVariantMap& changes, QString& error,
                                                             bool postProcess)
{
    UserDirectory stored;
    if (!getDirectoryById(stored, id)) {
        error = entityerror::NOTEXISTS;
        logDirectoryDb(Log::INFO, 1853, QStringLiteral("Validation of directory modification data has failed"), error);
        return false;
    }
    UserDirectory updated = stored;
    switch (stored.type) {
    case UserDirectoryType::Local:
        error = LocalUserDirectoryValidator().validateModification(changes);
        if (error.isEmpty())
            UserDirectory::localDirectoryFromModificationJson(changes, updated);
        break;
    case UserDirectoryType::Ldap:
        error = LdapUserDirectoryValidator().validateModification(changes);
        if (error.isEmpty())
            UserDirectory::ldapDirectoryFromModificationJson(changes, updated);
        break;
    case UserDirectoryType::ActiveDirectory:
        error = AdUserDirectoryValidator().validateModification(changes);
        if (error.isEmpty())
            UserDirectory::ldapDirectoryFromModificationJson(changes, updated);
        break;
    case UserDirectoryType::OpenIdConnect:
    case UserDirectoryType::Saml: {
        const QVariantMap merged = fillSSOModifyData(stored, changes);
        error = checkDirTypeAndRoleModeSwitchable(stored, merged);
        if (!error.isEmpty())
            break;
        if (stored.type == UserDirectoryType::OpenIdConnect) {
            error = OidcDirectoryValidator(serviceRegistry).validateNew(merged);
            if (error.isEmpty())
                UserDirectory::oidcDirectoryFromModificationJson(merged, updated);
        } else {
            error = SamlDirectoryValidator(serviceRegistry).validateNew(merged);
            if (error.isEmpty())
                UserDirectory::samlDirectoryFromModificationJson(merged, updated);
        }
        break;
    }
    default:
        break;
    }
    if (!error.isEmpty()) {
        logDirectoryDb(Log::INFO, 1854, QStringLiteral("Validation of directory modification data has failed"), error);
        return false;
    }
    if (!_modDirectory(updated, error))
        return false;
    if (postProcess)
        _postModifyDirectory(updated);
    return true;
}

bool UserDirectoryFeature::_modDirectory(const UserDirectory& directory, QString& error)
{
    if (!fitsCommandId(directory.id())) {
        convertErrorCodeToString(0, error);
        return false;
    }
    QVariant result;
    int code = -1;
    if (!invoke(QStringLiteral("setup.updateDirectory"),
                QVariantList{quint16(directory.id()), directory.name.toUpper(), quint8(directory.enabled ? 1 : 0),
                             mapToJson(withSecrets(directory, true)), ROW_ACTIVE},
                result, error, &code)) {
        convertErrorCodeToString(code, error);
        logDirectoryDb(Log::WARNING, 4024, QStringLiteral("Failed to update userdirectory from database"), error);
        return false;
    }
    if (firstValue(result).toInt() == 1)
        return true;
    error = entityerror::INTERNAL;
    TESK_LOG(Log::DEBUG, 1857, entityDbLogCategory(), QStringLiteral("Modify directory failed"));
    return false;
}

bool UserDirectoryFeature::deleteEntity(EntityType type, quint64 id, QString& error)
{
    checkEntityType(DIRECTORY, type);
    return deleteDirectory(id, error);
}

bool UserDirectoryFeature::deleteDirectory(quint64 id, QString& error)
{
    {
        QMutexLocker lock(&orderMutex);
        // An id beyond 16 bits is in no order the database gave.
        if (!cachedOrder.contains(id) || !fitsCommandId(id))
            return false;
    }
    QVariant result;
    if (!invoke(QStringLiteral("setup.updateDirectoryStatus"), QVariantList{quint16(id), ROW_DELETED, ROW_ACTIVE},
                result, error)) {
        logDirectoryDb(Log::WARNING, 4023, QStringLiteral("Failed to delete userdirectory from database"), error);
        error = createDeleteErrorJson(400, QStringLiteral("Failed to delete userdirectory from database"));
        return false;
    }
    if (firstValue(result).toInt() != 1) {
        error = createDeleteErrorJson(400, QStringLiteral("Could not delete user directory"));
        return false;
    }
    if (!serviceRegistry) {
        error = createDeleteErrorJson(400, QStringLiteral("Could not find core services"));
        return false;
    }
    const ConfigDb* configDb = serviceRegistry->get<ConfigDb>();
    auto* users = configDb ? qobject_cast<UserFeature*>(configDb->selectConfigFeature(USER)) : nullptr;
    if (!users || !users->deleteUsersOfDirectory(id)) {
        error = createDeleteErrorJson(400, QStringLiteral("Could not delete related users"));
        return false;
    }
    QMutexLocker writing(&orderWriteMutex);
    QList<quint64> order;
    {
        QMutexLocker lock(&orderMutex);
        cachedOrder.removeAll(id);
        order = cachedOrder;
    }
    _writeUserDirectoryOrder(order);
    writing.unlock();
    _postDeleteDirectory(id);
    return true;
}

SsoManager* UserDirectoryFeature::ssoManager() const
{
    return serviceRegistry ? serviceRegistry->get<SsoManager>() : nullptr;
}

void UserDirectoryFeature::_postAddDirectory(const UserDirectory& directory)
{
    SsoManager* sso = ssoManager();
    if (sso && isSsoType(directory.type))
        sso->activate(directory);
}

void UserDirectoryFeature::_postModifyDirectory(const UserDirectory& directory)
{
    SsoManager* sso = ssoManager();
    if (!sso || !isSsoType(directory.type))
        return;
    if (directory.id() == sso->currentActiveDirId())
        sso->update(directory);
    else
        sso->activate(directory);
}

void UserDirectoryFeature::_postDeleteDirectory(quint64 id)
{
    SsoManager* sso = ssoManager();
    if (sso && sso->currentActiveDirId() == id)
        sso->deactivate(false);
}

bool UserDirectoryFeature::readDirectory(const QString& command, QVariantList&& arguments, UserDirectory& out,
                                         const DirectoryReadLogs& logs)
{
    QVariant result;
    QString error;
    if (!invoke(command, std::move(arguments), result, error)) {
        logDirectoryDb(Log::WARNING, logs.failedId, logs.failedMessage, error);
        return false;
    }
    const QVariantList rows = result.toList();
    const QVariantList row = rows.isEmpty() ? QVariantList() : rows.first().toList();
    if (row.size() < 6) {
        logs.notFound();
        return false;
    }
    out = _fetchDirectory(row);
    return true;
}

bool UserDirectoryFeature::getDirectoryById(UserDirectory& out, quint64 id)
{
    const auto notFound = [id] {
        TESK_LOG(Log::INFO, 1856, entityDbLogCategory(), QStringLiteral("Query user directory by ID request failed"),
                 Log::createLogParameter(QStringLiteral("id"), id));
    };
    if (!fitsCommandId(id)) {
        notFound();
        return false;
    }
    return readDirectory(QStringLiteral("setup.getDirectoryById"), QVariantList{quint16(id), ROW_DELETED}, out,
                         {4025, QStringLiteral("Query user directory by ID request failed from database"), notFound});
}

bool UserDirectoryFeature::getDirectoryByName(const QString& name, UserDirectory& out)
{
    return readDirectory(QStringLiteral("setup.getDirectoryByName"), QVariantList{name.toUpper(), ROW_DELETED}, out,
                         {4026, QStringLiteral("Query user directory by name failed from database"), [&name] {
                              TESK_LOG(Log::INFO, 2092, entityDbLogCategory(),
                                       QStringLiteral("Query user directory by name request failed"),
                                       Log::createLogParameter(QStringLiteral("name"), name));
                          }});
}

bool UserDirectoryFeature::getActiveSsoDirectory(UserDirectory& out)
{
    const QString types = QStringLiteral("'%1','%2'").arg(CONST_DIR_TYPE_OIDC, CONST_DIR_TYPE_SAML);
    return readDirectory(QStringLiteral("setup.getActiveDirectory"), QVariantList{ROW_DELETED, ROW_ACTIVE, types}, out,
                         {4027, QStringLiteral("Query active sso directory failed from database"), [] {
                              TESK_LOG(Log::INFO, 3939, entityDbLogCategory(),
                                       QStringLiteral("Query active sso directory request failed"));
                          }});
}

QList<UserDirectory> UserDirectoryFeature::_getDirectories()
{
    QVariant result;
    QString error;
    if (!invoke(QStringLiteral("setup.listAllDirectories"), QVariantList{ROW_DELETED}, result, error)) {
        logDirectoryDb(Log::WARNING, 1855, QStringLiteral("Query user directories request failed from database"),
                       error);
        return {};
    }
    const QVariantList rows = result.toList();
    if (rows.isEmpty()) {
        TESK_LOG(Log::INFO, 4028, entityDbLogCategory(), QStringLiteral("Query user directories request failed"));
        return {};
    }
    QHash<quint64, UserDirectory> byId;
    for (const QVariant& row : rows) {
        const UserDirectory directory = _fetchDirectory(row.toList());
        if (!byId.contains(directory.id()))
            byId.insert(directory.id(), directory);
    }
    QList<UserDirectory> directories;
    QMutexLocker lock(&orderMutex);
    for (const quint64 id : std::as_const(cachedOrder)) {
        const auto found = byId.constFind(id);
        if (found != byId.cend())
            directories.append(found.value());
    }
    return directories;
}

QVariantMap UserDirectoryFeature::getEntity(EntityType type, quint64 id)
{
    checkEntityType(DIRECTORY, type);
    UserDirectory directory;
    return getDirectoryById(directory, id) ? directory.toJson() : QVariantMap();
}

QVariantList UserDirectoryFeature::getEntities(EntityType type)
{
    checkEntityType(DIRECTORY, type);
    QVariantList entities;
    for (const UserDirectory& directory : _getDirectories())
        entities.append(directory.toJson());
    return entities;
}

QList<quint64> UserDirectoryFeature::getUserDirectoryOrder()
{
    const QJsonArray ids = QJsonDocument::fromJson(m_baseConfig->fetch(USER_DIRECTORY_KEY).toUtf8()).array();
    QMutexLocker lock(&orderMutex);
    cachedOrder.clear();
    for (const auto& id : ids)
        cachedOrder.append(quint64(qint64(id.toInt(0))));
    return cachedOrder;
}

bool UserDirectoryFeature::reorderUserDirectories(quint64 id, int offset)
{
    QMutexLocker writing(&orderWriteMutex);
    QList<quint64> order;
    {
        QMutexLocker lock(&orderMutex);
        const qsizetype index = cachedOrder.indexOf(id);
        const qsizetype target = index + offset;
        // The callers keep the target within the order; one outside it is refused.
        if (index < 0 || target < 0 || target >= cachedOrder.size())
            return false;
        cachedOrder.removeAt(index);
        cachedOrder.insert(target, id);
        order = cachedOrder;
    }
    _writeUserDirectoryOrder(order);
    return true;
}

void UserDirectoryFeature::_writeUserDirectoryOrder(const QList<quint64>& order)
{
    if (!m_baseConfig->update(USER_DIRECTORY_KEY, orderText(order)))
        return;
    const quint64 written = m_baseConfig->getLastTime().value(USER_DIRECTORY_KEY, 0);
    QMutexLocker lock(&orderMutex);
    orderTime = written;
}

quint64 UserDirectoryFeature::getUserDirectoryCountForRoleId(quint64 roleId)
{
    quint64 count = 0;
    for (const UserDirectory& directory : _getDirectories()) {
        if (isSsoType(directory.type) && isSsoUserDirectoryUseRoleId(directory.settings, roleId))
            ++count;
    }
    return count;
}

void UserDirectoryFeature::handleEvent(const QVariantMap& event)
{
    const QString name = event.value(QStringLiteral("event")).toString();
    if (name == LOST_CONNECTION) {
        m_baseConfig->removeConfigValueInCache(USER_DIRECTORY_KEY);
        return;
    }
    if (name != PARAM_CHANGED)
        return;
    const QString payload = event.value(QStringLiteral("payload")).toString();
    if (payload.isEmpty()) {
        TESK_LOG(Log::ERROR, 4296, entityDbLogCategory(), QStringLiteral("Payload is empty"),
                 Log::createLogParameter(QStringLiteral("event"), name));
        return;
    }
    const QVariantMap payloadMap = jsonToMap(payload);
    if (payloadMap.value(QStringLiteral("key")).toString() != USER_DIRECTORY_KEY)
        return;
    // The parameter store hears of a change first and takes its time as its
    // own, so the order's time is kept here: that of our last write, as the
    // parameter store recorded it, or of the last change applied. A reload
    // waits for a write of ours in progress, so that it neither undoes the
    // write nor takes its echo for another instance's change.
    const quint64 lastTime = payloadMap.value(QStringLiteral("last_time")).toULongLong();
    QMutexLocker writing(&orderWriteMutex);
    {
        QMutexLocker lock(&orderMutex);
        if (orderTime == lastTime)
            return;
        orderTime = lastTime;
    }
    TESK_LOG(Log::INFO, 4297, entityDbLogCategory(), QStringLiteral("UserDirectoryFeature notification"),
             Log::createLogParameter(QStringLiteral("payloadMap"), QVariant(payloadMap)));
    m_baseConfig->removeConfigValueInCache(USER_DIRECTORY_KEY);
    getUserDirectoryOrder();
}

} // namespace tesk::rest
