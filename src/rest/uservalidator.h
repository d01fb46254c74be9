#pragma once

#include "rest/entityvalidator.h"

namespace tesk::rest {

// The rules every user body shares: name, directory, display name, roles,
// UI settings and the last-seen values. Entity type name: the directory
// word followed by "User".
class UserValidator : public EntityValidator
{
public:
    explicit UserValidator(const QString& directoryWord);
};

// Users of the local directory: password, e-mail, API key and the password
// and reset dates.
class LocalUserValidator : public UserValidator
{
public:
    LocalUserValidator();
};

// Users of LDAP and Active Directory directories: "dn", "email", "group".
class LdapUserValidator : public UserValidator
{
public:
    LdapUserValidator();
};

// A search for a user or group of a remote directory.
class FindRemoteUserDataValidator : public EntityValidator
{
public:
    FindRemoteUserDataValidator();
};

} // namespace tesk::rest
