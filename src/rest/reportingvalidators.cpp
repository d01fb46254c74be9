/*
 * Checks the two reporting settings groups key by key and answers with the text of the first
 * failure, or an empty string when all is well.
 */
#include "rest/reportingvalidators.h"

#include "rest/settingvalue.h"

#include <QtCore/QTime>

namespace tesk::rest {

namespace {

bool convertsToBool(const QVariant& value)
{
    return convertsTo(value, QMetaType::fromType<bool>());
}

} // namespace

QString DiagnosticsDataValidator::validate(const QVariantMap& value)
{
    if (convertsToBool(value.value(REPORTING_KEY)))
        return {};
    return QStringLiteral("INVALID_PARAMETERS");
}

QString StatisticDataValidator::validate(const QVariantMap& value)
{
    if (!convertsToBool(value.value(REPORTING_KEY)))
        return missingKeyText(REPORTING_KEY);
    const QString& timeKey = REPORT_TIME_KEY;
    const QVariant time = value.value(timeKey);
    if (!convertsTo(time, QMetaType::fromType<QString>()))
        return missingKeyText(timeKey);
    // Conversion to text alone proves little, so the text is parsed too: "7:05" passes, while
    // "24:00" gives no valid time.
    if (!QTime::fromString(time.toString(), REPORT_TIME_FORMAT).isValid())
        return invalidValueText(timeKey);
    const QString sectionsKey = QStringLiteral("report_info_enable");
    // Looked up with constFind so that an absent key and one of the wrong type get different
    // answers.
    const auto sections = value.constFind(sectionsKey);
    if (sections == value.cend())
        return missingKeyText(sectionsKey);
    if (!sections->canConvert<QVariantMap>())
        return invalidValueText(sectionsKey);
    const QVariantMap switches = sections->toMap();
    for (const char* name : {"files_scanned_info", "cdr_info", "dlp_info", "vul_info", "node_info"}) {
        const QString key = QString::fromLatin1(name);
        // An absent switch reads as an invalid variant, so it too is reported as an invalid value.
        if (!convertsToBool(switches.value(key)))
            return invalidValueText(key);
    }
    return {};
}

} // namespace tesk::rest
