/*
 * Feeds engine status maps to a CoreStatusManager and checks the preference sets it derives for
 * vulnerability, sanitization and DLP engines, along with the DS_CONFIG conversions it publishes
 * to the rules. The tests build maps with engine(), send them through PublishingManager::report,
 * and compare the answers as PrefsText, the published value as JSON and the captured log lines by
 * id. A report replaces the whole set of engines, so the table tests load an accepted set first
 * and then check what a row leaves of it. The last tests cover the choice among engines, the
 * reload of one engine and exceptions during the check.
 */
#include "core/status/corestatusmanager.h"

#include "common/foundation/exception.h"
#include "common/foundation/logtestsupport.h"
#include "core/engines/engineprefs_p.h"
#include "statustestsupport.h"
#include "support/qtprinters.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

namespace tesk::core::engineprefs {

// Stands in for the schema configuration of preference checks made on the
// constructing thread while it lives.
class SchemaConfigLoadTestAccess
{
public:
    explicit SchemaConfigLoadTestAccess(SchemaConfigLoad::StandIn standIn) { SchemaConfigLoad::t_standIn = standIn; }
    ~SchemaConfigLoadTestAccess() { SchemaConfigLoad::t_standIn = nullptr; }
    SchemaConfigLoadTestAccess(const SchemaConfigLoadTestAccess&) = delete;
    SchemaConfigLoadTestAccess& operator=(const SchemaConfigLoadTestAccess&) = delete;
};

} // namespace tesk::core::engineprefs

// The helpers of this file would clash with those of the other status tests
// in a unity batch.
namespace corestatusmanager_prefs_test {

using statustest::compact;
using statustest::jsonArray;
using statustest::PublishingManager;
using tesk::core::EnginePrefs;

// Type numbers as engine() puts them into a status map; the manager sorts engines into kinds by
// them. The enum is unscoped and has quint32 beneath it, so a name passes to engine() without a
// cast.
enum : quint32 { FILETYPE = 2, DS = 4, VULNERABILITY = 5, DLP = 7 };

const QString WATERMARK_DEFAULT = QStringLiteral("${client_ip}_${datetime}_${dataid}");

// An active engine reporting these texts; an empty text is not reported.
QVariantMap engine(quint32 type, const QString& features, const QString& schema = QString(),
                   const QString& defaults = QString(), bool active = true)
{
    QVariantMap status = statustest::engineStatus(type, QStringLiteral("1.0"), active, features);
    // With an empty argument the key stays out of the map altogether, so the rows "no schema" and
    // "empty defaults" test a missing key. The record then falls back to its own empty text.
    if (!schema.isEmpty())
        status.insert(tesk::ekm::status::prefSchema(), schema);
    if (!defaults.isEmpty())
        status.insert(tesk::ekm::status::prefDefault(), defaults);
    return status;
}

// Text that does not parse gives a null document and so an empty object. A typing error in an
// expected literal thus reads as {} and shows up as a failed comparison, not as a parse error.
QJsonObject jsonObject(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Overload beside the array version taken from statustest. QJsonObject keeps its keys sorted, so
// two objects with the same content give the same text whatever order their literals were written
// in.
std::string compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// The preference set as compact JSON texts, for one comparison per row.
struct PrefsText
{
    bool valid;
    std::string schema;
    std::string defaults;

    // Takes the actual side of a comparison through JSON. That keeps booleans, numbers and texts
    // apart but loses the exact variant type, such as int against double or a string list against
    // a variant list; tests that care about those check typeId themselves.
    explicit PrefsText(const EnginePrefs& prefs)
        : valid(prefs.valid)
        , schema(compact(QJsonArray::fromVariantList(prefs.schema)))
        , defaults(compact(QJsonObject::fromVariantMap(prefs.defaults)))
    {
    }
    // The expected side is parsed and written out again, so line breaks, spaces and key order in
    // the literals of the tables do not matter. The order of fields within a schema list still
    // does.
    PrefsText(bool valid, const char* schema, const char* defaults)
        : valid(valid)
        , schema(compact(jsonArray(schema)))
        , defaults(compact(jsonObject(defaults)))
    {
    }
    bool operator==(const PrefsText& other) const
    {
        return valid == other.valid && schema == other.schema && defaults == other.defaults;
    }
};

// GoogleTest finds this function through the argument's namespace and calls it when a comparison
// fails. Without it the message would show the bytes of the struct instead of the two JSON texts.
void PrintTo(const PrefsText& prefs, std::ostream* os)
{
    *os << (prefs.valid ? "valid " : "not valid ") << prefs.schema << ' ' << prefs.defaults;
}

// A warning of the preference check: its id and the text its line holds.
struct Warning
{
    // Zero means that no warning is expected: it equals none of the ids that expectWarnings goes
    // through, so that function then demands that all three are absent.
    quint64 id = 0;
    QString text;
};

// The line of each expected warning is there once, and no other warning of
// the check.
void expectWarnings(const QList<QString>& lines, const Warning& expected, const char* name)
{
    // The three ids stand for the three ways a check can refuse: 4613 for a schema that is not
    // JSON, 4614 for defaults that are not JSON, and 4615 for a pair that the schema configuration
    // rejects. A row expecting 4614 also fails if 4613 or 4615 is logged.
    for (const quint64 id : {4613, 4614, 4615}) {
        const QList<QString> found = testsupport::linesOf(lines, id);
        if (id != expected.id) {
            // value(0) gives an empty text for an empty list, so building the message does no harm
            // when nothing was found.
            EXPECT_TRUE(found.isEmpty()) << name << ": " << found.value(0).toStdString();
            continue;
        }
        // Guards the calls of first() below, which need a non-empty list. The assertion leaves
        // this helper but not the calling test, which goes on with its next row.
        ASSERT_EQ(found.size(), 1) << name;
        EXPECT_TRUE(found.first().startsWith(QLatin1String("[WARNING]")))
            << name << ": " << found.first().toStdString();
        EXPECT_TRUE(found.first().contains(expected.text)) << name << ": " << found.first().toStdString();
    }
}

// --- vulnerability ---

TEST(CoreStatusManagerPrefsTest, NothingIsOfferedBeforeTheFirstEngineEvent)
{
    tesk::core::CoreStatusManager manager;
    for (const EnginePrefs& prefs : {manager.getVulnerabilityPrefs(), manager.getDsPrefs(), manager.getDlpPrefs()})
        EXPECT_EQ(PrefsText(prefs), PrefsText(false, "[]", "{}"));
}

TEST(CoreStatusManagerPrefsTest, AnActiveVulnerabilityEngineOffersTheTwoFixedFields)
{
    // The complete answer expected for this kind of engine. It is compared as variants instead of
    // PrefsText, and the order of the two fields counts.
    const QVariantList fields{
        QVariantMap{{"type", "select"},
                    {"display_name", "Severity threshold"},
                    {"id", "severity_threshold"},
                    {"unique", true},
                    {"labels", QStringList{"Low", "Moderate", "Important", "Critical"}},
                    {"values", QStringList{"LOW", "MODERATE", "IMPORTANT", "CRITICAL"}},
                    {"default_value", "LOW"}},
        QVariantMap{{"type", "number"},
                    {"display_name", "File-Based Vulnerability Assessment timeout"},
                    {"id", "timeout_vulnerability_scanning"},
                    {"min", 1},
                    {"max", 60},
                    {"unit", "min"},
                    {"default_value", 1}},
    };
    // Whatever the engines report of their own.
    const QVariantMap first = engine(VULNERABILITY, R"({"x": 1})", R"({"schema": [{"id": "a"}]})", R"({"a": 1})");
    // Texts that would fail as JSON do no harm here, since the vulnerability fields do not come
    // from the engine. The set stays valid with this engine present.
    const QVariantMap second = engine(VULNERABILITY, QString(), "not json", "not json");

    PublishingManager publishing;
    publishing.report({{"quenta_1_linux", first}});
    const EnginePrefs one = publishing.manager.getVulnerabilityPrefs();
    EXPECT_TRUE(one.valid);
    EXPECT_EQ(one.schema, fields);
    EXPECT_TRUE(one.defaults.isEmpty());
    // Equal variants may still differ in type: the form reads these as such.
    const QVariantMap severity = one.schema.value(0).toMap();
    // QVariant compares numbers by value across numeric types, so the equality above would also
    // hold for a 1 stored as a double or a 64-bit integer. The checks of typeId close that gap.
    const QVariantMap timeout = one.schema.value(1).toMap();
    EXPECT_EQ(severity.value("unique").typeId(), QMetaType::Bool);
    for (const char* key : {"min", "max", "default_value"})
        EXPECT_EQ(timeout.value(key).typeId(), QMetaType::Int) << key;

    // A second active engine neither doubles the fields nor changes them; the answer depends on
    // there being an active engine, not on how many there are.
    publishing.report({{"quenta_1_linux", first}, {"quenta_1_windows", second}});
    const EnginePrefs two = publishing.manager.getVulnerabilityPrefs();
    EXPECT_TRUE(two.valid);
    EXPECT_EQ(two.schema, fields);
    EXPECT_TRUE(two.defaults.isEmpty());

    // This report names one inactive engine and drops the other, so no active one is left and the
    // fields offered before must disappear.
    publishing.report({{"quenta_1_linux", engine(VULNERABILITY, {}, {}, {}, false)}});
    EXPECT_EQ(PrefsText(publishing.manager.getVulnerabilityPrefs()), PrefsText(false, "[]", "{}"));
}

// --- sanitization ---

// File-type groups as a file-type engine reports them, with ids and
// extensions in mixed case.
const char* const DS_FILE_TYPES = R"({
    "D": {"description": "Documents", "types": [
        {"id": "DOCX", "description": "Word document", "extensions": "DOCX,DOCM"},
        {"id": "pdf", "description": "Adobe PDF", "extensions": ""},
        {"id": "xlsx", "description": "Excel workbook", "extensions": "xlsx"}]},
    "I": {"description": "Images", "types": [
        {"id": "png", "description": "PNG image", "extensions": "png"}]},
    "W": {"description": "Web pages", "types": [
        {"id": "Html", "description": "HTML document", "extensions": "HTM,html"},
        {"id": "HTML", "description": "HTML page", "extensions": ""}]}})";

// The object form of a schema, with the field list under "schema". One boolean field is enough for
// the table: false as its default is accepted, while the text "yes" is refused.
const char* const DS_SCHEMA = R"({"schema": [{"id": "keep_macros", "type": "bool", "display_name": "Keep macros"}]})";
const char* const DS_DEFAULTS = R"({"keep_macros": false})";
// Source type to its possible targets. There is no entry for xlsx or png, so these types drop out
// of the conversions, and with png goes the whole images group. The key "htm/html" serves any html
// type that has no "html" key of its own.
const char* const DS_FEATURES = R"({"docx": ["pdf", "docx"], "pdf": ["pdf"], "htm/html": ["pdf"]})";

// Checks two results that come from the same report but do not depend on each other: the
// preference set from schema and defaults, and the conversions from the engine's features and the
// file-type groups. The row "conversions by group" has invalid preferences and still publishes
// conversions.
TEST(CoreStatusManagerPrefsTest, SanitizationPreferencesAndConversions)
{
    struct Case
    {
        const char* name;
        QVariantMap engines;
        PrefsText prefs;
        const char* conversions;
        // Left as {} where the check must stay silent, which includes the rows whose schema text
        // cannot be used.
        Warning warning;
    };
    const QString quarl = QStringLiteral("engine_name='Quarl CDR'");
    // The rows separate a missing schema from an unusable one. Without a schema the set is not
    // valid and nothing is logged; with an unreadable one, such as "[{", the field list is empty
    // and the defaults pass unchanged. The defaults are held to more: they must be JSON, or 4614
    // follows, and must suit the fields, or 4615 follows. Conversions need an active sanitization
    // engine with readable features as well as file types to match them with.
    const QList<Case> cases = {
        {"no engines", {}, {false, "[]", "{}"}, "[]", {}},
        {"accepted", {{"ds_1_linux", engine(DS, QString(), DS_SCHEMA, DS_DEFAULTS)}},
         {true, R"([{"id": "keep_macros", "type": "bool", "display_name": "Keep macros"}])", DS_DEFAULTS}, "[]", {}},
        // Checked as a list page without fields, which takes any values.
        {"a schema object without schema", {{"ds_1_linux", engine(DS, QString(), R"({"fields": []})", DS_DEFAULTS)}},
         {true, "[]", DS_DEFAULTS}, "[]", {}},
        {"a schema that is not json", {{"ds_1_linux", engine(DS, QString(), "[{", DS_DEFAULTS)}},
         {true, "[]", DS_DEFAULTS}, "[]", {}},
        {"a schema list that is not a list",
         {{"ds_1_linux", engine(DS, QString(), R"({"schema": {"id": "keep_macros"}})", DS_DEFAULTS)}},
         {true, "[]", DS_DEFAULTS}, "[]", {}},
        {"no schema", {{"ds_1_linux", engine(DS, QString(), QString(), DS_DEFAULTS)}}, {false, "[]", "{}"}, "[]", {}},
        {"empty defaults", {{"ds_1_linux", engine(DS, QString(), DS_SCHEMA, QString())}}, {false, "[]", "{}"}, "[]",
         {4614, "Engine preference default is invalid JSON, " + quarl}},
        {"defaults that are not json", {{"ds_1_linux", engine(DS, QString(), DS_SCHEMA, "{")}},
         {false, "[]", "{}"}, "[]", {4614, quarl}},
        {"a default the schema configuration refuses",
         {{"ds_1_linux", engine(DS, QString(), DS_SCHEMA, R"({"keep_macros": "yes"})")}}, {false, "[]", "{}"}, "[]",
         {4615, "Invalid engine preferences found, " + quarl + ", error='Invalid item for type: crudpage, "}},
        {"an inactive engine", {{"ds_1_linux", engine(DS, DS_FEATURES, DS_SCHEMA, DS_DEFAULTS, false)},
                                {"filetype_1_linux", engine(FILETYPE, DS_FILE_TYPES)}},
         {false, "[]", "{}"}, "[]", {}},
        // Whatever the check gives: html in any case through "htm/html",
        // extensions lower-cased or left out, the images group left out.
        {"conversions by group",
         {{"ds_1_linux", engine(DS, DS_FEATURES, DS_SCHEMA, QString())},
          {"filetype_1_linux", engine(FILETYPE, DS_FILE_TYPES)}},
         {false, "[]", "{}"},
         R"json([{"id": "D", "group": "Documents", "conversions": [
                {"from": "docx", "to": ["pdf", "docx"], "display_name": "Word document (docx,docm)"},
                {"from": "pdf", "to": ["pdf"], "display_name": "Adobe PDF"}]},
             {"id": "W", "group": "Web pages", "conversions": [
                {"from": "html", "to": ["pdf"], "display_name": "HTML document (htm,html)"},
                {"from": "html", "to": ["pdf"], "display_name": "HTML page"}]}])json",
         {4614, quarl}},
        {"html by its own key first",
         {{"ds_1_linux", engine(DS, R"({"html": ["txt"], "htm/html": ["pdf"]})")},
          {"filetype_1_linux", engine(FILETYPE, R"({"W": {"description": "Web", "types": [
              {"id": "HTML", "description": "HTML page", "extensions": "html"}]}})")}},
         {false, "[]", "{}"}, R"json([{"id": "W", "group": "Web", "conversions": [
             {"from": "html", "to": ["txt"], "display_name": "HTML page (html)"}]}])json",
         {}},
        {"features that are not json",
         {{"ds_1_linux", engine(DS, "docx")}, {"filetype_1_linux", engine(FILETYPE, DS_FILE_TYPES)}},
         {false, "[]", "{}"}, "[]", {}},
        {"no file-type engine", {{"ds_1_linux", engine(DS, DS_FEATURES)}}, {false, "[]", "{}"}, "[]", {}},
    };
    // Every row replaces what an accepted engine with conversions left.
    const QVariantMap accepted{{"ds_1_linux", engine(DS, DS_FEATURES, DS_SCHEMA, DS_DEFAULTS)},
                               {"filetype_1_linux", engine(FILETYPE, DS_FILE_TYPES)}};
    for (const Case& c : cases) {
        // A new manager for each row keeps the records and published values of one row out of the
        // next.
        PublishingManager publishing;
        publishing.report(accepted);
        // Most rows expect an empty, invalid set. Unless the set was valid before, such a row
        // would pass without showing that anything was taken back.
        ASSERT_TRUE(publishing.manager.getDsPrefs().valid);
        // The two groups are documents and web pages. This proves that the rows expecting "[]"
        // really had a list to clear.
        ASSERT_EQ(publishing.published("DS_CONFIG").size(), 2);

        testsupport::LogCapture capture;
        publishing.report(c.engines);
        EXPECT_EQ(PrefsText(publishing.manager.getDsPrefs()), c.prefs) << c.name;
        const QVariant published = publishing.rules.getMappingValue("DS_CONFIG");
        // An invalid variant would turn into an empty JSON array just as an empty list does. The
        // type check makes sure that a list is published even when there is nothing to convert.
        EXPECT_EQ(published.typeId(), QMetaType::QVariantList) << c.name;
        EXPECT_EQ(jsonArray(published), jsonArray(c.conversions)) << c.name << ": " << compact(jsonArray(published));
        expectWarnings(capture.sync(), c.warning, c.name);
    }
}

// The JSON comparison of the table above cannot tell a string list from a variant list holding
// strings, so this test reads the published value without that step.
TEST(CoreStatusManagerPrefsTest, ConversionTargetsAreTexts)
{
    PublishingManager publishing;
    publishing.report({{"ds_1_linux", engine(DS, DS_FEATURES)}, {"filetype_1_linux", engine(FILETYPE, DS_FILE_TYPES)}});
    // The value() and to...() calls give empty results where something is missing, so a wrong
    // shape ends in failed expectations instead of a crash. The path leads to the first group,
    // documents, and its first conversion, from docx.
    const QVariantMap conversion = publishing.rules.getMappingValue("DS_CONFIG")
                                       .toList()
                                       .value(0)
                                       .toMap()
                                       .value("conversions")
                                       .toList()
                                       .value(0)
                                       .toMap();
    EXPECT_EQ(conversion.value("to").typeId(), QMetaType::QStringList);
    EXPECT_EQ(conversion.value("to").toStringList(), QStringList({"pdf", "docx"}));
}

// --- DLP ---

const char* const DLP_FILE_TYPES = R"({"D": {"types": [{"id": "DOCX"}, {"id": "PDF"}]}})";
// Type ids are in upper case here and in the file types, while the schema spells its field ids in
// lower case, so fitting has to match them without regard to case.
const char* const DLP_FEATURES = R"({"metadata_removal": ["DOCX", "XLSX"]})";
// On one line each, as the debug line shows them.
const char* const DLP_FIELDS =
    R"([{"id": "watermark", "type": "feature", "fields": [)"
    R"({"id": "enabled", "type": "bool"}, {"id": "text", "type": "string"}]}, )"
    R"({"id": "metadata_removal", "type": "feature", "fields": [)"
    R"({"id": "docx", "type": "bool"}, {"id": "pdf", "type": "bool"}, {"id": "xlsx", "type": "bool"}]}])";
// Keys join feature and field with a dot. The entry for the watermark text is left out on purpose:
// the fitted rows must gain it, the others must not.
const char* const DLP_DEFAULTS = R"({"watermark.enabled": false, "metadata_removal.docx": true, )"
                                 R"("metadata_removal.pdf": true, "metadata_removal.xlsx": true})";

// Covers how a DLP engine's preferences are fitted to the file types at hand, and which input
// stops the check. Each row also compares the debug line that announces the engine with what the
// engine reported.
TEST(CoreStatusManagerPrefsTest, DlpPreferences)
{
    struct Case
    {
        const char* name;
        QVariantMap engines;
        PrefsText prefs;
        Warning warning;
    };
    const QString wardex = QStringLiteral("engine_name='Wardex DLP'");
    const QVariantMap fileTypes = engine(FILETYPE, DLP_FILE_TYPES);
    // The object form of a schema with a single watermark field, as against the bare list in
    // DLP_FIELDS.
    const QString objectForm = QStringLiteral(R"({"schema": [{"id": "watermark", "type": "feature", "fields": [)"
                                              R"({"id": "text", "type": "string"}]}]})");
    // The expected fields equal the reported ones: with the object form no "default_value" is
    // written into the field, even in the row where the watermark text among the defaults is
    // replaced.
    const char* const objectFields = R"([{"id": "watermark", "type": "feature", "fields": [
        {"id": "text", "type": "string"}]}])";
    // Fitting needs both DLP features and an active file-type engine. A metadata field then stays
    // if its type is online and removable: online are docx and pdf, removable are docx and xlsx,
    // so docx remains, in the schema and in the defaults. Fitting comes before the defaults are
    // judged, so empty defaults pass once the watermark text has been added, while unfitted they
    // give 4614. Unlike for sanitization, a schema that is not JSON is refused here, with 4613.
    const QList<Case> cases = {
        // pdf is not removable, xlsx not online; the watermark text gets its
        // default although the defaults lacked it.
        {"a bare list fitted to the online types",
         {{"dlp_1_linux", engine(DLP, DLP_FEATURES, DLP_FIELDS, DLP_DEFAULTS)}, {"filetype_1_linux", fileTypes}},
         {true, R"([{"id": "watermark", "type": "feature", "fields": [{"id": "enabled", "type": "bool"},
              {"id": "text", "type": "string", "default_value": "${client_ip}_${datetime}_${dataid}"}]},
              {"id": "metadata_removal", "type": "feature", "fields": [{"id": "docx", "type": "bool"}]}])",
          R"({"watermark.enabled": false, "watermark.text": "${client_ip}_${datetime}_${dataid}",
              "metadata_removal.docx": true})"},
         {}},
        {"a bare list mentioning schema",
         {{"dlp_1_linux",
           engine(DLP, DLP_FEATURES, R"([{"id": "a", "type": "bool", "description": "as the schema says"}])",
                  R"({"a": true})")},
          {"filetype_1_linux", fileTypes}},
         {true, "[]", R"({"a": true})"}, {}},
        {"the object form with a watermark text default",
         {{"dlp_1_linux", engine(DLP, DLP_FEATURES, objectForm, R"({"watermark.text": "mine", "other": 1})")},
          {"filetype_1_linux", fileTypes}},
         {true, objectFields, R"({"watermark.text": "${client_ip}_${datetime}_${dataid}", "other": 1})"}, {}},
        {"the object form without one",
         {{"dlp_1_linux", engine(DLP, DLP_FEATURES, objectForm, R"({"other": 1})")}}, {true, objectFields,
                                                                                       R"({"other": 1})"},
         {}},
        // Not fitted: every metadata field stays, no watermark default.
        {"no dlp features",
         {{"dlp_1_linux", engine(DLP, QString(), DLP_FIELDS, DLP_DEFAULTS)}, {"filetype_1_linux", fileTypes}},
         {true, DLP_FIELDS, DLP_DEFAULTS}, {}},
        {"no file-type engine", {{"dlp_1_linux", engine(DLP, DLP_FEATURES, DLP_FIELDS, DLP_DEFAULTS)}},
         {true, DLP_FIELDS, DLP_DEFAULTS}, {}},
        {"empty defaults, not fitted", {{"dlp_1_linux", engine(DLP, QString(), DLP_FIELDS, QString())}},
         {false, "[]", "{}"}, {4614, "Engine preference default is invalid JSON, " + wardex}},
        {"empty defaults, fitted",
         {{"dlp_1_linux", engine(DLP, DLP_FEATURES, R"([{"id": "watermark", "type": "feature"}])", QString())},
          {"filetype_1_linux", fileTypes}},
         {true, R"([{"id": "watermark", "type": "feature", "fields": []}])",
          R"({"watermark.text": "${client_ip}_${datetime}_${dataid}"})"},
         {}},
        {"a schema that is not json", {{"dlp_1_linux", engine(DLP, DLP_FEATURES, "[{", DLP_DEFAULTS)}},
         {false, "[]", "{}"}, {4613, "Engine preferences schema is invalid JSON, " + wardex}},
        {"a schema the schema configuration refuses",
         {{"dlp_1_linux", engine(DLP, DLP_FEATURES, R"([{"id": "watermark"}])", DLP_DEFAULTS)}},
         {false, "[]", "{}"},
         {4615, "Invalid engine preferences found, " + wardex +
                    ", error='Invalid schema, no id or type set for a field of \"group.page.crudpage\"!'"}},
        {"no schema", {{"dlp_1_linux", engine(DLP, DLP_FEATURES, QString(), DLP_DEFAULTS)}}, {false, "[]", "{}"},
         {}},
        {"no dlp engine", {{"filetype_1_linux", fileTypes}}, {false, "[]", "{}"}, {}},
    };
    const QVariantMap accepted{{"dlp_1_linux", engine(DLP, DLP_FEATURES, DLP_FIELDS, DLP_DEFAULTS)},
                               {"filetype_1_linux", fileTypes}};
    for (const Case& c : cases) {
        PublishingManager publishing;
        publishing.report(accepted);
        // Makes sure there is a valid set to lose, so that the rows ending in an invalid one prove
        // a change.
        ASSERT_TRUE(publishing.manager.getDlpPrefs().valid);

        // Starts after the accepted report, which announces the engine as well. With that line
        // included, the count of 4612 below would be two instead of one.
        testsupport::LogCapture capture;
        publishing.report(c.engines);
        EXPECT_EQ(PrefsText(publishing.manager.getDlpPrefs()), c.prefs) << c.name;
        // Kept in a variable because two checks read it: the one for warnings and the one for the
        // debug line.
        const QList<QString> lines = capture.sync();
        expectWarnings(lines, c.warning, c.name);

        // Every engine with a schema is announced with what it reported.
        const tesk::core::CoreEngineStatus dlp = publishing.manager.getEngineStatus("dlp_1_linux");
        const QList<QString> found = testsupport::linesOf(lines, 4612);
        // An engine that is not registered gives an empty record, so the row "no dlp engine" ends
        // up here together with "no schema". Neither may be announced.
        if (dlp.prefSchema.isEmpty()) {
            EXPECT_TRUE(found.isEmpty()) << c.name;
            continue;
        }
        ASSERT_EQ(found.size(), 1) << c.name;
        EXPECT_TRUE(found.first().startsWith(QLatin1String("[DEBUG  ]"))) << found.first().toStdString();
        // Schema and defaults must appear as reported, not as fitted. The form of arg() with two
        // texts fills both places in one pass, so a percent sign in the first text would not be
        // taken for a place marker.
        EXPECT_TRUE(found.first().contains(QStringLiteral("(core.config) Found Wardex DLP, checking preferences, "
                                                          "schema='%1', defaults='%2'")
                                               .arg(dlp.prefSchema, dlp.prefDefault)))
            << c.name << ": " << found.first().toStdString();
    }
}

// --- choice of engine, reload, exceptions ---

TEST(CoreStatusManagerPrefsTest, OfTwoActiveEnginesOfAKindTheFirstByStoreKeyServes)
{
    // These three helpers write the name of a platform into a field id or a group description, so
    // that the answer tells which engine it came from.
    const auto dsSchema = [](const char* id) {
        return QStringLiteral(R"({"schema": [{"id": "%1", "type": "bool"}]})").arg(QLatin1String(id));
    };
    const auto dlpSchema = [](const char* id) {
        return QStringLiteral(R"([{"id": "%1", "type": "bool"}])").arg(QLatin1String(id));
    };
    const auto groups = [](const char* description) {
        return QStringLiteral(R"({"D": {"description": "%1", "types": [{"id": "pdf"}]}})")
            .arg(QLatin1String(description));
    };
    // The aix engine has the lowest store key but is inactive and so passed over. Of the other
    // two, linux comes before windows although it is reported as ds_3 against ds_2, because the
    // number is not part of the key.
    PublishingManager publishing;
    // Store keys ds_#_aix < ds_#_linux < ds_#_windows, whatever the versions.
    publishing.report({
        {"ds_1_aix", engine(DS, R"({"pdf": ["aix"]})", dsSchema("aix"), "{}", false)},
        {"ds_2_windows", engine(DS, R"({"pdf": ["windows"]})", dsSchema("windows"), "{}")},
        {"ds_3_linux", engine(DS, R"({"pdf": ["linux"]})", dsSchema("linux"), "{}")},
        {"dlp_2_windows", engine(DLP, QString(), dlpSchema("windows"), "{}")},
        {"dlp_1_linux", engine(DLP, QString(), dlpSchema("linux"), "{}")},
        {"filetype_1_windows", engine(FILETYPE, groups("Windows documents"))},
        {"filetype_2_linux", engine(FILETYPE, groups("Linux documents"))},
    });
    EXPECT_EQ(publishing.manager.getDsPrefs().schema.value(0).toMap().value("id").toString(), QStringLiteral("linux"));
    EXPECT_EQ(publishing.manager.getDlpPrefs().schema.value(0).toMap().value("id").toString(), QStringLiteral("linux"));
    // Targets come from the linux sanitization engine and the group name from the linux file-type
    // engine, each kind being chosen for itself. The display name is empty because the type
    // reports neither a description nor extensions.
    EXPECT_EQ(publishing.published("DS_CONFIG"), jsonArray(R"([{"id": "D", "group": "Linux documents",
        "conversions": [{"from": "pdf", "to": ["linux"], "display_name": ""}]}])"))
        << compact(publishing.published("DS_CONFIG"));
}

TEST(CoreStatusManagerPrefsTest, ReloadingASanitizationEngineRebuildsItsDataAloneAndNotifiesNobody)
{
    PublishingManager publishing;
    // Declared before the listener, which keeps their addresses, so that they are destroyed after
    // it.
    QStringList notified;
    std::mutex notifiedLock;
    statustest::RecordingListener listener(QStringLiteral("health"), {QStringLiteral("set_engine_status")}, &notified,
                                           &notifiedLock);
    publishing.manager.addListener(&listener);
    publishing.report({{"ds_1_linux", engine(DS, DS_FEATURES, DS_SCHEMA, DS_DEFAULTS)},
                       {"dlp_1_linux", engine(DLP, QString(), DLP_FIELDS, DLP_DEFAULTS)},
                       {"filetype_1_linux", engine(FILETYPE, DS_FILE_TYPES)}});
    // Drops the entries from registration and from the report above; whatever appears later must
    // come from a reload.
    notified.clear();
    // Markers show which values a rebuild publishes again.
    for (const char* key : {"AV_COMPRESSION_CONFIG", "FG_CONFIG", "DS_CONFIG"})
        publishing.rules.addMappingValue(key, QVariantList{"marker"});

    struct Case
    {
        const char* engineId;
        bool rebuilt;
    };
    // The order matters: the last row overwrites the marker in DS_CONFIG, while the rows before it
    // need it in place. "DS_1_linux" shows that an id in another case does not match, and the DLP
    // engine that a reload leaves other kinds alone.
    for (const Case& c : {Case{"DS_1_linux", false}, Case{"dlp_1_linux", false}, Case{"ds_1_linux", true}}) {
        testsupport::LogCapture capture;
        publishing.manager.reloadEngineConfig(c.engineId);
        // Two entries are the rebuilt groups of documents and web pages; one entry is the marker,
        // still untouched.
        EXPECT_EQ(publishing.published("DS_CONFIG").size(), c.rebuilt ? 2 : 1) << c.engineId;
        EXPECT_EQ(publishing.published("AV_COMPRESSION_CONFIG"), jsonArray(R"(["marker"])")) << c.engineId;
        EXPECT_EQ(publishing.published("FG_CONFIG"), jsonArray(R"(["marker"])")) << c.engineId;
        // A new DLP check would announce its engine with this id, so its absence shows that the
        // DLP preferences were not worked out again.
        EXPECT_TRUE(testsupport::linesOf(capture.sync(), 4612).isEmpty()) << c.engineId;
        EXPECT_TRUE(notified.isEmpty()) << c.engineId;
    }
    EXPECT_TRUE(publishing.manager.getDsPrefs().valid);
}

TEST(CoreStatusManagerPrefsTest, OnlyExceptionsOtherThanOursLeaveTheRebuild)
{
    const QVariantMap engines{{"ds_1_linux", engine(DS, QString(), DS_SCHEMA, DS_DEFAULTS)}};
    {
        // Throws the project's own exception type in place of the real check. The manager must
        // treat it as a refusal: log its text, leave the set invalid and let the caller go on.
        const tesk::core::engineprefs::SchemaConfigLoadTestAccess refusing(
            [](const QVariantMap&, const QVariantMap&) { throw tesk::Exception(QStringLiteral("refused here"), 0); });
        testsupport::LogCapture capture;
        PublishingManager publishing;
        EXPECT_NO_THROW(publishing.report(engines));
        EXPECT_NO_THROW(publishing.manager.reloadEngineConfig("ds_1_linux"));
        EXPECT_FALSE(publishing.manager.getDsPrefs().valid);
        // One line from the report and one from the reload, so both paths run the check and handle
        // the exception alike.
        EXPECT_EQ(testsupport::linesOf(capture.sync(), 4615, "error='refused here'").size(), 2);
    }
    {
        // Any other exception type must reach the caller from both paths, since it does not stand
        // for refused preferences.
        const tesk::core::engineprefs::SchemaConfigLoadTestAccess failing(
            [](const QVariantMap&, const QVariantMap&) { throw std::runtime_error("out of order"); });
        PublishingManager publishing;
        EXPECT_THROW(publishing.report(engines), std::runtime_error);
        EXPECT_THROW(publishing.manager.reloadEngineConfig("ds_1_linux"), std::runtime_error);
        // The record is stored all the same.
        EXPECT_TRUE(publishing.manager.isEngineOnline("ds_1_linux"));
    }
    PublishingManager publishing;
    publishing.report(engines);
    EXPECT_TRUE(publishing.manager.getDsPrefs().valid);
}

} // namespace corestatusmanager_prefs_test
