// AgentPool: the preferences of the DLP engine.

#include "core/agentpool.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/agentpool_p.h"
#include "core/logcategory.h"
#include "schemaconfig/schemaconfig.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <mutex>

namespace tesk::core {

namespace {

using agentpool::text;

// Passed to isPrefValid() with the name below, where they fill the product entry of the schema
// document it checks.
const QString DLP_ENGINE_ID = QStringLiteral("dlp");
const QString DLP_ENGINE_NAME = QStringLiteral("Wardex DLP");
// The ${...} parts are plain text here; this code passes them on without filling them in.
const QString WATERMARK_TEXT_DEFAULT = QStringLiteral("${client_ip}_${datetime}_${dataid}");
// Keys of the defaults are the field id, a dot and the sub-field id, so this one belongs to
// sub-field "text" of field "watermark".
const QString WATERMARK_TEXT_KEY = QStringLiteral("watermark.text");
const QString METADATA_REMOVAL = QStringLiteral("metadata_removal");
// Serves both as the key of an object-form schema and as the word searched for in the raw text to
// tell that form from a bare field list.
const QString SCHEMA_WORD = QStringLiteral("schema");
const QString PREF_FIELD_ID = QStringLiteral("id");
const QString PREF_SUBFIELDS = QStringLiteral("fields");

// The ids of the file types the file-type engines know; the last engine
// visited wins.
QStringList fileTypeIdsOf(const QHash<QString, protocol::AgentMsg_Status>& statuses)
{
    // Stays empty when no file-type engine has features, and handleDLPConfig() then adapts
    // nothing.
    QStringList ids;
    for (const protocol::AgentMsg_Status& status : statuses) {
        for (const protocol::AgentMsg_Engine& engine : status.engine()) {
            if (engine.type() != agentpool::FILETYPE_ENGINE || !engine.has_engine_features())
                continue;
            // Lists of several engines are replaced, not merged. The hash has no fixed order, so
            // with differing agents the engine that supplies the result is not fixed either.
            ids.clear();
            // The features map a group key to an object whose "types" list holds objects with an
            // "id"; a group without that list adds nothing.
            const QVariantMap groups = jsonToMap(text(engine.engine_features()));
            for (const QVariant& group : groups) {
                for (const QVariant& type : group.toMap().value(QStringLiteral("types")).toList())
                    ids.append(type.toMap().value(PREF_FIELD_ID).toString());
            }
        }
    }
    return ids;
}

// The watermark's text sub-field gets its default value.
QVariantMap withWatermarkDefault(QVariantMap field)
{
    QVariantList subfields = field.value(PREF_SUBFIELDS).toList();
    for (QVariant& subfield : subfields) {
        // toMap() gives a copy, so the changed map has to be stored back into the list, and the
        // list into the field further down.
        QVariantMap map = subfield.toMap();
        if (map.value(PREF_FIELD_ID).toString() == QLatin1String("text")) {
            map.insert(QStringLiteral("default_value"), WATERMARK_TEXT_DEFAULT);
            subfield = map;
        }
    }
    field.insert(PREF_SUBFIELDS, subfields);
    return field;
}

// Keeps the metadata-removal sub-fields of the types both the file-type
// engine knows and the DLP engine can clean; the defaults of the others go.
QVariantMap withKnownMetadataTypes(QVariantMap field, const QStringList& fileTypeIds,
                                   const QStringList& metadataTypes, QVariantMap* defaults)
{
    QVariantList kept;
    for (const QVariant& subfield : field.value(PREF_SUBFIELDS).toList()) {
        // Ids are compared in upper case, but only this side is converted: the entries of both
        // lists have to be upper case already to match. A sub-field "pdf" is kept if both lists
        // hold "PDF"; otherwise the default "metadata_removal.pdf" is removed, so that no default
        // is left without its field.
        const QString id = subfield.toMap().value(PREF_FIELD_ID).toString().toUpper();
        if (fileTypeIds.contains(id) && metadataTypes.contains(id))
            kept.append(subfield);
        else
            defaults->remove(QStringLiteral("%1.%2").arg(METADATA_REMOVAL, id.toLower()));
    }
    field.insert(PREF_SUBFIELDS, kept);
    return field;
}

// Both members are JSON texts. They stay empty until adaptPrefs() has run, which is how
// handleDLPConfig() sees whether to use them or the reported texts.
struct AdaptedPrefs
{
    QString schema;
    QString defaults;
};

// The engine's bare field list fitted to the known file types, with the
// watermark default.
AdaptedPrefs adaptPrefs(const protocol::AgentMsg_Engine& engine, const QStringList& fileTypeIds)
{
    // The DLP engine's own features list the types it can clean under the same word that serves as
    // the field id in the schema.
    const QStringList metadataTypes =
        jsonToMap(text(engine.engine_features())).value(METADATA_REMOVAL).toStringList();
    QVariantList fields = jsonToList(text(engine.pref_schema()));
    QVariantMap defaults = jsonToMap(text(engine.pref_default()));
    // Fields with other ids pass through unchanged and in their order; the two special ones are
    // replaced in place.
    for (QVariant& field : fields) {
        const QVariantMap map = field.toMap();
        const QString id = map.value(PREF_FIELD_ID).toString();
        if (id == QLatin1String("watermark")) {
            field = withWatermarkDefault(map);
            // The default is set in two places, in the sub-field and in the separate defaults, so
            // that both documents agree.
            defaults.insert(WATERMARK_TEXT_KEY, WATERMARK_TEXT_DEFAULT);
        } else if (id == METADATA_REMOVAL) {
            field = withKnownMetadataTypes(map, fileTypeIds, metadataTypes, &defaults);
        }
    }
    // Line breaks inside JSON strings are escaped, so removing the raw ones only joins the lines;
    // the indentation spaces stay. An empty field list becomes "[]", which is not an empty text
    // and so still counts as adapted.
    const QByteArray indented = QJsonDocument(QJsonArray::fromVariantList(fields)).toJson(QJsonDocument::Indented);
    return {QString::fromUtf8(indented).remove(QLatin1Char('\n')), mapToJson(defaults)};
}

// The schema as reported: an object form gives its "schema" list.
QString reportedSchema(const QString& schema)
{
    // In an object such as {"schema":[...]} the word starts at index 2. A text without the word is
    // taken for the bare list and returned as it is.
    if (schema.indexOf(SCHEMA_WORD) > 0)
        return listToJson(jsonToMap(schema).value(SCHEMA_WORD).toList());
    return schema;
}

// The defaults as reported, a watermark text replaced by its default.
QString reportedDefaults(const QString& defaults)
{
    QVariantMap map = jsonToMap(defaults);
    // Without a watermark text the reported string is returned untouched, not parsed and written
    // again.
    if (!map.contains(WATERMARK_TEXT_KEY))
        return defaults;
    map.insert(WATERMARK_TEXT_KEY, WATERMARK_TEXT_DEFAULT);
    return mapToJson(map);
}

} // namespace

namespace agentpool {

// Wraps the bare field list in the nesting group, page, crudpage, so that SchemaConfig can check
// it like a full schema. The three ids form the path "group.page.crudpage", under which
// prefValuesDocument() files the values; change them only together.
QVariantMap prefSchemaDocument(const QVariantList& fields, const QString& engineId, const QString& engineName)
{
    const QVariantMap crudpage{{QStringLiteral("id"), QStringLiteral("crudpage")},
                               {QStringLiteral("type"), QStringLiteral("crudpage")},
                               {QStringLiteral("display_name"), QStringLiteral("crudpage")},
                               {QStringLiteral("fields"), fields}};
    const QVariantMap page{{QStringLiteral("id"), QStringLiteral("page")},
                           {QStringLiteral("type"), QStringLiteral("page")},
                           {QStringLiteral("display_name"), QStringLiteral("page")},
                           {QStringLiteral("page_title"), QStringLiteral("page")},
                           {QStringLiteral("fields"), QVariantList{crudpage}}};
    const QVariantMap group{{QStringLiteral("id"), QStringLiteral("group")},
                            {QStringLiteral("type"), QStringLiteral("pagegroup")},
                            {QStringLiteral("display_name"), QStringLiteral("pagegroup")},
                            {QStringLiteral("fields"), QVariantList{page}}};
    return {{QStringLiteral("version"), 1.0},
            {QStringLiteral("product"),
             QVariantMap{{QStringLiteral("id"), engineId}, {QStringLiteral("display_name"), engineName}}},
            {QStringLiteral("schema"), QVariantList{group}}};
}

// The counterpart of prefSchemaDocument(): the flat defaults become the values of the one
// crudpage, found by the dotted path of its parents' ids.
QVariantMap prefValuesDocument(const QVariantMap& values)
{
    return {{QStringLiteral("config-serial"), 1},
            {QStringLiteral("schema-version"), 1.0},
            {QStringLiteral("config"),
             QVariantMap{{QStringLiteral("group.page.crudpage"), QVariantMap{{QStringLiteral("values"), values}}}}}};
}

} // namespace agentpool

// Takes the first DLP engine whose preferences pass isPrefValid() and stores them for
// getDLPPrefs(). It reads agentStatuses without locking, because updateStatus() calls it with
// statusLock held; any other caller has to hold that lock too.
void AgentPool::handleDLPConfig()
{
    const QStringList fileTypeIds = fileTypeIdsOf(agentStatuses);
    // An adaptation carries over to the DLP engines visited after it.
    AdaptedPrefs adapted;
    for (const protocol::AgentMsg_Status& status : std::as_const(agentStatuses)) {
        for (const protocol::AgentMsg_Engine& engine : status.engine()) {
            if (engine.type() != agentpool::DLP_ENGINE || !engine.has_pref_schema())
                continue;
            const QString reportedSchemaText = text(engine.pref_schema());
            const QString reportedDefaultsText = text(engine.pref_default());
            TESK_LOG(Log::DEBUG, 3125, configLogCategory(), QStringLiteral("Found Wardex DLP, checking preferences"),
                     Log::createLogParameter(QStringLiteral("schema"), reportedSchemaText),
                     Log::createLogParameter(QStringLiteral("defaults"), reportedDefaultsText));
            // Only a bare field list is adapted, and only when file types are known. With an empty
            // type list withKnownMetadataTypes() would drop each metadata sub-field.
            if (!fileTypeIds.isEmpty() && !reportedSchemaText.contains(SCHEMA_WORD))
                adapted = adaptPrefs(engine, fileTypeIds);

            const QString schema = adapted.schema.isEmpty() ? reportedSchema(reportedSchemaText) : adapted.schema;
            const QString defaults =
                adapted.defaults.isEmpty() ? reportedDefaults(reportedDefaultsText) : adapted.defaults;
            // A rejected engine does not end the search; the next DLP engine may still have usable
            // preferences.
            if (!isPrefValid(schema.toStdString(), defaults.toStdString(), DLP_ENGINE_ID, DLP_ENGINE_NAME))
                continue;
            // Taken after parsing and checking, so readers wait only for the assignment. The order
            // is statusLock first, then dlpPrefsLock; taking them the other way round elsewhere
            // could deadlock.
            std::unique_lock locker(dlpPrefsLock);
            dlpPrefs = {true, jsonToList(schema), jsonToMap(defaults)};
            return;
        }
    }
    // Reached when there is no DLP engine with a preference schema or none passed the check; the
    // schema kept from an earlier status is dropped.
    std::unique_lock locker(dlpPrefsLock);
    dlpPrefs.schema.clear();
}

// Checks in three steps, each with its own log entry: the schema parses, the defaults parse, and
// SchemaConfig accepts both once they are wrapped into full documents. It changes no member, so a
// failed check leaves the stored preferences alone.
bool AgentPool::isPrefValid(const std::string& schema, std::string defaults, const QString& engineId,
                            const QString& engineName)
{
    QJsonParseError error;
    // This only proves valid JSON. If the top level is not an array, array() below gives an empty
    // list, so the check then runs with no fields.
    const QJsonDocument schemaDocument = QJsonDocument::fromJson(QByteArray::fromStdString(schema), &error);
    if (error.error != QJsonParseError::NoError) {
        TESK_LOG(Log::WARNING, 3126, configLogCategory(), QStringLiteral("Engine preferences schema is invalid JSON"),
                 Log::createLogParameter(QStringLiteral("engineName"), engineName));
        return false;
    }
    const QJsonDocument defaultsDocument = QJsonDocument::fromJson(QByteArray::fromStdString(defaults), &error);
    if (error.error != QJsonParseError::NoError) {
        TESK_LOG(Log::WARNING, 3127, configLogCategory(), QStringLiteral("Engine preference default is invalid JSON"),
                 Log::createLogParameter(QStringLiteral("engineName"), engineName));
        return false;
    }
    try {
        const schemaconfig::SchemaConfig check(
            agentpool::prefSchemaDocument(schemaDocument.array().toVariantList(), engineId, engineName),
            agentpool::prefValuesDocument(defaultsDocument.object().toVariantMap()), nullptr);
        // The result is not needed; the call is made for the Exception it may throw, which like
        // one from the constructor means the preferences are rejected.
        check.getDefaultConfig();
    } catch (const Exception& e) {
        TESK_LOG(Log::WARNING, 3128, configLogCategory(), QStringLiteral("Invalid engine preferences found"),
                 Log::createLogParameter(QStringLiteral("engineName"), engineName),
                 Log::createLogParameter(QStringLiteral("error"), e.message()));
        return false;
    }
    return true;
}

// Returns a copy made under the read lock, so the caller can use it while a new status replaces
// the stored preferences.
AgentPool::DlpPrefs AgentPool::getDLPPrefs() const
{
    std::shared_lock locker(dlpPrefsLock);
    return dlpPrefs;
}

} // namespace tesk::core
