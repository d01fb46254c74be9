/*
 * Translates entity types to and from text through two constant tables, one keyed by upper-case
 * name, the other indexed by the type's number.
 */
#include "rest/entitytype.h"

#include <QtCore/QMap>
#include <QtCore/QStringList>

namespace tesk::rest {

namespace {

const QMap<QString, EntityType> g_entity_names = {
    {QStringLiteral("USER"), USER},         {QStringLiteral("ROLE"), ROLE},
    {QStringLiteral("ZONE"), ZONE},         {QStringLiteral("RULE"), RULE},
    {QStringLiteral("WORKFLOW"), WORKFLOW}, {QStringLiteral("DIRECTORY"), DIRECTORY},
    {QStringLiteral("REPORT"), REPORT},     {QStringLiteral("PRODUCT"), PRODUCT},
};

// The position is the type's number, so entries must keep the enum's order: index 4 gives "rule".
const QStringList g_lower_case_names = {
    QStringLiteral("invalid"), QStringLiteral("user"),     QStringLiteral("role"),      QStringLiteral("zone"),
    QStringLiteral("rule"),    QStringLiteral("workflow"), QStringLiteral("directory"), QStringLiteral("report"),
};

} // namespace

EntityType stringToEntity(const QString& name)
{
    return g_entity_names.value(name, EntityType(0));
}

QString entityToString(EntityType type)
{
    // An index outside the list, such as 8, gives an empty string.
    return g_lower_case_names.value(int(type));
}

} // namespace tesk::rest
