#pragma once

#include <QtCore/QList>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtCore/QVariantMap>

namespace reporttest {

// A report field's value as the report shows it: a table as
// "[cell,cell;cell,cell]", pairs as "{key:value,...}", else its text.
inline QString shownValue(const QVariant& value)
{
    if (value.typeId() == QMetaType::QVariantList) {
        QStringList rows;
        for (const QVariant& row : value.toList()) {
            QStringList cells;
            for (const QVariant& cell : row.toList())
                cells.append(cell.toString());
            rows.append(cells.join(u','));
        }
        return u'[' + rows.join(u';') + u']';
    }
    if (value.typeId() == QMetaType::QVariantMap) {
        QStringList pairs;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            pairs.append(it.key() + u':' + it.value().toString());
        return u'{' + pairs.join(u',') + u'}';
    }
    return value.toString();
}

// The report sections as "Title{Field=value|…}", one text per section.
inline QStringList described(const QList<QVariant>& sections)
{
    QStringList out;
    for (const QVariant& entry : sections) {
        const QVariantMap section = entry.toMap();
        QStringList fields;
        for (const QVariant& field : section.first().toList())
            fields.append(field.toMap().firstKey() + u'=' + shownValue(field.toMap().first()));
        out.append(section.firstKey() + u'{' + fields.join(u'|') + u'}');
    }
    return out;
}

} // namespace reporttest
