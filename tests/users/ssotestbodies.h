#pragma once

// Single-sign-on directory bodies that the validators and our module accept,
// and a way to change one key deep inside them, for the tests of the
// validators and of the directory store.

#include "users/rolefeature.h"

#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

namespace testsupport {

// The value with the key at the path ("sp/login_url", "role/details/0/key")
// replaced by value, or removed for an invalid value; an index one past a
// list's end appends.
inline QVariant changedAt(const QVariant& node, QStringList path, const QVariant& value)
{
    const QString step = path.takeFirst();
    if (node.typeId() == QMetaType::QVariantList) {
        QVariantList list = node.toList();
        const qsizetype index = step.toLongLong();
        if (index == list.size())
            list.append(QVariant());
        if (path.isEmpty() && !value.isValid())
            list.removeAt(index);
        else
            list[index] = path.isEmpty() ? value : changedAt(list.at(index), path, value);
        return list;
    }
    QVariantMap map = node.toMap();
    if (path.isEmpty() && !value.isValid())
        map.remove(step);
    else
        map.insert(step, path.isEmpty() ? value : changedAt(map.value(step), path, value));
    return map;
}

inline QVariantMap changed(const QVariantMap& body, const QString& path, const QVariant& value)
{
    return changedAt(body, path.split(QLatin1Char('/')), value).toMap();
}

// The administrator (1) and "operators" (2).
inline tesk::rest::RoleFeature::SetupConfig ssoRoleSetup()
{
    tesk::rest::RoleFeature::SetupConfig config;
    config.availableRights.append({QStringLiteral("scan"), QStringLiteral("Scan"), QStringLiteral("group")});
    config.roles.append({QStringLiteral("operators"), QStringLiteral("Operators"),
                         {{QStringLiteral("scan"), QStringList{QStringLiteral("read")}}}});
    return config;
}

// "role mapping" with one rule on the claim "groups" granting the roles; an
// OpenID Connect rule names its scope as well.
inline QVariantMap mappingRole(const QVariantList& roleIds, const QString& scope = QString())
{
    QVariantMap rule{{"key", "groups"},
                     {"values", QVariantList{QVariantMap{{"type", "regex"}, {"condition", "^admins$"},
                                                         {"role_ids", roleIds}}}}};
    if (!scope.isEmpty())
        rule.insert("scope", scope);
    return {{"option", "role mapping"}, {"details", QVariantList{rule}}};
}

inline QVariantMap defaultRole(const QVariant& roleId)
{
    return {{"option", "default role"}, {"details", QVariantMap{{"default", roleId}}}};
}

inline QVariantMap oidcBody()
{
    return {
        {"name", "Corp"},
        {"type", "OpenID Connect (OIDC)"},
        {"enabled", true},
        {"version", "1.0"},
        {"user_identified_by", "${email}"},
        {"sp", QVariantMap{{"login_url", "https://core.example/ssologin/oidc/corp"},
                           {"client_id", "quillon-core"},
                           {"client_secret", "client-secret-1"},
                           {"support_logout_url", false}}},
        {"idp", QVariantMap{{"issuer", "https://idp.example"},
                            {"authorization_endpoint", "https://idp.example/authorize"},
                            {"token_endpoint", "https://idp.example/token"},
                            {"userinfo_endpoint", "https://idp.example/userinfo"},
                            {"claims_supported", QVariantList{"email", "groups"}},
                            {"grant_types_supported", QVariantList{"authorization_code"}},
                            {"scopes_supported", QVariantList{"openid", "profile"}}}},
        {"role", mappingRole({1}, "profile")},
    };
}

// The provider's certificate must be one: our module reads it.
inline QVariantMap samlBody(const QString& certificate)
{
    return {
        {"name", "Saml"},
        {"type", "Security Assertion Markup Language (SAML)"},
        {"version", "2.0"},
        {"user_identified_by", "${name_id}"},
        {"idp", QVariantMap{{"entity_id", "https://idp.example/saml"},
                            {"valid_until", "2030-01-01T00:00:00Z"},
                            {"authn_request_signed", false},
                            {"x509_cert", certificate},
                            {"login_method", QVariantMap{{"redirect", "https://idp.example/sso"}}}}},
        {"sp", QVariantMap{{"support_private_key", false},
                           {"login_url", "https://core.example/ssologin/saml/corp"},
                           {"support_logout_url", false},
                           {"support_entity_id", true},
                           {"entity_id", "https://core.example/saml/corp"}}},
        {"role", defaultRole(2)},
    };
}

} // namespace testsupport
