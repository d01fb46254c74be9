#include "schemaconfig/schemaconfigupgrader.h"

#include "common/foundation/exception.h"
#include "schemaconfig/schemaconfigconstants.h"

#include <QtCore/QtNumeric>

namespace tesk::schemaconfig {

SchemaConfigUpgrader::Upgrader::~Upgrader() = default;

QVariantMap SchemaConfigUpgrader::Upgrader::upgradeConfig(QVariantMap values)
{
    QVariantMap upgraded = upgrade(std::move(values));
    upgraded.insert(SCHEMA_VERSION_KEY, QVariant(getToVersion()));
    return upgraded;
}

SchemaConfigUpgrader::EmptyUpgrader::EmptyUpgrader(double from, double to)
    : m_from(from)
    , m_to(to)
{
}

double SchemaConfigUpgrader::EmptyUpgrader::getFromVersion() const
{
    return m_from;
}

double SchemaConfigUpgrader::EmptyUpgrader::getToVersion() const
{
    return m_to;
}

QVariantMap SchemaConfigUpgrader::EmptyUpgrader::upgrade(QVariantMap values)
{
    return values;
}

SchemaConfigUpgrader::SchemaConfigUpgrader(const QList<Upgrader*>& steps)
    : m_steps(steps)
{
}

SchemaConfigUpgrader::~SchemaConfigUpgrader()
{
    qDeleteAll(m_steps);
}

SchemaConfigUpgrader::Upgrader* SchemaConfigUpgrader::getUpgraderForVersion(double version) const
{
    for (Upgrader* step : m_steps) {
        if (qFuzzyCompare(step->getFromVersion(), version))
            return step;
    }
    return nullptr;
}

QVariantMap SchemaConfigUpgrader::upgradeConfiguration(double target, const QVariantMap& values) const
{
    QVariantMap current = values;
    double version = current.value(SCHEMA_VERSION_KEY).toDouble();
    while (!qFuzzyCompare(version, target)) {
        Upgrader* step = getUpgraderForVersion(version);
        if (!step)
            throw Exception(QStringLiteral("No upgrader available for version %1").arg(version, 0, 'g', -1), 0);
        current = step->upgradeConfig(current);
        version = current.value(SCHEMA_VERSION_KEY).toDouble();
    }
    return current;
}

} // namespace tesk::schemaconfig
