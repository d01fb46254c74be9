#pragma once

#include "rest/entityvalidator.h"

namespace tesk::rest {

// The fields every directory body shares: "name", "enabled" and "type",
// which must be the type name exactly. Entity type name: the type name
// followed by "Directory".
class UserDirectoryValidator : public EntityValidator
{
public:
    explicit UserDirectoryValidator(const QString& typeName);
};

// Local directories: "lockout_timeout" (minutes) and "lockout_attempts".
class LocalUserDirectoryValidator : public UserDirectoryValidator
{
public:
    LocalUserDirectoryValidator();
};

// Active Directory directories: "servers", "bind", "user_base_dn" and
// "group_base_dn". Servers and bind are checked by nested validators, whose
// first error is the field's error; a change skips a nested "MISSING" too.
class AdUserDirectoryValidator : public UserDirectoryValidator
{
public:
    AdUserDirectoryValidator();
};

// LDAP directories: the Active Directory fields and "schema", whose parts
// name exactly one object class, account and display-name attribute (and at
// most one e-mail attribute for users).
class LdapUserDirectoryValidator : public UserDirectoryValidator
{
public:
    LdapUserDirectoryValidator();
};

} // namespace tesk::rest
