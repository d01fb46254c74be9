/*
 * Holds two independent checks of update settings: one for period, source, pickup folder and
 * disabled times, the other for the address and mode. Each returns the text of its first failure,
 * or an empty text, and ignores keys it does not know. UpdateValidator pairs each required key
 * with a predicate and walks that table in order. A predicate may do more than look: the folder
 * one calls makeOwnerOnlyPath.
 */
#include "rest/updatevalidators.h"

#include "common/foundation/util/fileutils.h"
#include "rest/settingvalue.h"
#include "update/updatemode.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <algorithm>
#include <functional>

namespace tesk::rest {

namespace {

constexpr qint64 MINUTES_PER_WEEK = 7 * 24 * 60;
// 1439, which is 23:59 when midnight is 0.
constexpr qint64 LAST_MINUTE_OF_DAY = 24 * 60 - 1;

bool isText(const QVariant& value)
{
    return value.typeId() == QMetaType::QString;
}

// Held as a bool: the number 1 or the text "true" is none.
bool isBool(const QVariant& value)
{
    return value.typeId() == QMetaType::Bool;
}

bool isIntegerIn(const QVariant& value, qint64 low, qint64 high)
{
    const std::optional<qint64> number = integerValue(value);
    // An absent key arrives as an invalid QVariant, for which integerValue returns nothing, so it
    // is refused without a test of its own.
    return number && *number >= low && *number <= high;
}

bool isUsablePickupFolder(const QString& path)
{
    if (path.isEmpty())
        return true;
    if (!QDir::isAbsolutePath(path))
        return false;
    const QStringList components = path.split(QLatin1Char('/'));
    // Whole components are compared: "/a/../b" is refused, "/a/b..c" is not. This runs before
    // makeOwnerOnlyPath, so that call gets only absolute paths without such components.
    if (components.contains(QStringLiteral(".")) || components.contains(QStringLiteral("..")))
        return false;
    if (!tesk::makeOwnerOnlyPath(path))
        return false;
    const QFileInfo folder(path);
    return folder.isDir() && folder.isWritable();
}

bool isDisabledWindow(const QVariant& entry)
{
    static const QRegularExpression days(QRegularExpression::anchoredPattern(QStringLiteral("[1-7](-[1-7])?")));
    if (entry.typeId() != QMetaType::QVariantMap)
        return false;
    const QVariantMap window = entry.toMap();
    // The ends are checked on their own, not against each other: days "6-2" passes, and so does
    // from 1320 to 360, while 1440 does not.
    return days.match(window.value(QStringLiteral("days")).toString()).hasMatch()
           && isIntegerIn(window.value(QStringLiteral("from")), 0, LAST_MINUTE_OF_DAY)
           && isIntegerIn(window.value(QStringLiteral("to")), 0, LAST_MINUTE_OF_DAY);
}

bool isDisabledWindowList(const QVariant& value)
{
    if (value.typeId() != QMetaType::QVariantList)
        return false;
    const QVariantList windows = value.toList();
    // all_of is true for an empty list, so having no windows is a valid setting.
    return std::all_of(windows.cbegin(), windows.cend(), isDisabledWindow);
}

} // namespace

QString UpdateValidator::validate(const QVariantMap& value)
{
    const std::pair<QString, std::function<bool(const QVariant&)>> required[] = {
        // A period beyond a week would overflow the downloader's timer.
        {UPDATE_PERIOD_KEY, [](const QVariant& v) { return isIntegerIn(v, 1, MINUTES_PER_WEEK); }},
        {UPDATE_SOURCE_KEY,
         [](const QVariant& v) {
             static const QStringList sources{UPDATE_SOURCE_INTERNET, UPDATE_SOURCE_FOLDER,
                                              UPDATE_SOURCE_MANUAL};
             return isText(v) && sources.contains(v.toString());
         }},
        {UPDATE_PICKUP_FOLDER_KEY,
         [](const QVariant& v) { return isText(v) && isUsablePickupFolder(v.toString()); }},
        {UPDATE_DELETE_AFTER_IMPORT_KEY, isBool},
        {UPDATE_DISABLED_TIMES_KEY, isDisabledWindowList},
    };
    // The order of the table decides which refusal is returned, and the folder check is reached
    // only when period and source have passed.
    for (const auto& [key, accepts] : required) {
        const auto it = value.constFind(key);
        if (it == value.cend())
            return missingKeyText(key);
        if (!accepts(*it))
            return invalidValueText(key);
    }
    const QString skipDependency = QStringLiteral("skipenginedependency");
    const auto skip = value.constFind(skipDependency);
    if (skip != value.cend() && !isBool(*skip))
        return invalidValueText(skipDependency);
    return {};
}

QString UpdateUrlValidator::validate(const QVariantMap& value)
{
    static const QRegularExpression address(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-zA-Z]{3,9}:\\/\\/[^\\s]+")));
    const auto url = value.constFind(UPDATE_URL_KEY);
    if (url == value.cend())
        return QStringLiteral("Missing update source info");
    // An empty address is accepted, though the key itself must be there.
    if (!isText(*url) || (!url->toString().isEmpty() && !address.match(url->toString()).hasMatch()))
        return QStringLiteral("Invalid update source info");
    const auto mode = value.constFind(UPDATE_MODE_KEY);
    if (mode != value.cend()
        && (!isText(*mode)
            || (mode->toString() != update::UPDATE_MODE_ONLINE && mode->toString() != update::UPDATE_MODE_OFFLINE)))
        return QStringLiteral("Invalid update mode info");
    return {};
}

} // namespace tesk::rest
