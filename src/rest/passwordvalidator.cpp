/*
 * Refuses settings whose password policy entries have a type that cannot convert to the one
 * wanted.
 */
#include "rest/passwordvalidator.h"

#include "rest/passwordsettings.h"

namespace tesk::rest {

QString PasswordValidator::validate(const QVariantMap& value)
{
    for (auto it = value.cbegin(); it != value.cend(); ++it) {
        QMetaType wanted;
        if (it.key() == passwordsetting::MINIMUM_LENGTH || it.key() == passwordsetting::HISTORY_RANGE)
            wanted = QMetaType::fromType<uint>();
        else if (it.key() == passwordsetting::COMPLEXITY)
            wanted = QMetaType::fromType<bool>();
        else
            continue;
        // Tests the type, not the content: the text "abc" passes for the length, since text has a
        // conversion to uint.
        if (!QMetaType::canConvert(it.value().metaType(), wanted))
            return QStringLiteral("Invalid value: %1").arg(it.key());
    }
    return {};
}

} // namespace tesk::rest
