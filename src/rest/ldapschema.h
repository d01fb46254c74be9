#pragma once

#include "rest/userdirectorytype.h"

#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

namespace tesk::rest {

// How one kind of LDAP entry (users or groups) is recognised and which
// attributes carry its names and memberships. A plain value. Only the first,
// third, fourth and fifth lists can be stored with a directory; the others
// come from the built-in schemas.
class LdapSchema
{
public:
    // Reads "object_classes", "account_attributes", "display_name_attributes"
    // and "email_attributes" (a single text gives a list of one); every other
    // list stays empty.
    static LdapSchema fromJson(const QVariantMap& json);
    // Those four lists, each only when non-empty.
    QVariantMap toJson() const;

    // Each an "(objectClass=...)" term of the account search.
    QStringList objectClasses;
    // Searched for in Active Directory only.
    QStringList objectCategories;
    // Matched against the account name; the first with a value names a found
    // entry.
    QStringList accountAttributes;
    QStringList emailAttributes;
    QStringList displayNameAttributes;
    // Attributes of an entry naming the groups it belongs to.
    QStringList memberOfAttributes;
    // Attributes of a group naming its members.
    QStringList memberAttributes;
    // Attributes holding the entry's distinguished name.
    QStringList dnAttributes;
    // Attributes that membership values refer to.
    QStringList relationAttributes;
};

// The schema of a directory: its user part and its group part.
class LdapFullSchema
{
public:
    struct LdapSchemaPart : LdapSchema
    {
        // A whole search filter, "%accountName%" standing for the account;
        // empty means the connection layer builds one from the lists.
        QString searchFilter;
        // Where entries of this kind are searched.
        QString baseDn;
    };

    // The schema a directory's settings store: the parts of "schema" with
    // "user_base_dn" and "group_base_dn".
    static LdapFullSchema fromSettingsJson(const QVariantMap& settings);
    // Lays the source over the target, part by part: a non-empty base DN,
    // search filter or list of the source replaces the target's as a whole;
    // empty ones and the relation attributes leave the target's as they are.
    static void UpdateTargetFullSchema(const LdapFullSchema& source, LdapFullSchema& target);
    // Always empty: a directory stores its parts and base DNs apart, never
    // the full schema as one object.
    QVariantMap toJson() const;

    LdapSchemaPart user;
    LdapSchemaPart group;
};

// A copy of the built-in schema of the type: LDAP or Active Directory;
// all empty for any other type. Any thread.
LdapFullSchema getDefaultSchema(UserDirectoryType type);
// The built-in schemas, built once and shared; callers must not change them.
const LdapFullSchema& getDefaultADSchema();
const LdapFullSchema& getDefaultLdapSchema();

// The attribute that the values of a membership attribute refer to
// ("memberUid" gives "uid"); an empty text for any other name, compared
// exactly. Any thread.
QString getMemberShipRelationAttribute(const QString& membershipAttribute);

} // namespace tesk::rest
