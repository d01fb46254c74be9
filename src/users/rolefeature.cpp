/*
 * Runs the role operations as named database statements through invoke() and turns their outcome
 * into Role objects, ids, error texts and log entries. createRole() and modifyRole() put their
 * data through the validator before anything is stored, while ids given by callers are
 * range-checked before they are bound as 16-bit values. Use counts are not part of a role's row:
 * countUses() fetches them from other services, and deleteRole() decides by them. The entity
 * overrides check the type and then delegate to the typed methods.
 */
#include "users/rolefeature.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/textutils.h"
#include "rest/configdb.h"
#include "users/featuredb.h"
#include "users/logcategory.h"
#include "users/userdirectoryfeature.h"
#include "users/usermanager.h"

#include <QtCore/QMutexLocker>

namespace tesk::rest {

namespace {

// The administrator role's state, beside the states every row has.
constexpr quint8 ROLE_ADMIN = 2;
// roleFromRow() takes a value other than 1 as not editable, and deleteRole() picks its message for
// the administrator role by that flag.
constexpr quint8 ADMIN_NOT_EDITABLE = 0;

const QString ADMIN_NAME = QStringLiteral("admin");
const QString ADMIN_DISPLAY_NAME = QStringLiteral("Administrators");
const QString KEY_NAME = QStringLiteral("name");
const QString KEY_DISPLAY_NAME = QStringLiteral("display_name");
const QString KEY_RIGHTS = QStringLiteral("rights");

QList<QString> rightIds(const QList<RoleFeature::SetupConfig::AvailableRight>& rights)
{
    QList<QString> ids;
    for (const auto& right : rights)
        ids.append(right.id);
    return ids;
}

// Columns are read by position: id, name, display name, editable, rights text. A statement whose
// rows come here must keep that order. A missing column reads as an invalid QVariant, so an empty
// row gives id 0, which callers take as "no role".
Role roleFromRow(const QVariantList& row)
{
    Role role;
    role.setId(row.value(0).toULongLong());
    role.name = row.value(1).toString();
    role.displayName = row.value(2).toString();
    role.editable = row.value(3).toInt() == 1;
    role.rights = stringToRights(row.value(4).toString());
    return role;
}

void logDbFailure(Log::Level level, int id, const QString& message, const QString& error)
{
    TESK_LOG(level, id, entityDbLogCategory(), message, Log::createLogParameter(QStringLiteral("error"), error));
}

} // namespace

// The default delete validator lets every role pass, so deleteRole() can call it without testing
// whether one was set.
RoleFeature::RoleFeature(ServiceRegistry* registry, SetupConfig config)
    : availableRights(config.availableRights)
    , defaultRoles(config.roles)
    , roleValidator(rightIds(config.availableRights))
    , deleteValidator([](const Role&) { return true; })
    , serviceRegistry(registry)
{
}

RoleFeature::~RoleFeature() = default;

// Each available right gets one entry. With "fetch" and "config" available, the result is "fetch"
// with ["anyone"] and "config" with ["read", "write"].
QVariantMap RoleFeature::adminRights() const
{
    const QStringList readWrite{QStringLiteral("read"), QStringLiteral("write")};
    const QStringList anyone{QStringLiteral("anyone")};
    QVariantMap rights;
    for (const auto& right : availableRights) {
        const bool open = right.id == QLatin1String("fetch") || right.id == QLatin1String("download");
        rights.insert(right.id, open ? anyone : readWrite);
    }
    return rights;
}

void RoleFeature::initFeature(Extension::ExtensionManager* extensionManager, BaseConfig* baseConfig,
                              ConfigDb* configDb)
{
    // Comes first because the database is handed to the base class alone, and the statements below
    // run on it.
    ConfigFeature::initFeature(extensionManager, baseConfig, configDb);

    QVariant result;
    QString error;
    if (!invoke(QStringLiteral("setup.upsertAdminRole"),
                QVariantList{ADMIN_NAME, ADMIN_DISPLAY_NAME, mapToJson(adminRights()), ADMIN_NOT_EDITABLE,
                             ROLE_ADMIN},
                result, error)) {
        logDbFailure(Log::WARNING, 4212, QStringLiteral("Insert/update admin role failed"), error);
        throw Exception(QStringLiteral("Unable to insert/update admin role, error: %1").arg(error), 0);
    }

    // A default role that is already stored is skipped as it is, so changes made to it outlive a
    // restart.
    for (const SetupConfig::Role& role : defaultRoles) {
        QVariant found;
        QString findError;
        if (invoke(QStringLiteral("setup.getRoleIdByName"), QVariantList{role.name, ROW_DELETED}, found,
                   findError)) {
            if (!found.toList().isEmpty())
                continue;
        } else {
            // A failed look-up is only logged and the insert is tried all the same; if that fails
            // too, the exception below ends the initialization.
            logDbFailure(Log::WARNING, 4211, QStringLiteral("Query role request failed"), findError);
        }
        QString addError;
        // Default roles go straight to the insert; the validator that createRole() applies is not
        // asked.
        if (_addRole(role.name, role.displayName, role.rights, addError) == 0)
            throw Exception(
                QStringLiteral("Error at creating the default role '%1': %2").arg(role.name, addError), 0);
    }
}

// The function must not be empty: deleteRole() calls it untested, and an empty std::function
// throws std::bad_function_call.
void RoleFeature::setDeleteValidator(std::function<bool(const Role&)> validator)
{
    deleteValidator = std::move(validator);
}

QList<RoleFeature::SetupConfig::AvailableRight> RoleFeature::getAvailableRights() const
{
    QMutexLocker lock(&rightsMutex);
    return availableRights;
}

// Returns 0 for a failure, with the error converted from the database's code. The rights are
// stored as one JSON text.
quint64 RoleFeature::_addRole(const QString& name, const QString& displayName, const QVariantMap& rights,
                              QString& error)
{
    QVariant result;
    int code = -1;
    if (!invoke(QStringLiteral("setup.addRole"), QVariantList{name, displayName, mapToJson(rights)}, result,
                error, &code)) {
        convertErrorCodeToString(code, error);
        logDbFailure(Log::WARNING, 4214, QStringLiteral("Insert role failed"), error);
        return 0;
    }
    const QVariant id = firstValue(result);
    // A statement that ran but gave back no id counts as a failure too.
    if (id.isNull()) {
        convertErrorCodeToString(0, error);
        return 0;
    }
    return id.toULongLong();
}

quint64 RoleFeature::createRole(const QVariantMap& data, QString& error)
{
    // The validator's answer replaces whatever the caller had in error; an empty text means the
    // data passed.
    error = roleValidator.validateNew(data);
    if (!error.isEmpty())
        return 0;
    return _addRole(data.value(KEY_NAME).toString(), data.value(KEY_DISPLAY_NAME).toString(),
                    data.value(KEY_RIGHTS).toMap(), error);
}

bool RoleFeature::modifyRole(quint64 id, const QVariantMap& data, QString& error)
{
    error = roleValidator.validateModification(data);
    if (!error.isEmpty())
        return false;
    // Must precede the casts to quint16 below: 65537 would wrap to 1 and change another role.
    if (!fitsCommandId(id)) {
        convertErrorCodeToString(0, error);
        return false;
    }

    // This read is what detects a missing role; the result of the update further down is not
    // examined.
    QVariant existing;
    int code = -1;
    if (!invoke(QStringLiteral("setup.getRoleById"), QVariantList{quint16(id), ROW_DELETED}, existing, error,
                &code)) {
        convertErrorCodeToString(code, error);
        logDbFailure(Log::WARNING, 4213, QStringLiteral("Get role request failed"), error);
        return false;
    }
    if (existing.toList().isEmpty()) {
        convertErrorCodeToString(0, error);
        return false;
    }

    // Only the keys the validator passed reach the database, each bound to
    // its own column.
    QVariantMap changes;
    // Absent keys stay out of the map, so a body with just "display_name" yields a single change
    // and the name and rights are not passed on.
    for (const QString& key : {KEY_NAME, KEY_DISPLAY_NAME}) {
        if (data.contains(key))
            changes.insert(key, data.value(key).toString());
    }
    // The given rights replace the stored text as a whole; they are not merged with the rights the
    // role had.
    if (data.contains(KEY_RIGHTS))
        changes.insert(KEY_RIGHTS, mapToJson(data.value(KEY_RIGHTS).toMap()));

    QVariant result;
    // Reset so that a code from the read above cannot be taken for the update's.
    code = -1;
    if (!invoke(QStringLiteral("setup.updateUserRole"), QVariantList{quint16(id), changes, ROW_ACTIVE}, result,
                error, &code)) {
        convertErrorCodeToString(code, error);
        logDbFailure(Log::DEBUG, 387, QStringLiteral("Modify role failed"), error);
        return false;
    }
    return true;
}

bool RoleFeature::deleteRole(quint64 id, QString& error)
{
    // Read without counts because countUses() is called below for its return value as well. A
    // failed read also gives id 0, so it ends here like an unknown role, with error untouched.
    Role role = getRoleById(id, false);
    if (role.id() == 0)
        return false;
    // The reason is appended directly to the sentence, which is why each one starts with a comma;
    // an empty reason leaves the bare sentence.
    const auto refuse = [&](const QString& reason) {
        error = createDeleteErrorJson(400, QStringLiteral("Failed to delete the user role%1").arg(reason));
        return false;
    };
    // The outcome is tested only after both counts, so a role known to be used in directories is
    // refused with that reason (400) even when its users could not be counted (500).
    const bool usersCounted = countUses(role);
    if (role.userCount > 0)
        return refuse(QStringLiteral(", still being assigned to existing users"));
    if (role.directoryCount > 0)
        return refuse(QStringLiteral(", still being used in user directories"));
    // A role whose users cannot be counted might still be held by some.
    if (!usersCounted) {
        TESK_LOG(Log::WARNING, 4849, entityDbLogCategory(),
                 QStringLiteral("Role not deleted: the users holding it could not be counted"),
                 Log::createLogParameter(QStringLiteral("roleId"), role.id()));
        error = createDeleteErrorJson(500, QStringLiteral("Failed to delete the user role, its users could not be counted"));
        return false;
    }
    if (!deleteValidator(role))
        return refuse(QStringLiteral(", still being used in workflow configuration"));
    QVariant result;
    QString dbError;
    if (!invoke(QStringLiteral("setup.disableRole"), QVariantList{quint16(id), ROW_DELETED, ROW_ACTIVE}, result,
                dbError)) {
        logDbFailure(Log::DEBUG, 380, QStringLiteral("Disable role failed"), dbError);
        return refuse(QString());
    }
    // The statement leaves the administrator role, and a role a user took
    // meanwhile, in place.
    if (firstValue(result).toULongLong() == 0) {
        if (!role.editable) {
            error = createDeleteErrorJson(400, QStringLiteral("The administrator role cannot be deleted"));
            return false;
        }
        return refuse(QString());
    }
    return true;
}

// Fills the counts in the given role. The return value speaks of the user count alone; a directory
// count that could not be taken is not reported.
bool RoleFeature::countUses(Role& role) const
{
    auto* users = serviceRegistry ? serviceRegistry->get<UserManager>() : nullptr;
    // Stays false without a registry or a user manager, so deleteRole() does not mistake an
    // unknown count for zero users.
    bool usersCounted = false;
    if (users)
        role.userCount = users->countUserInRole(role.id(), &usersCounted);
    if (!serviceRegistry)
        return usersCounted;
    const ConfigDb* configDb = serviceRegistry->get<ConfigDb>();
    // The cast gives null when the store has no directory feature or one of another class; the
    // directory count is then left as it was.
    auto* directories =
        configDb ? qobject_cast<UserDirectoryFeature*>(configDb->selectConfigFeature(DIRECTORY)) : nullptr;
    if (directories)
        role.directoryCount = directories->getUserDirectoryCountForRoleId(role.id());
    return usersCounted;
}

Role RoleFeature::getRoleById(quint64 id, bool withCounts)
{
    // Tested before the id is narrowed, as in modifyRole(): a wrapped id would read a different
    // role.
    if (!fitsCommandId(id))
        return {};
    QVariant result;
    QString error;
    if (!invoke(QStringLiteral("setup.getRoleById"), QVariantList{quint16(id), ROW_DELETED}, result, error)) {
        logDbFailure(Log::WARNING, 385, QStringLiteral("Query role request failed"), error);
        return {};
    }
    const QVariantList rows = result.toList();
    if (rows.isEmpty())
        return {};
    Role role = roleFromRow(rows.first().toList());
    if (withCounts)
        countUses(role);
    return role;
}

// With counts, each role costs its own calls to the user manager and the directory feature, so 20
// roles mean 20 rounds. An empty list stands both for no roles and for a failed read.
QList<Role> RoleFeature::getRoles(bool withCounts)
{
    QVariant result;
    QString error;
    if (!invoke(QStringLiteral("setup.getAllRoles"), QVariantList{ROW_DELETED}, result, error)) {
        logDbFailure(Log::WARNING, 386, QStringLiteral("Query roles request failed"), error);
        return {};
    }
    QList<Role> roles;
    for (const QVariant& row : result.toList()) {
        roles.append(roleFromRow(row.toList()));
        if (withCounts)
            countUses(roles.last());
    }
    return roles;
}

Rights RoleFeature::getRightsOfRoleById(quint64 id)
{
    if (!fitsCommandId(id))
        return {};
    QVariant result;
    QString error;
    if (!invoke(QStringLiteral("setup.getRightsById"), QVariantList{quint16(id), ROW_DELETED}, result, error)) {
        logDbFailure(Log::WARNING, 1825, QStringLiteral("Query rights of role request failed"), error);
        return {};
    }
    // A null value, as for a role that was not found, gives empty rights without being parsed.
    const QVariant rights = firstValue(result);
    return rights.isNull() ? Rights() : stringToRights(rights.toString());
}

QVariantMap RoleFeature::getEntity(EntityType type, quint64 id)
{
    checkEntityType(ROLE, type);
    const Role role = getRoleById(id, true);
    // Id 0 becomes an empty map, so a missing role is not shown as an object with blank fields.
    return role.id() == 0 ? QVariantMap() : role.toJson();
}

bool RoleFeature::deleteEntity(EntityType type, quint64 id, QString& error)
{
    checkEntityType(ROLE, type);
    return deleteRole(id, error);
}

QVariantList RoleFeature::getEntities(EntityType type)
{
    checkEntityType(ROLE, type);
    QVariantList entities;
    // Listings carry the counts, so this is the costly form of getRoles().
    for (const Role& role : getRoles(true))
        entities.append(role.toJson());
    return entities;
}

quint64 RoleFeature::createEntity(EntityType type, const QVariantMap& fields, QString& error)
{
    checkEntityType(ROLE, type);
    return createRole(fields, error);
}

bool RoleFeature::modifyEntity(EntityType type, quint64 id, const QVariantMap& fields, QString& error)
{
    checkEntityType(ROLE, type);
    return modifyRole(id, fields, error);
}

} // namespace tesk::rest
