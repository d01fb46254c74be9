#pragma once

// The text-level steps by which the agent pool and the core status manager
// turn the preference schema and defaults an engine reports into checked
// preferences: the check in a throw-away schema configuration and the
// fitting of a DLP engine's preferences to the online file types. Pure
// functions of their arguments (the check only logs); any thread.

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

namespace tesk::core::engineprefs {

// The product a DLP engine's preferences are checked as.
inline QString dlpEngineId() { return QStringLiteral("dlp"); }
inline QString dlpEngineName() { return QStringLiteral("Wardex DLP"); }
// The text-template placeholders a watermark text defaults to.
inline QString watermarkTextDefault() { return QStringLiteral("${client_ip}_${datetime}_${dataid}"); }

// The schema document an engine's preference fields are checked with: one
// list page holding the fields, in one page of one page group.
QVariantMap prefSchemaDocument(const QVariantList& fields, const QString& engineId, const QString& engineName);
// The value document of the engine's default values for that list page.
QVariantMap prefValuesDocument(const QVariantMap& values);

// The WARNING ids a caller's check logs its refusals with, and the name of
// the parameter that carries the engine name.
struct PrefCheckLog
{
    quint64 schemaNotJson;
    quint64 defaultsNotJson;
    quint64 refused;
    QString engineNameParameter;
};

// Whether the schema (UTF-8 JSON; its array holds the fields, an object none)
// and the defaults (UTF-8 JSON; its object holds the values, an array none)
// load as the fields and stored values of a list page into a throw-away
// schema configuration, which checks them as it checks any list page. A text
// that is not JSON, or a tesk::Exception of the schema configuration, is
// logged as `log` says and gives false; any other exception reaches the
// caller.
bool isPrefValid(const QByteArray& schema, const QByteArray& defaults, const QString& engineId,
                 const QString& engineName, const PrefCheckLog& log);

// The "id" texts of every type of a file-type engine's group document,
// groups in key order and types in document order, case unchanged; none
// for a text that is not a JSON object.
QStringList fileTypeIds(const QString& groups);

// Whether a DLP schema text may be a bare field list to fit: one that
// mentions "schema" anywhere is taken as the object form.
bool isBareFieldList(const QString& schema);

// A DLP engine's preferences fitted to the online file types, as texts.
struct AdaptedPrefs
{
    QString schema;
    QString defaults;
};

// Fits the bare field list `schema` (JSON) and the defaults (a JSON object)
// of a DLP engine: the "metadata_removal" item keeps the fields whose
// upper-case id is both among fileTypeIds and in the "metadata_removal" list
// of the engine's features (JSON), and the defaults of the others go; the
// "watermark" item's "text" field and the default "watermark.text" get
// watermarkTextDefault(). The schema text is indented JSON with its line
// feeds removed, the defaults compact JSON. Texts that are not JSON count as
// an empty list or map.
AdaptedPrefs adaptDlpPrefs(const QString& schema, const QString& defaults, const QString& features,
                           const QStringList& fileTypeIds);

// The DLP schema to check: the adapted one when there is one; otherwise the
// reported one, whose object form gives its "schema" list as compact JSON.
QString dlpSchemaText(const QString& adaptedSchema, const QString& reportedSchema);
// The DLP defaults to check: the adapted ones when there are some;
// otherwise the reported ones, a "watermark.text" among them set to
// watermarkTextDefault() (then compact JSON).
QString dlpDefaultsText(const QString& adaptedDefaults, const QString& reportedDefaults);

} // namespace tesk::core::engineprefs
