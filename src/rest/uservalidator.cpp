#include "rest/uservalidator.h"

#include "rest/entitykeys.h"

namespace tesk::rest {

UserValidator::UserValidator(const QString& directoryWord)
    : EntityValidator(directoryWord + QStringLiteral("User"))
{
    addRule(entitykey::NAME, true, NON_EMPTY_STRING & NO_INVALID_CHARACTERS);
    addRule(entitykey::DIRECTORY_ID, true, VALID_ENTITY_ID);
    addRule(entitykey::DISPLAY_NAME, true, NON_EMPTY_STRING);
    addRule(entitykey::ROLES, true, ROLES);
    addRule(entitykey::UI_SETTINGS, false, NON_EMPTY_JSON_OBJECT);
    addRule(entitykey::LAST_SEEN_IP, false, IP);
    addRule(entitykey::LAST_SEEN_TIMESTAMP, false, TIMESTAMP);
}

LocalUserValidator::LocalUserValidator()
    : UserValidator(QStringLiteral("Local"))
{
    addRule(entitykey::PASSWORD, true, NON_EMPTY_STRING);
    addRule(entitykey::EMAIL, true, NON_EMPTY_STRING & EMAIL);
    addRule(entitykey::API_KEY, false, STRING & APIKEY);
    addRule(entitykey::LAST_PASSWORD_CHANGE_TIMESTAMP, false, TIMESTAMP);
    addRule(entitykey::PASSWORD_EXPIRY_DATE, false, TIMESTAMP);
    addRule(entitykey::RESET_PASSWORD_TOKEN, false, NON_EMPTY_STRING);
    addRule(entitykey::RESET_PASSWORD_TOKEN_EXPIRY_DATE, false, TIMESTAMP);
}

LdapUserValidator::LdapUserValidator()
    : UserValidator(QStringLiteral("Ldap"))
{
    addRule(entitykey::DN, true, NON_EMPTY_STRING);
    addRule(entitykey::EMAIL, false, NON_EMPTY_STRING & EMAIL);
    addRule(entitykey::GROUP, true, BOOL);
}

FindRemoteUserDataValidator::FindRemoteUserDataValidator()
    : EntityValidator(QStringLiteral("FindRemoteUserData"))
{
    addRule(entitykey::NAME, true, NON_EMPTY_STRING);
    addRule(entitykey::DIRECTORY_ID, true, VALID_ENTITY_ID);
    addRule(entitykey::GROUP, true, BOOL);
}

} // namespace tesk::rest
