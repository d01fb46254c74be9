#pragma once

#include "core/config/coreschema.h"
#include "schemaconfig/schemaconfigupgrader.h"

#include <QtCore/QString>
#include <QtCore/QVariant>

// The core's schema upgrade steps, each named after the two versions it
// joins. Every step takes the whole stored value map and returns it
// rewritten; the chain then sets "schema-version" to the step's target. The
// steps hold nothing that changes, so any thread may run them at once. Only
// CoreSchemaConfigUpgrader6_1to7 can fail (tesk::Exception, code 0).
namespace tesk::core {

using SchemaUpgradeStep = schemaconfig::SchemaConfigUpgrader::Upgrader;

// Every rule names the certificate "None".
class CoreSchemaConfigUpgrader1to2 : public SchemaUpgradeStep
{
public:
    double getFromVersion() const override { return 1; }
    double getToVersion() const override { return 2; }
    QVariantMap upgrade(QVariantMap values) override;
};

// A rule's "cert" becomes the group "allow_cert" with its certificate and a
// validity of 24 hours.
class CoreSchemaConfigUpgrader2to3 : public SchemaUpgradeStep
{
public:
    double getFromVersion() const override { return 2; }
    double getToVersion() const override { return 3; }
    QVariantMap upgrade(QVariantMap values) override;
};

// Four allow-list settings of every rule move to their newer keys.
class CoreSchemaConfigUpgrader3to4 : public SchemaUpgradeStep
{
public:
    double getFromVersion() const override { return 3; }
    double getToVersion() const override { return 4; }
    QVariantMap upgrade(QVariantMap values) override;

    // Moves the item's valid value under oldKey to newKey (replacing what is
    // there); without oldKey the item stays as it is.
    static void changeKey(QVariantMap& item, const QString& oldKey, const QString& newKey);
};

// A zone whose only network is "0.0.0.0/0" holds "*" instead.
class CoreSchemaConfigUpgrader4to5 : public SchemaUpgradeStep
{
public:
    double getFromVersion() const override { return 4; }
    double getToVersion() const override { return 5; }
    QVariantMap upgrade(QVariantMap values) override;
};

// The file-group block and allow options of rules, then of workflows, take
// their newer form.
class CoreSchemaConfigUpgrader5_2to6 : public SchemaUpgradeStep
{
public:
    double getFromVersion() const override { return 5.2; }
    double getToVersion() const override { return 6; }
    QVariantMap upgrade(QVariantMap values) override;
};

// The built-in rule "Lockfen", read from the resource at the path given, is
// appended with the next free id unless a rule of that name exists. Throws
// "Error loading rule lockfen", "Error to parse rule lockfen" or "Error to
// get rule lockfen object" when it needs the rule and the file does not
// open, is not JSON or holds no object.
class CoreSchemaConfigUpgrader6_1to7 : public SchemaUpgradeStep
{
public:
    explicit CoreSchemaConfigUpgrader6_1to7(const QString& rulePath = RULE_LOCKFEN_RESOURCE);
    double getFromVersion() const override { return 6.1; }
    double getToVersion() const override { return 7; }
    QVariantMap upgrade(QVariantMap values) override;

private:
    const QString m_rulePath;
};

// A rule's DLP certainty threshold: "Low" where DLP is on with settings of
// its own, none where it is off.
class CoreSchemaConfigUpgrader7to8 : public SchemaUpgradeStep
{
public:
    double getFromVersion() const override { return 7; }
    double getToVersion() const override { return 8; }
    QVariantMap upgrade(QVariantMap values) override;
};

// Every rule's webhook signature is off, naming key pair 0.
class CoreSchemaConfigUpgrader8to9 : public SchemaUpgradeStep
{
public:
    double getFromVersion() const override { return 8; }
    double getToVersion() const override { return 9; }
    QVariantMap upgrade(QVariantMap values) override;
};

// Sanitization options move under "ds.filescan." everywhere in the map;
// workflows gain the switch "ds.filescan", rules where theirs differs from
// their workflow's.
class CoreSchemaConfigUpgrader9to10 : public SchemaUpgradeStep
{
public:
    double getFromVersion() const override { return 9; }
    double getToVersion() const override { return 10; }
    QVariantMap upgrade(QVariantMap values) override;
};

// The rules' DLP regular expressions write "[\w-.,]" as "[\w.,-]".
class CoreSchemaConfigUpgrader10to11 : public SchemaUpgradeStep
{
public:
    double getFromVersion() const override { return 10; }
    double getToVersion() const override { return 11; }
    QVariantMap upgrade(QVariantMap values) override;
};

// Archive options of workflows and rules move under "compression.".
class CoreSchemaConfigUpgrader11to12 : public SchemaUpgradeStep
{
public:
    double getFromVersion() const override { return 11; }
    double getToVersion() const override { return 12; }
    QVariantMap upgrade(QVariantMap values) override;
};

// The external scanners' time-out of workflows and rules gets its own key.
class CoreSchemaConfigUpgrader12to13 : public SchemaUpgradeStep
{
public:
    inline static const QString FILESCAN_EXT_TIMEOUT_KEY = QStringLiteral("scan.filescan.external_scanner_timeout");
    inline static const QString EXT_TIMEOUT_KEY = QStringLiteral("external_scanner.timeout");

    double getFromVersion() const override { return 12; }
    double getToVersion() const override { return 13; }
    QVariantMap upgrade(QVariantMap values) override;
};

} // namespace tesk::core

namespace tesk {

// A copy of the option values with every file group's old block-list and
// allow-list options ("<list>.filegroup.<g>.grouprow.group", its size check
// and size) in their newer form (the group switch and a list of type
// entries); a list whose three values are all off loses its options.
QVariantMap updateBlWlOptionValuesConfigDb42To43AndSchema5_2To6(const QVariantMap& optionValues);

} // namespace tesk
