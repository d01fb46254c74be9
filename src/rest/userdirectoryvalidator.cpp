#include "rest/userdirectoryvalidator.h"

#include "rest/entitykeys.h"
#include "rest/ldapencryption.h"
#include "rest/userdirectory.h"
#include "rest/userdirectorykeys.h"

namespace tesk::rest {

namespace {

using Rule = EntityValidator::Rule;

bool refuseWith(QString& error, const QString& code)
{
    error = code;
    return false;
}

const Rule LDAP_VALID_ENCRYPTION = [](const QVariant& value, QString& error) {
    return stringToLdapEncryptionType(value.toString()) != LdapEncryptionType(0)
           || refuseWith(error, entityerror::INVALID);
};

// Both list checks run, so the code is that of the last one refusing.
const Rule LDAP_ATTRIBUTE_LIST = [](const QVariant& value, QString& error) {
    const bool nonEmpty = EntityValidator::NON_EMPTY_LIST(value, error);
    const bool texts = EntityValidator::STRING_LIST(value, error);
    if (!nonEmpty || !texts)
        return false;
    return value.toList().size() == 1 || refuseWith(error, entityerror::SIZE);
};

// Other keys of the bind object are not examined.
const Rule LDAP_BIND = [](const QVariant& value, QString& error) {
    const QVariantMap bind = value.toMap();
    const bool hasUser = bind.contains(directorykey::USER);
    const bool hasPassword = bind.contains(entitykey::PASSWORD);
    const auto anonymous = bind.constFind(directorykey::ANONYMOUS);
    if (anonymous != bind.constEnd()) {
        if (!EntityValidator::BOOL(anonymous.value(), error))
            return false;
        if (anonymous.value().toBool())
            return (!hasUser && !hasPassword) || refuseWith(error, entityerror::INTERNAL);
    }
    if (!hasUser || !hasPassword)
        return refuseWith(error, entityerror::MISSING);
    return EntityValidator::NON_EMPTY_STRING(bind.value(directorykey::USER), error)
           && EntityValidator::NON_EMPTY_STRING(bind.value(entitykey::PASSWORD), error);
};

class LdapServerValidator : public EntityValidator
{
public:
    LdapServerValidator()
        : EntityValidator(QStringLiteral("LdapServer"))
    {
        addRule(directorykey::HOST, true, NON_EMPTY_STRING & URL);
        // Any unsigned 32-bit number passes: no port range is checked here.
        addRule(directorykey::PORT, true, UINT);
        addRule(directorykey::ENCRYPTION, true, LDAP_VALID_ENCRYPTION);
    }
};

class LdapSchemaPartValidator : public EntityValidator
{
public:
    explicit LdapSchemaPartValidator(const QString& entityName)
        : EntityValidator(entityName)
    {
        addRule(directorykey::OBJECT_CLASSES, true, LDAP_ATTRIBUTE_LIST);
        addRule(directorykey::ACCOUNT_ATTRIBUTES, true, LDAP_ATTRIBUTE_LIST);
        addRule(directorykey::DISPLAY_NAME_ATTRIBUTES, true, LDAP_ATTRIBUTE_LIST);
    }
};

class LdapSchemaUserPartValidator : public LdapSchemaPartValidator
{
public:
    LdapSchemaUserPartValidator()
        : LdapSchemaPartValidator(QStringLiteral("LdapSchemaUserPart"))
    {
        addRule(directorykey::EMAIL_ATTRIBUTES, false, LDAP_ATTRIBUTE_LIST);
    }
};

class LdapSchemaGroupPartValidator : public LdapSchemaPartValidator
{
public:
    LdapSchemaGroupPartValidator()
        : LdapSchemaPartValidator(QStringLiteral("LdapSchemaGroupPart"))
    {
    }
};

// Checks a nested object with a fresh validator. The nested check is always
// that of a new object; the outer validator drops its "MISSING" on a change.
template<typename NestedValidator>
Rule nestedObjectRule()
{
    return [](const QVariant& value, QString& error) {
        if (value.typeId() != QMetaType::QVariantMap)
            return refuseWith(error, entityerror::INVALID);
        error = NestedValidator().validateNew(value.toMap());
        return error.isEmpty();
    };
}

const Rule LDAP_SCHEMA_USER_PART = nestedObjectRule<LdapSchemaUserPartValidator>();
const Rule LDAP_SCHEMA_GROUP_PART = nestedObjectRule<LdapSchemaGroupPartValidator>();

class LdapSchemaValidator : public EntityValidator
{
public:
    LdapSchemaValidator()
        : EntityValidator(QStringLiteral("LdapSchema"))
    {
        addRule(directorykey::USER, true, LDAP_SCHEMA_USER_PART);
        addRule(directorykey::GROUP, true, LDAP_SCHEMA_GROUP_PART);
    }
};

const Rule LDAP_SCHEMA = nestedObjectRule<LdapSchemaValidator>();

// A non-map server is checked as an empty one and so misses its "host".
const Rule LDAP_SERVER_LIST = [](const QVariant& value, QString& error) {
    if (value.typeId() != QMetaType::QVariantList)
        return refuseWith(error, entityerror::INVALID);
    const LdapServerValidator validator;
    const QVariantList servers = value.toList();
    for (const QVariant& server : servers) {
        error = validator.validateNew(server.toMap());
        if (!error.isEmpty())
            return false;
    }
    return true;
};

// The fields LDAP and Active Directory directories share, in their order.
const QList<EntityValidator::EntityInfo>& ldapConnectionFields()
{
    static const QList<EntityValidator::EntityInfo> fields{
        {directorykey::SERVERS, true, EntityValidator::NON_EMPTY_LIST & LDAP_SERVER_LIST},
        {directorykey::BIND, true, EntityValidator::NON_EMPTY_JSON_OBJECT & LDAP_BIND},
        {directorykey::USER_BASE_DN, true, EntityValidator::NON_EMPTY_STRING},
        {directorykey::GROUP_BASE_DN, true, EntityValidator::NON_EMPTY_STRING},
    };
    return fields;
}

} // namespace

UserDirectoryValidator::UserDirectoryValidator(const QString& typeName)
    : EntityValidator(typeName + QStringLiteral("Directory"))
{
    const Rule isThisType = [typeName](const QVariant& value, QString& error) {
        return value.toString() == typeName || refuseWith(error, entityerror::INVALID);
    };
    addRule(entitykey::NAME, true, NON_EMPTY_STRING & NO_INVALID_CHARACTERS);
    addRule(directorykey::ENABLED, false, BOOL);
    addRule(directorykey::TYPE, true, NON_EMPTY_STRING & isThisType);
}

LocalUserDirectoryValidator::LocalUserDirectoryValidator()
    : UserDirectoryValidator(CONST_DIR_TYPE_LOCAL)
{
    addRule(directorykey::LOCKOUT_TIMEOUT, true, UINT);
    addRule(directorykey::LOCKOUT_ATTEMPTS, true, UINT);
}

AdUserDirectoryValidator::AdUserDirectoryValidator()
    : UserDirectoryValidator(CONST_DIR_TYPE_AD)
{
    entries.append(ldapConnectionFields());
}

LdapUserDirectoryValidator::LdapUserDirectoryValidator()
    : UserDirectoryValidator(CONST_DIR_TYPE_LDAP)
{
    entries.append(ldapConnectionFields());
    addRule(directorykey::SCHEMA, true, LDAP_SCHEMA);
}

} // namespace tesk::rest
