/*
 * Checks three hash lists one after the other, each through validateHashMap, which stops at its
 * first failure. One list of seen hashes travels through the calls, so a hash is refused when it
 * turns up again in the same list or a later one. A later list is looked at only while the error
 * text is still empty.
 */
#include "rest/skiplistvalidator.h"

#include "common/foundation/util/hashutils.h"
#include "rest/settingvalue.h"

#include <QtCore/QSet>
#include <QtCore/QStringList>

namespace tesk::rest {

namespace {

bool repeatsAText(const QVariant& field)
{
    if (field.typeId() != QMetaType::QStringList)
        return false;
    const QStringList texts = field.toStringList();
    // A set drops repeats: "a", "a", "b" gives 2 members against 3 texts.
    return QSet<QString>(texts.cbegin(), texts.cend()).size() != texts.size();
}

} // namespace

SkiplistValidator::SkiplistValidator(ConfigDb*)
{
}

QString SkiplistValidator::validate(const QVariantMap& value)
{
    const QString skip = QStringLiteral("skip");
    // All three lists are required below, so with at most three keys there is no room for an
    // unknown one.
    if (value.size() > 3)
        return skip;
    const QString comment = QStringLiteral("comment");
    const QMetaType text = QMetaType::fromType<QString>();
    QList<QString> seenHashes;
    QString error = validateHashMap(value, skip, {comment, QStringLiteral("engines")},
                                    {text, QMetaType::fromType<QStringList>()}, seenHashes);
    if (error.isEmpty())
        error = validateHashMap(value, QStringLiteral("blacklist"), {comment}, {text}, seenHashes);
    if (error.isEmpty())
        error = validateHashMap(value, QStringLiteral("whitelist"), {comment}, {text}, seenHashes);
    return error;
}

QString SkiplistValidator::validateHashMap(const QVariantMap& value, const QString& key,
                                           const QList<QString>& fieldKeys, const QList<QMetaType>& fieldTypes,
                                           QList<QString>& seenHashes) const
{
    const auto list = value.constFind(key);
    if (list == value.cend())
        return missingKeyText(key);
    if (list->typeId() != QMetaType::QVariantMap)
        return invalidValueText(key);
    const QVariantMap entries = list->toMap();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (!isValidHash(it.key()))
            return invalidValueText(key);
        // Map keys are case-sensitive, so one hash can be present in two spellings; only the
        // folded form shows them to be the same.
        const QString folded = it.key().toLower();
        if (seenHashes.contains(folded))
            return QStringLiteral("Duplicated hash value: %1").arg(it.key());
        seenHashes.append(folded);
        if (it->typeId() != QMetaType::QVariantMap)
            return invalidValueText(key);
        const QVariantMap entry = it->toMap();
        // Together with the loop below, which needs each field to be present, this leaves no room
        // for an extra field.
        if (entry.size() > fieldKeys.size())
            return invalidValueText(key);
        // Keys and types are paired by index, so fieldTypes must be at least as long as fieldKeys.
        for (qsizetype i = 0; i < fieldKeys.size(); ++i) {
            const auto field = entry.constFind(fieldKeys.at(i));
            if (field == entry.cend() || !convertsTo(*field, fieldTypes.at(i)) || repeatsAText(*field))
                return invalidValueText(key);
        }
    }
    return {};
}

} // namespace tesk::rest
