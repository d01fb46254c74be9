#pragma once

#include <QtCore/QString>
#include <QtCore/QVariant>

namespace tesk::core {

// The status of one engine as the engine kernel reports it (the keys of
// tesk::ekm::status). A plain value: a missing key leaves an empty text, an
// empty list, 0 or false, so the record of an empty map and an empty id is
// the empty record lookups answer for engines that are not registered.
struct CoreEngineStatus
{
    CoreEngineStatus() = default;
    CoreEngineStatus(const QVariantMap& status, const QString& engineId);

    QString id;
    QString engineVersion;
    QString engineName;
    quint64 definitionTime = 0;
    QString databaseVersion;
    QString databaseNativeVersion;
    // An engine type number, as tesk::core::engineTypeToString names them.
    quint32 engineType = 0;
    // JSON texts, kept as received.
    QString prefSchema;
    QString prefDefault;
    // The file-type ids a compression engine encrypts keeping their password.
    QVariantList encryptedSupportedTypes;
    // A JSON object whose members depend on the engine type.
    QString engineFeatures;
    QString signCount;
    int engineInterfaceVersion = 0;
    bool active = false;
};

// The preferences the workflow configuration may offer for one kind of
// engine: the fields in the schema configuration's field format and their
// default values by field key. A plain value.
struct EnginePrefs
{
    // The fields may be offered.
    bool valid = false;
    QVariantList schema;
    QVariantMap defaults;
};

// A failed dependency check of one engine; made only when there are messages.
struct EngineIssues
{
    EngineIssues() = default;
    // Gives the record a new data id.
    EngineIssues(QString engineId, QString engineVersion, QVariantList messages);

    QString engineId;
    QString engineVersion;
    QString id;
    // Maps with "message" and "level".
    QVariantList messages;
};

} // namespace tesk::core
