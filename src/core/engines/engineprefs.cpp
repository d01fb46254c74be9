#include "core/engines/engineprefs.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/engines/enginefeatures.h"
#include "core/engines/engineprefs_p.h"
#include "core/logcategory.h"
#include "schemaconfig/schemaconfig.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

namespace tesk::core::engineprefs {

// A named namespace keeps these apart from other sources of a unity build.
namespace prefsteps {

const QString WATERMARK = QStringLiteral("watermark");
const QString WATERMARK_TEXT_KEY = QStringLiteral("watermark.text");
const QString METADATA_REMOVAL = QStringLiteral("metadata_removal");
const QString SCHEMA_WORD = QStringLiteral("schema");
const QString FIELD_ID = QStringLiteral("id");
const QString SUBFIELDS = QStringLiteral("fields");

// The watermark's text sub-field gets its default value.
QVariantMap withWatermarkDefault(QVariantMap field)
{
    QVariantList subfields = field.value(SUBFIELDS).toList();
    for (QVariant& subfield : subfields) {
        QVariantMap map = subfield.toMap();
        if (map.value(FIELD_ID).toString() == QLatin1String("text")) {
            map.insert(QStringLiteral("default_value"), watermarkTextDefault());
            subfield = map;
        }
    }
    field.insert(SUBFIELDS, subfields);
    return field;
}

// Keeps the metadata-removal sub-fields of the types both the file-type
// engine knows and the DLP engine can clean; the defaults of the others go.
QVariantMap withKnownMetadataTypes(QVariantMap field, const QStringList& fileTypeIds,
                                   const QStringList& metadataTypes, QVariantMap* defaults)
{
    QVariantList kept;
    for (const QVariant& subfield : field.value(SUBFIELDS).toList()) {
        const QString id = subfield.toMap().value(FIELD_ID).toString().toUpper();
        if (fileTypeIds.contains(id) && metadataTypes.contains(id))
            kept.append(subfield);
        else
            defaults->remove(QStringLiteral("%1.%2").arg(METADATA_REMOVAL, id.toLower()));
    }
    field.insert(SUBFIELDS, kept);
    return field;
}

} // namespace prefsteps

thread_local SchemaConfigLoad::StandIn SchemaConfigLoad::t_standIn = nullptr;

void SchemaConfigLoad::run(const QVariantMap& schema, const QVariantMap& values)
{
    if (t_standIn) {
        t_standIn(schema, values);
        return;
    }
    const schemaconfig::SchemaConfig check(schema, values, nullptr);
    check.getDefaultConfig();
}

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

QVariantMap prefValuesDocument(const QVariantMap& values)
{
    return {{QStringLiteral("config-serial"), 1},
            {QStringLiteral("schema-version"), 1.0},
            {QStringLiteral("config"),
             QVariantMap{{QStringLiteral("group.page.crudpage"), QVariantMap{{QStringLiteral("values"), values}}}}}};
}

bool isPrefValid(const QByteArray& schema, const QByteArray& defaults, const QString& engineId,
                 const QString& engineName, const PrefCheckLog& log)
{
    QJsonParseError error;
    const QJsonDocument schemaDocument = QJsonDocument::fromJson(schema, &error);
    if (error.error != QJsonParseError::NoError) {
        TESK_LOG(Log::WARNING, log.schemaNotJson, configLogCategory(),
                 QStringLiteral("Engine preferences schema is invalid JSON"),
                 Log::createLogParameter(log.engineNameParameter, engineName));
        return false;
    }
    const QJsonDocument defaultsDocument = QJsonDocument::fromJson(defaults, &error);
    if (error.error != QJsonParseError::NoError) {
        TESK_LOG(Log::WARNING, log.defaultsNotJson, configLogCategory(),
                 QStringLiteral("Engine preference default is invalid JSON"),
                 Log::createLogParameter(log.engineNameParameter, engineName));
        return false;
    }
    try {
        SchemaConfigLoad::run(prefSchemaDocument(schemaDocument.array().toVariantList(), engineId, engineName),
                              prefValuesDocument(defaultsDocument.object().toVariantMap()));
    } catch (const Exception& e) {
        TESK_LOG(Log::WARNING, log.refused, configLogCategory(), QStringLiteral("Invalid engine preferences found"),
                 Log::createLogParameter(log.engineNameParameter, engineName),
                 Log::createLogParameter(QStringLiteral("error"), e.message()));
        return false;
    }
    return true;
}

QStringList fileTypeIds(const QString& groups)
{
    QStringList ids;
    for (const QVariant& group : jsonToMap(groups)) {
        for (const QVariant& type : enginefeatures::typesOf(group))
            ids.append(type.toMap().value(enginefeatures::typeId()).toString());
    }
    return ids;
}

bool isBareFieldList(const QString& schema)
{
    return !schema.contains(prefsteps::SCHEMA_WORD);
}

AdaptedPrefs adaptDlpPrefs(const QString& schema, const QString& defaults, const QString& features,
                           const QStringList& fileTypeIds)
{
    using namespace prefsteps;
    const QStringList metadataTypes = jsonToMap(features).value(METADATA_REMOVAL).toStringList();
    QVariantList fields = jsonToList(schema);
    QVariantMap adaptedDefaults = jsonToMap(defaults);
    for (QVariant& field : fields) {
        const QVariantMap map = field.toMap();
        const QString id = map.value(FIELD_ID).toString();
        if (id == WATERMARK) {
            field = withWatermarkDefault(map);
            adaptedDefaults.insert(WATERMARK_TEXT_KEY, watermarkTextDefault());
        } else if (id == METADATA_REMOVAL) {
            field = withKnownMetadataTypes(map, fileTypeIds, metadataTypes, &adaptedDefaults);
        }
    }
    const QByteArray indented = QJsonDocument(QJsonArray::fromVariantList(fields)).toJson(QJsonDocument::Indented);
    return {QString::fromUtf8(indented).remove(QLatin1Char('\n')), mapToJson(adaptedDefaults)};
}

QString dlpSchemaText(const QString& adaptedSchema, const QString& reportedSchema)
{
    if (!adaptedSchema.isEmpty())
        return adaptedSchema;
    if (reportedSchema.indexOf(prefsteps::SCHEMA_WORD) > 0)
        return listToJson(jsonToMap(reportedSchema).value(prefsteps::SCHEMA_WORD).toList());
    return reportedSchema;
}

QString dlpDefaultsText(const QString& adaptedDefaults, const QString& reportedDefaults)
{
    if (!adaptedDefaults.isEmpty())
        return adaptedDefaults;
    QVariantMap map = jsonToMap(reportedDefaults);
    if (!map.contains(prefsteps::WATERMARK_TEXT_KEY))
        return reportedDefaults;
    map.insert(prefsteps::WATERMARK_TEXT_KEY, watermarkTextDefault());
    return mapToJson(map);
}

} // namespace tesk::core::engineprefs
