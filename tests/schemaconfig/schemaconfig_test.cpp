/*
 * Builds schemas and value documents in memory or in temporary files, hands them to SchemaConfig
 * and compares what it returns or throws. A malformed schema is refused by the constructor, while
 * the value document is first judged in getDefaultConfig(), which checks the version, runs the
 * upgrade chain, fills in defaults and checks the values. The tests are tables of cases around
 * those two points, and refusals are compared by their full text, so a reworded message breaks
 * them. Small helpers wrap a list of fields or values into a complete document with one list page.
 */
#include "schemaconfig/schemaconfig.h"
#include "schemaconfig/schemaconfigupgrader.h"

#include "common/foundation/logtestsupport.h"
#include "schemaconfig/schemaconfigtestsupport.h"
#include "support/qtprinters.h"
#include "support/thrown.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using tesk::schemaconfig::SchemaConfig;
using tesk::schemaconfig::SchemaConfigUpgrader;
using testsupport::fromJson;
using testsupport::jsonMap;
using testsupport::thrownMessage;

namespace {

// The member of a value document that maps page paths to their entries. The schema has a member of
// the same name, which holds named lists of choices.
const QString CONFIG = QStringLiteral("config");
const QString VALUES = QStringLiteral("values");
// The ids from page group to page to list page, joined by dots. It has to match the ids written in
// onePageSchema(), or the values would belong to a page the schema does not declare.
const QString CRUD_PAGE_PATH = QStringLiteral("group.page.crudpage");

// The documents engine preferences are checked with: the engine's fields
// make up one list page and its defaults that page's "values".
QVariantMap onePageSchema(const QVariant& fields, double version = 1.0)
{
    // The placeholders are filled one after the other: the first arg() call replaces the lowest
    // marker, %1, and the second replaces %2. The fields come last, so a percent marker inside
    // their text is not replaced in turn.
    const QString text = QStringLiteral(R"({"version": %1, "product": {"id": "dlp", "display_name": "Wardex DLP"},
        "schema": [{"id": "group", "type": "pagegroup", "display_name": "pagegroup", "fields": [
            {"id": "page", "type": "page", "display_name": "page", "page_title": "page", "fields": [
                {"id": "crudpage", "type": "crudpage", "display_name": "crudpage", "fields": %2}]}]}]})");
    // An empty list becomes "[]" and a map becomes an object. The second form lets a test pass
    // fields that are not a list.
    const QByteArray fieldsJson = QJsonDocument::fromVariant(fields).toJson(QJsonDocument::Compact);
    // The temporary byte array lives until the end of this full expression, so the pointer stays
    // valid while jsonMap() runs.
    return jsonMap(text.arg(version).arg(QString::fromUtf8(fieldsJson)).toUtf8().constData());
}

// The version is kept as a double and the serial as an int. The page entry holds "values" and no
// "items", so any "items" in a loaded document were added by the store.
QVariantMap onePageValues(const QVariant& values, double version = 1.0)
{
    return {{QStringLiteral("config-serial"), 1}, {QStringLiteral("schema-version"), version},
        {CONFIG, QVariantMap{{CRUD_PAGE_PATH, QVariantMap{{VALUES, values}}}}}};
}

// A missing level turns into an empty map, so a page that is absent and a page without values give
// the same result here.
QVariantMap pageValues(const QVariantMap& document, const QString& path = CRUD_PAGE_PATH)
{
    return document.value(CONFIG).toMap().value(path).toMap().value(VALUES).toMap();
}

// The two fields a vulnerability-assessment engine offers.
const char* const VULNERABILITY_FIELDS = R"([
    {"type": "select", "display_name": "Severity threshold", "id": "severity_threshold", "unique": true,
     "labels": ["Low", "Moderate", "Important", "Critical"], "values": ["LOW", "MODERATE", "IMPORTANT", "CRITICAL"],
     "default_value": "LOW"},
    {"type": "number", "display_name": "File-Based Vulnerability Assessment timeout",
     "id": "timeout_vulnerability_scanning", "min": 1, "max": 60, "unit": "min", "default_value": 1}])";

// The first half compares a whole loaded document, the second half the values of an otherwise
// empty page and the number types of the two header members.
TEST(SchemaConfigTest, EnginePreferenceDocumentsLoadWithTheirDeclaredDefaults)
{
    // A DLP engine's fields after the watermark text got its default.
    const QVariant dlpFields = fromJson(R"([
        {"id": "watermark", "type": "group", "display_name": "Watermark", "fields": [
            {"id": "enabled", "type": "bool", "display_name": "Add a watermark"},
            {"id": "text", "type": "string", "display_name": "Text",
             "default_value": "${client_ip}_${datetime}_${dataid}"}]},
        {"id": "metadata_removal", "type": "group", "display_name": "Remove metadata", "fields": [
            {"id": "docx", "type": "bool", "display_name": "DOCX"},
            {"id": "pdf", "type": "bool", "display_name": "PDF", "default_value": false}]}])");
    // The values of a group's fields are not nested: "text" inside "watermark" is stored under the
    // single key "watermark.text".
    const SchemaConfig dlp(onePageSchema(dlpFields),
        onePageValues(jsonMap(R"({"watermark.enabled": true, "metadata_removal.docx": true})")), nullptr);
    // The two keys given stay as they are and the two declared defaults join them. A default of
    // false is written out like any other, and the entry gains an empty "items" list that the
    // input did not have.
    EXPECT_EQ(dlp.getDefaultConfig(), jsonMap(R"({"schema-version": 1.0, "config-serial": 1, "config": {
        "group.page.crudpage": {"items": [], "values": {"watermark.enabled": true,
            "watermark.text": "${client_ip}_${datetime}_${dataid}", "metadata_removal.docx": true,
            "metadata_removal.pdf": false}}}})"));

    // With no values given, the result consists of the two declared defaults alone.
    const SchemaConfig vulnerability(
        onePageSchema(fromJson(VULNERABILITY_FIELDS)), onePageValues(QVariantMap()), nullptr);
    const QVariantMap loaded = vulnerability.getDefaultConfig();
    EXPECT_EQ(pageValues(loaded), jsonMap(R"({"severity_threshold": "LOW", "timeout_vulnerability_scanning": 1})"));
    // Comparing values would not catch a changed number type, since QVariant treats 1 and 1.0 as
    // equal, so the types are checked by themselves.
    EXPECT_EQ(loaded.value(QStringLiteral("schema-version")).typeId(), QMetaType::Double);
    EXPECT_EQ(loaded.value(QStringLiteral("config-serial")).typeId(), QMetaType::Int);
}

// Both ends of the range 1 to 60 are accepted, and the first whole number beyond each end, 0 and
// 61, is refused.
TEST(SchemaConfigTest, VulnerabilityFieldsTakeAThresholdAndMinutesWithinRange)
{
    // An empty error means the values must load unchanged. The accepted cases name both fields for
    // that reason: a field left out would come back with its default and differ from the input.
    const QList<QPair<const char*, QString>> cases{
        {R"({"severity_threshold": "LOW", "timeout_vulnerability_scanning": 1})", {}},
        {R"({"severity_threshold": "CRITICAL", "timeout_vulnerability_scanning": 60})", {}},
        {R"({"severity_threshold": "HIGH"})",
         QStringLiteral("Invalid item for type: crudpage, \"severity_threshold\" is not one of its choices")},
        {R"({"timeout_vulnerability_scanning": 0})",
         QStringLiteral("Invalid item for type: crudpage, \"timeout_vulnerability_scanning\" is below its minimum 1")},
        {R"({"timeout_vulnerability_scanning": 61})",
         QStringLiteral("Invalid item for type: crudpage, \"timeout_vulnerability_scanning\" is above its maximum 60")},
    };
    for (const auto& [values, error] : cases) {
        // Construction stands outside the expected throw, so a store that refused bad values here,
        // and not when they are read, would fail the test.
        const SchemaConfig store(
            onePageSchema(fromJson(VULNERABILITY_FIELDS)), onePageValues(jsonMap(values)), nullptr);
        if (error.isEmpty())
            EXPECT_EQ(pageValues(store.getDefaultConfig()), jsonMap(values)) << values;
        else
            EXPECT_EQ(thrownMessage([&] { store.getDefaultConfig(); }, 0), error) << values;
    }
}

// A schema is judged as a whole before any value is looked at, and the messages name the dotted
// path of the element at fault.
TEST(SchemaConfigTest, MalformedSchemasAreRefusedAtConstruction)
{
    // One schema and the message its constructor must throw.
    struct Case
    {
        const char* what;
        QVariantMap schema;
        QString error; // empty: accepted
    };
    // Two rules are easy to miss. A "statictext" field may lack a display name, which a page or
    // page group may not. The last id of a list page is also its item type and must be unique in
    // the whole schema: "policy.rule.rule" and "policy.old.rule" are different paths, yet both
    // give the type "rule" and are refused.
    const QList<Case> cases{
        {"a page without a display name", jsonMap(R"({"version": 1, "schema": [{"id": "group", "type": "pagegroup",
            "display_name": "Group", "fields": [{"id": "page", "type": "page", "page_title": "Page"}]}]})"),
         QStringLiteral("Invalid schema, no id or display name set!")},
        {"a page group without an id", jsonMap(R"({"version": 1, "schema": [{"type": "pagegroup",
            "display_name": "Group"}]})"),
         QStringLiteral("Invalid schema, no id or display name set!")},
        {"a heading without a display name",
         onePageSchema(fromJson(R"([{"type": "statictext", "id": "document_group"},
            {"type": "bool", "display_name": "Word documents", "id": "support_docx"}])")),
         {}},
        {"no schema list", jsonMap(R"({"version": 1, "schema": {"id": "group"}})"),
         QStringLiteral("Invalid schema, no schema list set!")},
        {"a page at the top", jsonMap(R"({"version": 1, "schema": [{"id": "page", "type": "page",
            "display_name": "Page"}]})"),
         QStringLiteral("Invalid schema, \"page\" is not a pagegroup!")},
        {"a list page straight in a page group", jsonMap(R"({"version": 1, "schema": [{"id": "group",
            "type": "pagegroup", "display_name": "Group", "fields": [{"id": "rule", "type": "crudpage",
            "display_name": "Rules"}]}]})"),
         QStringLiteral("Invalid schema, \"group.rule\" is not a page!")},
        {"a field without a type", onePageSchema(fromJson(R"([{"id": "flag", "display_name": "Flag"}])")),
         QStringLiteral("Invalid schema, no id or type set for a field of \"group.page.crudpage\"!")},
        {"a nested field without an id",
         onePageSchema(fromJson(R"([{"id": "watermark", "type": "group", "fields": [{"type": "bool"}]}])")),
         QStringLiteral("Invalid schema, no id or type set for a field of \"group.page.crudpage.watermark\"!")},
        {"a page among a list page's fields",
         onePageSchema(fromJson(R"([{"id": "inner", "type": "page", "display_name": "Inner"}])")),
         QStringLiteral("Invalid schema, \"group.page.crudpage\" cannot hold a page!")},
        {"fields that are not a list", onePageSchema(fromJson(R"({"id": "flag", "type": "bool"})")),
         QStringLiteral("Invalid schema, fields of \"group.page.crudpage\" are not a list!")},
        {"two pages of one id", jsonMap(R"({"version": 1, "schema": [{"id": "policy", "type": "pagegroup",
            "display_name": "Policy", "fields": [{"id": "rule", "type": "page", "display_name": "Rules"},
                {"id": "rule", "type": "page", "display_name": "More rules"}]}]})"),
         QStringLiteral("Invalid schema, duplicate id \"policy.rule\"!")},
        {"two list pages of one item type", jsonMap(R"({"version": 1, "schema": [{"id": "policy",
            "type": "pagegroup", "display_name": "Policy", "fields": [
                {"id": "rule", "type": "page", "display_name": "Rules", "fields": [
                    {"id": "rule", "type": "crudpage", "display_name": "Rules"}]},
                {"id": "old", "type": "page", "display_name": "Old rules", "fields": [
                    {"id": "rule", "type": "crudpage", "display_name": "Rules"}]}]}]})"),
         QStringLiteral("Invalid schema, duplicate item type \"rule\"!")},
    };
    for (const Case& c : cases) {
        // The three members counted are "schema-version", "config-serial" and "config". A refused
        // schema gets an empty value document instead, which the constructor accepts, so the
        // message can come from the schema alone.
        if (c.error.isEmpty())
            EXPECT_EQ(SchemaConfig(c.schema, onePageValues(QVariantMap()), nullptr).getDefaultConfig().size(), 3)
                << c.what;
        else
            EXPECT_EQ(thrownMessage([&] { SchemaConfig(c.schema, QVariantMap(), nullptr); }, 0), c.error) << c.what;
    }
}

// Each case puts a single field on the list page and loads one set of values against it.
TEST(SchemaConfigTest, FieldsCheckTheirValues)
{
    struct Case
    {
        // The field as one JSON object; the loop below wraps it into the list the schema needs.
        const char* field;
        const char* values;
        const char* loaded; // the values as loaded; null when refused
        QString error;
    };
    // The name in the message is the id of the list page, which is "crudpage" in these documents.
    // For a list page with the id "rule" it reads "rule".
    const QString refusal = QStringLiteral("Invalid item for type: crudpage, ");
    // Choices are compared with their type: with the values "fast" and 1, the number 1 is accepted
    // and the text "1" is not. Defaults are checked like given values, so a default of 0 under a
    // minimum of 1 is refused although the document names no value. Nested fields keep their own
    // rules even when the type of their parent is unknown, as the opacity of 101 over a maximum of
    // 100 shows.
    const QList<Case> cases{
        {R"({"id": "flag", "type": "bool"})", R"({"flag": false})", R"({"flag": false})", {}},
        {R"({"id": "flag", "type": "bool"})", R"({"flag": "true"})", nullptr, refusal + "\"flag\" is not a boolean"},
        {R"({"id": "size", "type": "number", "min": 1, "max": 10})", R"({"size": 2.5})", R"({"size": 2.5})", {}},
        {R"({"id": "size", "type": "number", "min": 1, "max": 10})", R"({"size": "5"})", nullptr,
         refusal + "\"size\" is not a number"},
        {R"({"id": "size", "type": "number", "max": 0.5})", R"({"size": 0.75})", nullptr,
         refusal + "\"size\" is above its maximum 0.5"},
        {R"({"id": "mode", "type": "select", "values": ["fast", 1]})", R"({"mode": 1})", R"({"mode": 1})", {}},
        {R"({"id": "mode", "type": "select", "values": ["fast", 1]})", R"({"mode": "1"})", nullptr,
         refusal + "\"mode\" is not one of its choices"},
        // The choices of the schema's "config" member that the select names.
        {R"({"id": "role", "type": "select", "values": "role_selector_values"})", R"({"role": 7})",
         R"({"role": 7})", {}},
        {R"({"id": "role", "type": "select", "values": "role_selector_values"})", R"({"role": "Admins"})", nullptr,
         refusal + "\"role\" is not one of its choices"},
        {R"({"id": "heading", "type": "statictext", "display_name": "Archives"})", R"({})", R"({})", {}},
        {R"({"id": "heading", "type": "statictext", "display_name": "Archives"})", R"({"heading": "x"})", nullptr,
         refusal + "\"heading\" is a static text and holds no value"},
        // A type the store does not know takes anything, but its nested fields still apply.
        {R"({"id": "watermark", "type": "feature", "fields": [{"id": "text", "type": "string",
            "default_value": "${dataid}"}, {"id": "opacity", "type": "number", "max": 100}]})",
         R"({"watermark": {"any": [1, "x"]}})", R"({"watermark": {"any": [1, "x"]}, "watermark.text": "${dataid}"})",
         {}},
        {R"({"id": "watermark", "type": "feature", "fields": [{"id": "opacity", "type": "number", "max": 100}]})",
         R"({"watermark.opacity": 101})", nullptr, refusal + "\"watermark.opacity\" is above its maximum 100"},
        // Display pre-processors add keys the schema does not declare.
        {R"({"id": "flag", "type": "bool", "default_value": true})", R"({"workflow_ui": {"tabs": 2}})",
         R"({"flag": true, "workflow_ui": {"tabs": 2}})", {}},
        {R"({"id": "size", "type": "number", "min": 1, "default_value": 0})", R"({})", nullptr,
         refusal + "\"size\" is below its minimum 1"},
    };
    for (const Case& c : cases) {
        QVariantMap schema = onePageSchema(QVariantList{jsonMap(c.field)});
        // A select whose "values" is a text takes its choices from the member of that name here.
        // Only the "values" list counts: 7 is a choice, while its label "Admins" is refused.
        schema.insert(CONFIG, jsonMap(R"({"role_selector_values": {"labels": ["Everybody", "Every Authenticated",
            "Admins"], "values": ["#", "*", 7]}})"));
        const SchemaConfig store(schema, onePageValues(jsonMap(c.values)), nullptr);
        // A null pointer marks a refusal. An empty object is a real expectation, as for the static
        // text that loads without values.
        if (c.loaded)
            EXPECT_EQ(pageValues(store.getDefaultConfig()), jsonMap(c.loaded)) << c.field << " " << c.values;
        else
            EXPECT_EQ(thrownMessage([&] { store.getDefaultConfig(); }, 0), c.error) << c.field << " " << c.values;
    }
}

// Checks how the items of a list page are sorted and completed, and that the entries of other
// pages are treated independently of it.
TEST(SchemaConfigTest, ListItemsReadInTheirOrderWithDefaults)
{
    // The page carries a plain field beside its list page. This gives two separate entries,
    // "policy.rule" with the values of the page and "policy.rule.rule" with the items.
    const QVariantMap schema = jsonMap(R"({"version": 2, "schema": [{"id": "policy", "type": "pagegroup",
        "display_name": "Policy", "fields": [{"id": "rule", "type": "page", "display_name": "Rules",
            "page_title": "Rules", "fields": [
                {"id": "audit", "type": "bool", "default_value": false},
                {"id": "rule", "type": "crudpage", "display_name": "Rules", "fields": [
                    {"id": "name", "type": "string", "display_name": "Name"},
                    {"id": "enabled", "type": "bool", "display_name": "Enabled", "default_value": true}]}]}]}]})");
    // One stored entry of the list page and the items it must load as.
    struct Case
    {
        const char* what;
        const char* entry; // of "policy.rule.rule"
        const char* items; // as loaded; null when refused
        QString error;
    };
    // Items named in "order" come first in that order, and the rest follow as stored: the order 3,
    // 1 over the items 1, 2, 3 gives 3, 1, 2. Without an order the stored sequence stays, even
    // when the ids do not ascend. Defaults are filled in for each item, and a given false is not
    // replaced by a default of true.
    const QList<Case> cases{
        {"without an order", R"({"items": [{"id": 2, "name": "b"}, {"id": 1, "name": "a", "enabled": false}]})",
         R"([{"id": 2, "name": "b", "enabled": true}, {"id": 1, "name": "a", "enabled": false}])", {}},
        {"an order naming some", R"({"order": [3, 1], "items": [{"id": 1}, {"id": 2}, {"id": 3}]})",
         R"([{"id": 3, "enabled": true}, {"id": 1, "enabled": true}, {"id": 2, "enabled": true}])", {}},
        {"an empty list", R"({"items": []})", R"([])", {}},
        {"no entry at all", nullptr, R"([])", {}},
        {"a refused value", R"({"items": [{"id": 1, "enabled": "yes"}]})", nullptr,
         QStringLiteral("Invalid item for type: rule, \"enabled\" is not a boolean")},
        {"an item that is no object", R"({"items": [1]})", nullptr,
         QStringLiteral("Invalid item for type: rule, an item is not an object")},
    };
    for (const Case& c : cases) {
        // "retired.page" is not declared in the schema. Its entry must come through loading
        // untouched.
        QVariantMap values = jsonMap(R"({"schema-version": 2, "config-serial": 8, "config": {
            "retired.page": {"values": {"kept": true}}}})");
        // The inner map is a copy, so it has to be put back into the document once the entry is
        // added.
        QVariantMap config = values.value(CONFIG).toMap();
        // A null entry leaves the key out altogether, which is a different input from an entry
        // with an empty list. Both load as an empty list.
        if (c.entry)
            config.insert(QStringLiteral("policy.rule.rule"), jsonMap(c.entry));
        values.insert(CONFIG, config);
        const SchemaConfig store(schema, values, nullptr);
        if (!c.items) {
            EXPECT_EQ(thrownMessage([&] { store.getDefaultConfig(); }, 0), c.error) << c.what;
            continue;
        }
        const QVariantMap loaded = store.getDefaultConfig().value(CONFIG).toMap();
        // The expectation starts from the entry as given, so a stored "order" must still be there
        // after loading, and only "items" is replaced by the sorted and completed list.
        QVariantMap expectedEntry = c.entry ? jsonMap(c.entry) : QVariantMap();
        expectedEntry.insert(QStringLiteral("items"), fromJson(c.items));
        EXPECT_EQ(loaded.value(QStringLiteral("policy.rule.rule")), expectedEntry) << c.what;
        // The input has no entry for this page in any case. The store creates it to hold the
        // default of "audit".
        EXPECT_EQ(loaded.value(QStringLiteral("policy.rule")), fromJson(R"({"values": {"audit": false}})")) << c.what;
        EXPECT_EQ(loaded.value(QStringLiteral("retired.page")), fromJson(R"({"values": {"kept": true}})")) << c.what;
    }
}

// The value document must have the schema's version, or an older one that can be upgraded.
TEST(SchemaConfigTest, LoadingChecksTheDocumentsVersion)
{
    struct Case
    {
        const char* values;
        QString error; // empty: loads
    };
    // The schema has version 13. Version 14 is refused as too new, and 12 would need an upgrade,
    // for which this store has been given no chain. Numbers written as text are converted: "13"
    // loads as the double 13.0 and "4" as the number 4.
    const QList<Case> cases{
        {R"({})", QStringLiteral("Schema version is missing")},
        {R"({"config-serial": 3, "config": {}})", QStringLiteral("Schema version is missing")},
        {R"({"schema-version": 14})", QStringLiteral("Configuration version is too new, max supported version: 13")},
        {R"({"schema-version": 12})", QStringLiteral("Can't upgrade configuration")},
        {R"({"schema-version": "13", "config-serial": "4"})", {}},
    };
    // The list page has no fields, so no value check can interfere with the version check.
    const QVariantMap schema = onePageSchema(QVariantList(), 13);
    for (const Case& c : cases) {
        // An empty value document is accepted until values are needed.
        const SchemaConfig store(schema, jsonMap(c.values), nullptr);
        if (!c.error.isEmpty()) {
            EXPECT_EQ(thrownMessage([&] { store.getDefaultConfig(); }, 0), c.error) << c.values;
            continue;
        }
        const QVariantMap loaded = store.getDefaultConfig();
        EXPECT_EQ(loaded.value(QStringLiteral("schema-version")), QVariant(13.0)) << c.values;
        EXPECT_EQ(loaded.value(QStringLiteral("schema-version")).typeId(), QMetaType::Double) << c.values;
        EXPECT_EQ(loaded.value(QStringLiteral("config-serial")), QVariant(4)) << c.values;
    }
}

// Shows the order of work in loading: the chain runs first, and the limits of the current schema
// are then applied to its result.
TEST(SchemaConfigTest, AnOlderDocumentIsUpgradedBeforeItsValuesAreChecked)
{
    // Version 2 renamed the time-out.
    class RenamingStep : public SchemaConfigUpgrader::EmptyUpgrader
    {
    public:
        // Continues where the empty step from 1 to 1.5 ends, so that the two steps together lead
        // from version 1 to version 2.
        RenamingStep()
            : EmptyUpgrader(1.5, 2)
        {
        }
        // Gets the document by value and returns the changed copy. The step does not touch
        // "schema-version", yet the test expects 2.0 after loading, so the version is raised
        // outside the step.
        QVariantMap upgrade(QVariantMap document) override
        {
            // The nested maps come out as copies. After the change each one has to be put back
            // into its parent, from the innermost outwards, or the renaming would be lost.
            QVariantMap config = document.value(CONFIG).toMap();
            QVariantMap entry = config.value(CRUD_PAGE_PATH).toMap();
            QVariantMap values = entry.value(VALUES).toMap();
            // take() removes the old key and returns its value, so the document does not end up
            // with both names.
            values.insert(QStringLiteral("timeout_vulnerability_scanning"), values.take(QStringLiteral("timeout")));
            entry.insert(VALUES, values);
            config.insert(CRUD_PAGE_PATH, entry);
            document.insert(CONFIG, config);
            return document;
        }
    };
    const QVariant fields = fromJson(VULNERABILITY_FIELDS);
    // Both values start under the old name "timeout". The 90 must be refused under the new name
    // with its maximum of 60, which can happen only if the check follows the renaming.
    const QList<QPair<int, QString>> cases{
        {30, {}},
        {90, QStringLiteral(
                 "Invalid item for type: crudpage, \"timeout_vulnerability_scanning\" is above its maximum 60")},
    };
    for (const auto& [timeout, error] : cases) {
        const QVariantMap values{{QStringLiteral("timeout"), timeout}};
        // The schema has version 2 and the values version 1, so the document has to pass through
        // both steps.
        SchemaConfig store(onePageSchema(fields, 2), onePageValues(values, 1), nullptr);
        store.setConfigUpgrader(
            new SchemaConfigUpgrader({new SchemaConfigUpgrader::EmptyUpgrader(1, 1.5), new RenamingStep}));
        if (!error.isEmpty()) {
            EXPECT_EQ(thrownMessage([&] { store.getDefaultConfig(); }, 0), error);
            continue;
        }
        const QVariantMap loaded = store.getDefaultConfig();
        EXPECT_EQ(loaded.value(QStringLiteral("schema-version")), QVariant(2.0));
        // The expected map has no "timeout" key, so the old name must be gone, and the threshold
        // that was not given has received its default.
        EXPECT_EQ(pageValues(loaded),
            jsonMap(R"({"severity_threshold": "LOW", "timeout_vulnerability_scanning": 30})"));
    }
}

// Fixes who owns an upgrade chain: the store deletes the one it holds when it is destroyed, and
// one that was replaced stays with the caller.
TEST(SchemaConfigTest, TheStoreDeletesItsChainButNotOneItReplaced)
{
    int firstDestroyed = 0;
    int secondDestroyed = 0;
    // The test keeps ownership of this chain, because the store will not delete it once it has
    // been replaced.
    std::unique_ptr<SchemaConfigUpgrader> first(testsupport::recordingChain(&firstDestroyed));
    // The empty value document is accepted because this test does not load any values.
    auto store = std::make_unique<SchemaConfig>(onePageSchema(QVariantList()), QVariantMap(), nullptr);
    store->setConfigUpgrader(first.get());
    // No pointer is kept to the second chain, so its destruction is left to the store.
    store->setConfigUpgrader(testsupport::recordingChain(&secondDestroyed));
    // The store goes first, while the replaced chain is still alive. The two counters then show
    // which chain went with it: 3 for the second, 0 for the first.
    store.reset();
    EXPECT_EQ(secondDestroyed, 3);
    EXPECT_EQ(firstDestroyed, 0);
    // Deleting the first chain here moves its counter to 3 as well, which shows that the 0 above
    // meant a living chain and not a counter that does not work.
    first.reset();
    EXPECT_EQ(firstDestroyed, 3);
}

// The caller gets a general message, and the path that could not be opened is found in the log
// line.
TEST(SchemaConfigTest, AnUnopenableSchemaFileIsLoggedAndRefused)
{
    // The folder exists but nothing is written to it, so opening the schema file fails on any
    // machine.
    const QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString missing = folder.filePath(QStringLiteral("schema.json"));
    // The capture has to be in place before the constructor runs, since the line is logged during
    // construction.
    testsupport::LogCapture capture;
    const QString defaults = folder.filePath(QStringLiteral("default.json"));
    EXPECT_EQ(thrownMessage([&] { SchemaConfig(missing, defaults, nullptr); }, 0),
        QStringLiteral("Error to initialize configuration"));
    const QList<QString> lines = capture.linesWithId(1607);
    // Stops the test when there is no line, because first() must not be called on an empty list.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QLatin1String("(common.base) Unable to read schema from path")))
        << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("schemaPath='%1'").arg(missing))) << lines.first().toStdString();
}

// The constructor that takes two paths must give the same store as the one that takes maps, and
// the two files are not equally required: the schema must be readable, the defaults may be
// missing.
TEST(SchemaConfigTest, TheFilesGiveTheSchemaAndTheValues)
{
    const QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The lambda returns nothing, as the ASSERT macros need. The file object is closed when the
    // lambda ends, so the content is on disk before a store reads it.
    const auto write = [&](const QString& name, const QVariantMap& document) {
        QFile file(folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument::fromVariant(document).toJson());
    };
    const QVariantMap schema = onePageSchema(fromJson(VULNERABILITY_FIELDS));
    write(QStringLiteral("schema.json"), schema);
    write(QStringLiteral("default.json"), onePageValues(jsonMap(R"({"severity_threshold": "CRITICAL"})")));

    const SchemaConfig store(folder.filePath(QStringLiteral("schema.json")),
        folder.filePath(QStringLiteral("default.json")), nullptr);
    // Compares the "schema" member alone and leaves the other members of the returned document
    // open.
    EXPECT_EQ(store.getSchema(false).value(QStringLiteral("schema")), schema.value(QStringLiteral("schema")));
    // The threshold comes from the defaults file and the minutes from the default declared in the
    // schema.
    EXPECT_EQ(pageValues(store.getDefaultConfig()),
        jsonMap(R"({"severity_threshold": "CRITICAL", "timeout_vulnerability_scanning": 1})"));

    // Without its defaults file the store holds an empty value document.
    const SchemaConfig bare(folder.filePath(QStringLiteral("schema.json")),
        folder.filePath(QStringLiteral("missing.json")), nullptr);
    EXPECT_EQ(thrownMessage([&] { bare.getDefaultConfig(); }, 0), QStringLiteral("Schema version is missing"));
}

} // namespace
