/*
 * Sets up the checks of a role body, with a rule of its own for the rights map.
 */
#include "rest/rolevalidator.h"

#include "rest/entitykeys.h"
#include "rest/right.h"

namespace tesk::rest {

namespace {

EntityValidator::Rule rightsRule(const QList<QString>& rightIds)
{
    // The names are captured by value, because the rule is kept and runs after the constructor's
    // argument may be gone.
    return [rightIds](const QVariant& value, QString&) {
        if (!value.canConvert<QVariantMap>())
            return false;
        const QVariantMap rights = value.toMap();
        for (auto it = rights.constBegin(); it != rights.constEnd(); ++it) {
            // A single text converts to a list of one, so {"fetch": "read"} passes this rule, as
            // does an empty list.
            if (!rightIds.contains(it.key()) || !it.value().canConvert<QStringList>())
                return false;
            const QStringList operations = it.value().toStringList();
            for (const QString& operation : operations) {
                if (!AVAILABLE_METHODS.contains(operation))
                    return false;
            }
        }
        return true;
    };
}

} // namespace

RoleValidator::RoleValidator(const QList<QString>& rightIds)
    : EntityValidator(QStringLiteral("Role"))
{
    addRule(entitykey::NAME, true, NON_EMPTY_STRING);
    addRule(entitykey::DISPLAY_NAME, true, NON_EMPTY_STRING);
    addRule(entitykey::RIGHTS, true, JSON_OBJECT & rightsRule(rightIds));
}

} // namespace tesk::rest
