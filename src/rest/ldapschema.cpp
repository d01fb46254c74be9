#include "rest/ldapschema.h"

#include "rest/userdirectorykeys.h"

#include <QtCore/QHash>

#include <array>

namespace tesk::rest {

namespace {

// The lists a stored schema part may carry, with their keys.
const std::array<std::pair<const QString*, QStringList LdapSchema::*>, 4>& storedLists()
{
    static const std::array<std::pair<const QString*, QStringList LdapSchema::*>, 4> lists{{
        {&directorykey::OBJECT_CLASSES, &LdapSchema::objectClasses},
        {&directorykey::ACCOUNT_ATTRIBUTES, &LdapSchema::accountAttributes},
        {&directorykey::DISPLAY_NAME_ATTRIBUTES, &LdapSchema::displayNameAttributes},
        {&directorykey::EMAIL_ATTRIBUTES, &LdapSchema::emailAttributes},
    }};
    return lists;
}

// The lists a stored schema may replace; the relation attributes are left
// out on purpose, they always come from the built-in schema.
const std::array<QStringList LdapSchema::*, 8>& replaceableLists()
{
    static const std::array<QStringList LdapSchema::*, 8> lists{&LdapSchema::objectClasses,
        &LdapSchema::objectCategories, &LdapSchema::accountAttributes, &LdapSchema::emailAttributes,
        &LdapSchema::displayNameAttributes, &LdapSchema::memberOfAttributes, &LdapSchema::memberAttributes,
        &LdapSchema::dnAttributes};
    return lists;
}

void updateTargetPart(const LdapFullSchema::LdapSchemaPart& source, LdapFullSchema::LdapSchemaPart& target)
{
    if (!source.baseDn.isEmpty())
        target.baseDn = source.baseDn;
    if (!source.searchFilter.isEmpty())
        target.searchFilter = source.searchFilter;
    for (QStringList LdapSchema::*list : replaceableLists()) {
        if (!(source.*list).isEmpty())
            target.*list = source.*list;
    }
}

LdapFullSchema::LdapSchemaPart partFromSettings(const QVariantMap& schema, const QString& partKey, const QString& baseDn)
{
    LdapFullSchema::LdapSchemaPart part;
    static_cast<LdapSchema&>(part) = LdapSchema::fromJson(schema.value(partKey).toMap());
    part.baseDn = baseDn;
    return part;
}

LdapFullSchema buildDefaultADSchema()
{
    LdapFullSchema schema;
    schema.user.objectClasses = QStringList{QStringLiteral("user"), QStringLiteral("person"),
        QStringLiteral("organizationalPerson")};
    schema.user.objectCategories = QStringList{QStringLiteral("person")};
    schema.user.accountAttributes = QStringList{QStringLiteral("samaccountname")};
    schema.user.emailAttributes = QStringList{QStringLiteral("mail")};
    schema.user.displayNameAttributes = QStringList{QStringLiteral("displayName")};
    schema.user.memberOfAttributes = QStringList{QStringLiteral("memberOf")};
    schema.user.dnAttributes = QStringList{QStringLiteral("distinguishedName")};

    schema.group.objectClasses = QStringList{QStringLiteral("group")};
    schema.group.objectCategories = QStringList{QStringLiteral("group")};
    schema.group.accountAttributes = QStringList{QStringLiteral("samaccountname")};
    schema.group.emailAttributes = QStringList{QStringLiteral("mail")};
    schema.group.displayNameAttributes = QStringList{QStringLiteral("displayName")};
    schema.group.memberAttributes = QStringList{QStringLiteral("member")};
    schema.group.dnAttributes = QStringList{QStringLiteral("distinguishedName")};
    return schema;
}

LdapFullSchema buildDefaultLdapSchema()
{
    LdapFullSchema schema;
    schema.user.memberOfAttributes = QStringList{QStringLiteral("memberOf"), QStringLiteral("gidNumber")};
    schema.user.dnAttributes = QStringList{QStringLiteral("dn")};
    schema.user.relationAttributes = QStringList{QStringLiteral("uid")};

    schema.group.objectCategories = QStringList{QStringLiteral("group")};
    schema.group.memberAttributes = QStringList{QStringLiteral("member"), QStringLiteral("uniqueMember"),
        QStringLiteral("memberUid")};
    schema.group.dnAttributes = QStringList{QStringLiteral("dn")};
    schema.group.relationAttributes = QStringList{QStringLiteral("gidNumber")};
    return schema;
}

} // namespace

LdapSchema LdapSchema::fromJson(const QVariantMap& json)
{
    LdapSchema schema;
    for (const auto& [key, list] : storedLists()) {
        const auto found = json.constFind(*key);
        if (found != json.constEnd())
            schema.*list = found.value().toStringList();
    }
    return schema;
}

QVariantMap LdapSchema::toJson() const
{
    QVariantMap json;
    for (const auto& [key, list] : storedLists()) {
        if (!(this->*list).isEmpty())
            json.insert(*key, this->*list);
    }
    return json;
}

LdapFullSchema LdapFullSchema::fromSettingsJson(const QVariantMap& settings)
{
    const QVariantMap schema = settings.value(directorykey::SCHEMA).toMap();
    LdapFullSchema full;
    full.user = partFromSettings(
        schema, directorykey::USER, settings.value(directorykey::USER_BASE_DN).toString());
    full.group = partFromSettings(
        schema, directorykey::GROUP, settings.value(directorykey::GROUP_BASE_DN).toString());
    return full;
}

void LdapFullSchema::UpdateTargetFullSchema(const LdapFullSchema& source, LdapFullSchema& target)
{
    updateTargetPart(source.user, target.user);
    updateTargetPart(source.group, target.group);
}

QVariantMap LdapFullSchema::toJson() const
{
    return {};
}

const LdapFullSchema& getDefaultADSchema()
{
    static const LdapFullSchema schema = buildDefaultADSchema();
    return schema;
}

const LdapFullSchema& getDefaultLdapSchema()
{
    static const LdapFullSchema schema = buildDefaultLdapSchema();
    return schema;
}

LdapFullSchema getDefaultSchema(UserDirectoryType type)
{
    switch (type) {
    case UserDirectoryType::Ldap:
        return getDefaultLdapSchema();
    case UserDirectoryType::ActiveDirectory:
        return getDefaultADSchema();
    default:
        return {};
    }
}

QString getMemberShipRelationAttribute(const QString& membershipAttribute)
{
    static const QHash<QString, QString> relations{
        {QStringLiteral("memberOf"), QStringLiteral("dn")},
        {QStringLiteral("gidNumber"), QStringLiteral("gidNumber")},
        {QStringLiteral("member"), QStringLiteral("dn")},
        {QStringLiteral("uniqueMember"), QStringLiteral("dn")},
        {QStringLiteral("memberUid"), QStringLiteral("uid")},
    };
    return relations.value(membershipAttribute);
}

} // namespace tesk::rest
