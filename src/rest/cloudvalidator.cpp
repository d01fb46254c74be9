#include "rest/cloudvalidator.h"

#include "rest/settingvalue.h"

namespace tesk::rest {

QString CloudValidator::validate(const QVariantMap& value)
{
    if (value.size() != 3)
        return QStringLiteral("invalid");
    const QMetaType unsignedNumber = QMetaType::fromType<uint>();
    const std::pair<QString, QMetaType> checks[] = {
        {QStringLiteral("cloud_quarantine_files"), QMetaType::fromType<bool>()},
        {QStringLiteral("cloud_quarantine_send_freq"), unsignedNumber},
        {QStringLiteral("cloud_query_freq"), unsignedNumber},
    };
    for (const auto& [key, type] : checks) {
        if (!convertsTo(value.value(key), type))
            return key;
    }
    return {};
}

} // namespace tesk::rest
