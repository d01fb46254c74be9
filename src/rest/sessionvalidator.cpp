/*
 * Runs the session settings through a table of keys and checks, in table order, and returns the
 * refusal text of the first entry that fails, or an empty text. Keys outside the table are
 * ignored.
 */
#include "rest/sessionvalidator.h"

#include "rest/sessionsettings.h"
#include "rest/settingvalue.h"

namespace tesk::rest {

QString SessionValidator::validate(const QVariantMap& value)
{
    const struct
    {
        const QString& key;
        // A plain function pointer carries no default arguments, so toWholeNumber, which takes two
        // parameters, is wrapped in a lambda.
        bool (*check)(const QVariant&);
    } fields[] = {
        {sessionsetting::ALLOW_CROSS_IP, [](const QVariant& v) { return isBoolLike(v); }},
        {sessionsetting::ALLOW_DUPLICATE, [](const QVariant& v) { return isBoolLike(v); }},
        {sessionsetting::TIMEOUT, [](const QVariant& v) { return toWholeNumber(v); }},
        {sessionsetting::ABSOLUTE_TIMEOUT, [](const QVariant& v) { return toWholeNumber(v); }},
    };
    for (const auto& field : fields) {
        const auto it = value.constFind(field.key);
        if (it == value.cend())
            return QStringLiteral("Missing key: %1").arg(field.key);
        if (!field.check(*it))
            return QStringLiteral("Invalid value: %1").arg(field.key);
    }
    return {};
}

} // namespace tesk::rest
