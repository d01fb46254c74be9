#pragma once

#include "rest/right.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

// What an import may change of the accounts, weighed on the users part of
// the package (the settings document's "users" object) against the users
// part of the configuration as it is (the export's picture of it). Pure; any
// thread.
namespace tesk::core::configpackage {

// The right a part of the package needs, held with "write".
inline const QString USERS_RIGHT = QStringLiteral("users");
inline const QString EXTERNAL_RIGHT = QStringLiteral("external");

// The keys of a user's settings that make up its credentials: a package
// written for a caller without "users" write carries none of them, nor the
// API key's digest, and an import keeps them as they are.
const QStringList& credentialSettings();
inline const QString API_KEY_COLUMN = QStringLiteral("api_key");

// Who imports: the installation itself (its ignition file) may import
// anything; a caller only what its rights cover. account is the caller's
// full name, "<directory>/<name>".
struct Importer
{
    bool installation = false;
    rest::Rights rights;
    QString account;

    bool holds(const QString& right) const;
};

// The users part of the configuration, read into accounts: each user by
// its full name with its table row, its roles' rows and the rights they give.
struct Account
{
    QString fullName;
    QVariantMap row;
    QList<QVariantMap> roles;
    rest::Rights rights;
};
QList<Account> accountsOf(const QVariantMap& users);

// A refusal: the part named and the reason, both for the caller.
struct Refusal
{
    QString part;
    QString reason;
    // 403 for a right the importer lacks, 400 for a part that is no
    // package's.
    int status = 403;

    bool refused() const { return !part.isEmpty(); }
};

// Makes the package's users part one the importer may apply, or says why
// it cannot be: the administrator role (the role row "active" 2) and the
// importer's own account (row and roles) become those of current, every
// account without credentials in the package takes those it has now (a new
// one is left without: it must set a password), and so does every account
// whose rights would exceed the importer's. Then refuses when an account
// would gain a right the importer does not hold, or a directory's role
// settings (its default role, its mapped roles) name a role with one. A part that lacks one of
// the user tables, or holds two administrator roles, is refused as no
// package's (the installation may send the first). users is rewritten in
// place; on a refusal its state is unknown.
Refusal prepareUsers(QVariantMap& users, const QVariantMap& current, const Importer& importer);

// The rights in granted that held lacks.
rest::Rights missingRights(const rest::Rights& granted, const rest::Rights& held);

// The accounts that after adds, changes or removes against before, with
// the values the audit log records of each (display name, active, roles,
// and whether the credentials changed); before's values are empty for an
// added account, after's null for a removed one.
struct AccountChange
{
    QString fullName;
    QVariantMap oldValues;
    QVariantMap newValues;
    bool added = false;
    bool removed = false;
};
QList<AccountChange> accountChanges(const QVariantMap& before, const QVariantMap& after);

// The users part with the credentials removed: each user's API key digest
// and credential settings, and the entity features' secret.
void removeCredentials(QVariantMap& users);

} // namespace tesk::core::configpackage
