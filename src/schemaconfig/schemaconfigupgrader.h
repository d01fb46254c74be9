#pragma once

#include <QtCore/QList>
#include <QtCore/QVariant>

namespace tesk::schemaconfig {

// The chain of steps that brings a value document of an older schema version
// to the current one. Holds no state but its steps; any thread.
class SchemaConfigUpgrader
{
public:
    // One step from getFromVersion() to getToVersion().
    class Upgrader
    {
    public:
        virtual ~Upgrader();
        virtual double getFromVersion() const = 0;
        virtual double getToVersion() const = 0;
        // The rewritten document; may throw tesk::Exception.
        virtual QVariantMap upgrade(QVariantMap values) = 0;

        // upgrade(), then "schema-version" = getToVersion() as a double,
        // whatever upgrade() left there.
        QVariantMap upgradeConfig(QVariantMap values);
    };

    // A step that moves only the version number.
    class EmptyUpgrader : public Upgrader
    {
    public:
        EmptyUpgrader(double from, double to);
        double getFromVersion() const override;
        double getToVersion() const override;
        QVariantMap upgrade(QVariantMap values) override;

    private:
        double m_from;
        double m_to;
    };

    // Takes the steps over, in the order given.
    explicit SchemaConfigUpgrader(const QList<Upgrader*>& steps);
    ~SchemaConfigUpgrader();
    SchemaConfigUpgrader(const SchemaConfigUpgrader&) = delete;
    SchemaConfigUpgrader& operator=(const SchemaConfigUpgrader&) = delete;

    // The first step whose from-version equals the version under Qt's fuzzy
    // comparison; null when none does. Owned by the chain.
    Upgrader* getUpgraderForVersion(double version) const;

    // Runs steps from the document's "schema-version" (read as a double, 0
    // when missing) until it equals the target. Throws tesk::Exception
    // (code 0) "No upgrader available for version %1" when no step takes the
    // current version; a step's own exception passes through unchanged.
    QVariantMap upgradeConfiguration(double target, const QVariantMap& values) const;

private:
    QList<Upgrader*> m_steps;
};

} // namespace tesk::schemaconfig
