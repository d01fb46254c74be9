/*
 * Compares rights maps and converts them between their typed, variant and JSON text forms, the
 * text going through the variant form.
 */
#include "rest/right.h"

#include <QtCore/QJsonDocument>

namespace tesk::rest {

bool allRightsSatisified(const Rights& required, const Rights& held)
{
    for (auto it = required.constBegin(); it != required.constEnd(); ++it) {
        const auto granted = held.constFind(it.key());
        // An empty list grants nothing, even where no operation is required: {"fetch": []} is not
        // covered by {"fetch": []}, but is by {"fetch": ["read"]}.
        if (granted == held.constEnd() || granted->isEmpty())
            return false;
        for (const QString& operation : it.value()) {
            if (!granted->contains(operation))
                return false;
        }
    }
    return true;
}

QVariantMap rightsToQVariant(const Rights& rights)
{
    QVariantMap result;
    for (auto it = rights.constBegin(); it != rights.constEnd(); ++it)
        result.insert(it.key(), it.value());
    return result;
}

Rights rightsFromQVariant(const QVariantMap& rights)
{
    Rights result;
    for (auto it = rights.constBegin(); it != rights.constEnd(); ++it)
        result.insert(it.key(), it.value().toStringList());
    return result;
}

Rights stringToRights(const QString& text)
{
    // Unparsable text and a JSON array both end as an empty map here, so they give no rights.
    return rightsFromQVariant(QJsonDocument::fromJson(text.toUtf8()).toVariant().toMap());
}

} // namespace tesk::rest
