/*
 * Checks the settings of a single-sign-on directory, with the empty string meaning acceptance at
 * every step. Both public checks run the same sequence, which goes from local to remote: field
 * rules, placeholder, support flags, and only then the call to the extension module. The module
 * therefore sees only settings that passed the local checks. The factories at the end build field
 * rules that carry their own expected value or pattern.
 */
#include "users/ssodirectoryvalidator.h"

#include "common/extension/authwire.h"
#include "common/extension/extensionmanager.h"
#include "common/foundation/exception.h"
#include "common/foundation/serviceregistry.h"
#include "users/ssorolevalidator.h"
#include "users/ssorules.h"
#include "users/ssosettingkeys.h"

#include <QtCore/QRegularExpression>

namespace tesk::rest {

namespace {

const QString ERROR_INVOKE_EXTENSION_FAILED = QStringLiteral("Extension invoke failed");
const QString ERROR_UNSUPPORTED_VERSION = QStringLiteral("Unsupported version");

} // namespace

SsoDirectoryValidator::SsoDirectoryValidator(const QString& typeName, ServiceRegistry* registry, int extensionMid)
    : UserDirectoryValidator(typeName)
    , registry(registry)
    , extensionMid(extensionMid)
{
}

QString SsoDirectoryValidator::validateNew(const QVariantMap& body) const
{
    return validateSsoData(body);
}

QString SsoDirectoryValidator::validateModification(const QVariantMap& body) const
{
    return validateSsoData(body);
}

QString SsoDirectoryValidator::validateSsoData(const QVariantMap& body) const
{
    // The qualified name is essential: a plain validateNew() would dispatch back to the override
    // above and recurse without end.
    QString error = EntityValidator::validateNew(body);
    if (!error.isEmpty())
        return error;
    // A template without a placeholder would put every user into one account.
    static const QRegularExpression placeholder(QStringLiteral("\\$\\{[^}]+\\}"));
    // The search is not anchored, so "cn=${uid},dc=x" passes, while "${}" fails because at least
    // one character must stand between the braces. A missing value reads as empty text and is
    // refused.
    if (!placeholder.match(body.value(ssokey::USER_IDENTIFIED_BY).toString()).hasMatch())
        return QStringLiteral("Key '%1' holds no ${...} placeholder").arg(ssokey::USER_IDENTIFIED_BY);

    // A copy, so dropping the unused keys leaves the caller's body as it was.
    QVariantMap sp = body.value(ssokey::SP).toMap();
    sso::removeUnusedSpKey(sp);
    for (auto it = sp.cbegin(); it != sp.cend(); ++it) {
        if (!sso::supportKeySet.contains(it.key()) || !it.value().toBool())
            continue;
        // The flag's name without its prefix is the setting it governs: "support_abc" asks for
        // "abc". Only the presence of that key is tested, not its value.
        const QString governed = it.key().mid(sso::supportKeyPrefix.size());
        if (!sp.contains(governed))
            return QStringLiteral("Key '%1' not found").arg(governed);
    }

    const QVariantMap request = auth::message(extensionMid, {{auth::key::idp(), body.value(ssokey::IDP)},
                                                             {auth::key::sp(), sp}});
    auto* manager = registry ? registry->get<Extension::ExtensionManager>() : nullptr;
    if (!manager)
        return ERROR_INVOKE_EXTENSION_FAILED;
    QVariantMap answer;
    try {
        manager->invoke(request, answer);
    } catch (const Exception&) {
        return ERROR_INVOKE_EXTENSION_FAILED;
    }
    // Zero and positive codes accept; a negative one refuses.
    if (auth::answerCode(answer) >= 0)
        return {};
    // An empty text would read as acceptance.
    const QString refusal = auth::answerError(answer);
    return refusal.isEmpty() ? ERROR_INVOKE_EXTENSION_FAILED : refusal;
}

void SsoDirectoryValidator::addRoleRule(const QSharedPointer<SsoMatchValidator>& match)
{
    addRule(ssokey::ROLE, true, SsoNewRoleFunctor(match, QSharedPointer<SsoDefaultRoleValidator>::create(registry)));
}

namespace ssorule {

EntityValidator::Rule version(const QString& version)
{
    // Captured by value because the rule is called after this function's reference parameter is
    // gone.
    return [version](const QVariant& value, QString& error) {
        if (value.toString() == version)
            return true;
        error = ERROR_UNSUPPORTED_VERSION;
        return false;
    };
}

EntityValidator::Rule matching(const QString& pattern, const QString& message)
{
    // The pattern is compiled once and kept in the rule. It may match anywhere in the value unless
    // it brings its own anchors.
    return [expression = QRegularExpression(pattern), message](const QVariant& value, QString& error) {
        if (expression.match(value.toString()).hasMatch())
            return true;
        error = message;
        return false;
    };
}

} // namespace ssorule

} // namespace tesk::rest
