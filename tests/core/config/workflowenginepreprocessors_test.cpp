// The engine-driven display pre-processors of workflow items, fed by a real
// core status manager that is told of engines as the engine kernel reports
// them, alone and as part of the registered display list.

#include "core/config/coreschema.h"
#include "core/config/coreschematestsupport.h"
#include "core/config/workflowpreprocessors.h"
#include "core/coreworkflows.h"
#include "core/status/statustestsupport.h"

#include "rest/entitytestsupport.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "users/defaultworkflowoptions.h"
#include "users/rulefeature.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace workflowenginepreprocessors_test {

namespace {

using namespace tesk::core;
using testsupport::compactJson;
using testsupport::jsonMap;

// Unscoped with a fixed quint32 base, so the names pass to engine() without a cast.
enum : quint32 { FILETYPE = 2, DS = 4, VULNERABILITY = 5, DLP = 7, COMPRESSION = 11 };

// An active engine reporting these texts; an empty text is not reported.
QVariantMap engine(quint32 type, const char* schema, const char* defaults, const char* features = "")
{
    QVariantMap status = statustest::engineStatus(type, QStringLiteral("1.0"), true, QString::fromUtf8(features));
    // Just the first character is looked at, so the pointer must not be null. "" leaves the key
    // out, while "[]" or "{}" is reported as an empty schema or empty defaults; the tests rely on
    // that difference.
    if (*schema != '\0')
        status.insert(tesk::ekm::status::prefSchema(), QString::fromUtf8(schema));
    if (*defaults != '\0')
        status.insert(tesk::ekm::status::prefDefault(), QString::fromUtf8(defaults));
    return status;
}

// A status manager told of each engine (id -> status) in its own update.
class ReportedEngines
{
public:
    // The map is walked in the order of its ids, so the order of the reports is the same on every
    // run, whatever the order in the test's text.
    explicit ReportedEngines(const QVariantMap& engines)
    {
        for (auto it = engines.cbegin(); it != engines.cend(); ++it)
            m_publishing.manager.setEngineStatus(it.key(), statustest::table(it.key(), it.value().toMap()));
    }
    // The manager belongs to this object, so a pre-processor made with it must not outlive the
    // object.
    CoreStatusManager* manager() { return &m_publishing.manager; }

private:
    statustest::PublishingManager m_publishing;
};

// One row: the engines on line, the item and what it shows; a null
// expectation means the item comes back as it went in.
struct Row
{
    // Used as the SCOPED_TRACE text, so it should say what the row shows.
    const char* name;
    QVariantMap engines;
    const char* item;
    // Null saves repeating the item. It still demands equality, so it is a check that nothing
    // changed and not a row without a check.
    const char* shown;
};

using MakePreProcessor = std::function<std::unique_ptr<tesk::schemaconfig::SchemaConfig::PreProcessor>(
    CoreStatusManager*)>;

// Runs each row with a manager and a pre-processor of its own, so engines of one row cannot leak
// into the next.
void expectRows(const QList<Row>& rows, const MakePreProcessor& make)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared before the pre-processor, and so destroyed after it, because the pre-processor
        // is given the manager's pointer.
        ReportedEngines engines(row.engines);
        const auto preProcessor = make(engines.manager());
        const QVariantMap item = jsonMap(row.item);
        const QVariantMap shown = preProcessor->process(item);
        // Compared as text so that a failure can be read. The order of members within an object
        // does not count, since the maps are sorted by key, but the order of array entries does,
        // and several rows depend on it.
        EXPECT_EQ(compactJson(shown), compactJson(row.shown ? jsonMap(row.shown) : item));
        // The result must be a changed copy; this catches a process() that writes into the map it
        // was given.
        EXPECT_EQ(item, jsonMap(row.item));
    }
}

template <typename PreProcessor>
MakePreProcessor made()
{
    // The lambda returns a pointer to the concrete class, which converts to the base pointer that
    // MakePreProcessor names. The tests can thus pick a class by its template argument.
    return [](CoreStatusManager* manager) { return std::make_unique<PreProcessor>(manager); };
}

// --- DLP ---

const char* const DLP_FIELDS = R"([{"id": "ocr", "type": "bool"}, {"id": "lang", "type": "string"},
    {"id": "watermark", "type": "feature", "fields": [{"id": "enabled", "type": "bool"},
                                                      {"id": "text", "type": "string"}]}])";
// The status manager puts its text template in place of the watermark text.
const char* const DLP_DEFAULTS = R"({"ocr": true, "lang": "en", "watermark.enabled": true, "watermark.text": "mark"})";

// The fields are given as a bare array here, while the sanitization schema wraps them in an object
// under "schema". Rows of both kinds show that either form is taken.
const QVariantMap DLP_ENGINE{{"dlp_1_linux", engine(DLP, DLP_FIELDS, DLP_DEFAULTS)}};
// Fields the schema configuration refuses: no valid record.
const QVariantMap REFUSED_DLP_ENGINE{{"dlp_1_linux", engine(DLP, R"([{"id": "ocr"}])", DLP_DEFAULTS)}};
// A valid record with nothing in it. It must leave the item alone just as no engine does, and not
// add an empty "option_values".
const QVariantMap EMPTY_DLP_ENGINE{{"dlp_1_linux", engine(DLP, "[]", "{}")}};
// A default for "ocr" without a field of that name. Values and form are thus treated separately:
// the value is filled in and the form stays.
const QVariantMap DEFAULTS_ONLY_DLP_ENGINE{{"dlp_1_linux", engine(DLP, R"({"fields": []})", R"({"ocr": true})")}};
// The key is the prefix "dlp.filescan." plus the preference id, so an empty id gives
// "dlp.filescan." itself.
const QVariantMap EMPTY_ID_DLP_ENGINE{{"dlp_1_linux", engine(DLP, R"({"fields": []})", R"({"": 7})")}};

// Two sections "dlp", the first with notices among its group's fields and a
// second field, besides a section of another id.
const char* const DLP_FORM = R"({"name": "mine",
    "option_values": {"dlp.filescan.ocr": null, "dlp.filescan.watermark.enabled": false,
                      "dlp.filescan.watermark.text": "", "scan.x": 1},
    "workflow_ui": [
        {"id": "process_info", "type": "group", "fields": [{"id": "quarantine", "type": "bool"}]},
        {"id": "dlp", "type": "group", "display_name": "DLP", "fields": [
            {"id": "filescan", "type": "feature", "display_name": "Check", "fields": [
                {"id": "unavailabletext", "type": "statictext"},
                {"id": "timeout", "type": "number"},
                {"id": "UnavailableText", "type": "statictext"},
                {"id": "unavailabletext", "type": "statictext", "display_name": "again"}]},
            {"id": "second", "type": "feature", "fields": []}]},
        {"id": "dlp", "type": "group", "fields": [
            {"id": "filescan", "type": "feature", "fields": [{"id": "unavailabletext", "type": "statictext"}]}]}]})";

// An engine default "lang" becomes the option "dlp.filescan.lang", but only where the item has no
// such key. A key that is there counts as set even when it holds null, false or "", as "ocr" and
// the two watermark options show. Note that "watermark.enabled" keeps its own dot, which gives
// "dlp.filescan.watermark.enabled".
TEST(WorkflowDLPPreProcessor, TheEngineFieldsJoinTheDlpGroupAndItsDefaultsTheMissingValues)
{
    // In DLP_FORM the two "unavailabletext" entries go and "UnavailableText" stays, since ids are
    // matched by letter case. "timeout" keeps its place and the engine's three fields follow the
    // kept ones. The entry "second" is dropped from the first "dlp" section, while the later "dlp"
    // section keeps even its notice. Defaults without fields drop neither a notice nor the second
    // entry.
    const QList<Row> rows = {
        {"without an engine the item is as it was", {}, DLP_FORM, nullptr},
        {"a record that is not valid changes nothing", REFUSED_DLP_ENGINE, DLP_FORM, nullptr},
        {"no fields and no defaults change nothing", EMPTY_DLP_ENGINE, DLP_FORM, nullptr},
        {"defaults without fields fill only the values", DEFAULTS_ONLY_DLP_ENGINE,
         R"({"option_values": {"a": 1}, "workflow_ui": [{"id": "dlp", "fields": [{"id": "filescan", "fields": [
             {"id": "unavailabletext"}]}, {"id": "second"}]}]})",
         R"({"option_values": {"a": 1, "dlp.filescan.ocr": true}, "workflow_ui": [{"id": "dlp", "fields": [
             {"id": "filescan", "fields": [{"id": "unavailabletext"}]}, {"id": "second"}]}]})"},
        {"the first dlp section and its first field are kept, the notices go, the values that are set stay",
         DLP_ENGINE, DLP_FORM, R"({"name": "mine",
             "option_values": {"dlp.filescan.ocr": null, "dlp.filescan.watermark.enabled": false,
                               "dlp.filescan.watermark.text": "", "scan.x": 1, "dlp.filescan.lang": "en"},
             "workflow_ui": [
                 {"id": "process_info", "type": "group", "fields": [{"id": "quarantine", "type": "bool"}]},
                 {"id": "dlp", "type": "group", "display_name": "DLP", "fields": [
                     {"id": "filescan", "type": "feature", "display_name": "Check", "fields": [
                         {"id": "timeout", "type": "number"},
                         {"id": "UnavailableText", "type": "statictext"},
                         {"id": "ocr", "type": "bool"}, {"id": "lang", "type": "string"},
                         {"id": "watermark", "type": "feature", "fields": [{"id": "enabled", "type": "bool"},
                                                                           {"id": "text", "type": "string"}]}]}]},
                 {"id": "dlp", "type": "group", "fields": [
                     {"id": "filescan", "type": "feature", "fields": [
                         {"id": "unavailabletext", "type": "statictext"}]}]}]})"},
        {"without a dlp section the form stays and the values are filled", DLP_ENGINE,
         R"({"option_values": {}, "workflow_ui": [{"id": "DLP", "fields": [{"id": "filescan", "fields": []}]},
                                                  {"id": "ds", "fields": [{"id": "filescan", "fields": []}]}]})",
         R"({"option_values": {"dlp.filescan.ocr": true, "dlp.filescan.lang": "en",
                               "dlp.filescan.watermark.enabled": true,
             "dlp.filescan.watermark.text": "${client_ip}_${datetime}_${dataid}"},
             "workflow_ui": [{"id": "DLP", "fields": [{"id": "filescan", "fields": []}]},
                             {"id": "ds", "fields": [{"id": "filescan", "fields": []}]}]})"},
        {"without a form none is added", DLP_ENGINE,
         R"({"name": "bare", "option_values": {"dlp.filescan.ocr": false}})",
         R"({"name": "bare", "option_values": {"dlp.filescan.ocr": false, "dlp.filescan.lang": "en",
             "dlp.filescan.watermark.enabled": true,
             "dlp.filescan.watermark.text": "${client_ip}_${datetime}_${dataid}"}})"},
        {"without option values there are exactly the defaults", DLP_ENGINE, R"({"workflow_ui": []})",
         R"({"workflow_ui": [], "option_values": {"dlp.filescan.ocr": true, "dlp.filescan.lang": "en",
             "dlp.filescan.watermark.enabled": true,
             "dlp.filescan.watermark.text": "${client_ip}_${datetime}_${dataid}"}})"},
        {"option values that are no map become the defaults", DLP_ENGINE, R"({"option_values": "all"})",
         R"({"option_values": {"dlp.filescan.ocr": true, "dlp.filescan.lang": "en",
             "dlp.filescan.watermark.enabled": true,
             "dlp.filescan.watermark.text": "${client_ip}_${datetime}_${dataid}"}})"},
        {"an empty preference id", EMPTY_ID_DLP_ENGINE, "{}", R"({"option_values": {"dlp.filescan.": 7}})"},
        {"a dlp section without fields stays as it is", DLP_ENGINE,
         R"({"workflow_ui": [{"id": "dlp", "type": "group", "fields": []}]})",
         R"({"workflow_ui": [{"id": "dlp", "type": "group", "fields": []}], "option_values": {
             "dlp.filescan.ocr": true, "dlp.filescan.lang": "en", "dlp.filescan.watermark.enabled": true,
             "dlp.filescan.watermark.text": "${client_ip}_${datetime}_${dataid}"}})"},
    };
    // Rows without a form, or without usable fields in it, still get their values: filling the
    // options does not depend on a "dlp" section.
    expectRows(rows, made<SchemaWorkflowDLPPreProcessor>());
}

// --- sanitization ---

const char* const DS_SCHEMA = R"({"schema": [{"id": "keep_macros", "type": "bool"},
                                             {"id": "level", "type": "string"}]})";
// "keep_macros" is false here and true in DS_FORM, so an engine default that overwrote the item's
// value would show.
const char* const DS_DEFAULTS = R"({"keep_macros": false, "level": "high"})";

// Used by the rows in which both fields and defaults apply.
const QVariantMap DS_ENGINE{{"ds_1_linux", engine(DS, DS_SCHEMA, DS_DEFAULTS)}};
// Defaults the schema configuration refuses: no valid record.
const QVariantMap REFUSED_DS_ENGINE{{"ds_1_linux", engine(DS, DS_SCHEMA, R"({"keep_macros": "yes"})")}};
// Like its DLP counterpart it has no fields, so a row with it shows whether the form is left
// whole, the second entry included.
const QVariantMap DEFAULTS_ONLY_DS_ENGINE{{"ds_1_linux", engine(DS, R"({"fields": []})", R"({"level": "low"})")}};

// The leading "dlp" section also has a "filescan" group, so a search by the group's id alone would
// change the wrong one. The later "ds" section shows that the search stops at the first match.
const char* const DS_FORM = R"({"option_values": {"ds.filescan.keep_macros": true},
    "workflow_ui": [
        {"id": "dlp", "fields": [{"id": "filescan", "fields": [{"id": "timeout"}]}]},
        {"id": "ds", "type": "group", "fields": [
            {"id": "filescan", "type": "feature", "fields": [
                {"id": "unavailabletext", "type": "statictext"},
                {"id": "retain_password", "type": "feature", "fields": [{"id": "document_group"}]}]},
            {"id": "second", "fields": []}]},
        {"id": "ds", "fields": [{"id": "filescan", "fields": []}]}]})";

// Two things differ from the DLP pre-processor. The engine's fields go in front of the group's
// own, and the notice "unavailabletext" is kept: "keep_macros", "level", "unavailabletext",
// "retain_password". The filling of missing options and the drop of the section's further entries
// are the same.
TEST(WorkflowDSPreProcessor, TheEngineFieldsLeadTheDsGroupAndItsDefaultsFillTheMissingValues)
{
    // An "option_values" of 3 is no map and counts as missing, so the result holds exactly the
    // engine's two defaults. A "ds" section with an empty field list gets no group made for it,
    // yet the options are filled.
    const QList<Row> rows = {
        {"without an engine the item is as it was", {}, DS_FORM, nullptr},
        {"a record that is not valid changes nothing", REFUSED_DS_ENGINE, DS_FORM, nullptr},
        {"the engine fields come first, the notice stays, the first ds section keeps only its group", DS_ENGINE,
         DS_FORM, R"({"option_values": {"ds.filescan.keep_macros": true, "ds.filescan.level": "high"},
             "workflow_ui": [
                 {"id": "dlp", "fields": [{"id": "filescan", "fields": [{"id": "timeout"}]}]},
                 {"id": "ds", "type": "group", "fields": [
                     {"id": "filescan", "type": "feature", "fields": [
                         {"id": "keep_macros", "type": "bool"}, {"id": "level", "type": "string"},
                         {"id": "unavailabletext", "type": "statictext"},
                         {"id": "retain_password", "type": "feature", "fields": [{"id": "document_group"}]}]}]},
                 {"id": "ds", "fields": [{"id": "filescan", "fields": []}]}]})"},
        {"a dlp section does not count", DS_ENGINE,
         R"({"workflow_ui": [{"id": "dlp", "fields": [{"id": "filescan", "fields": []}]}]})",
         R"({"workflow_ui": [{"id": "dlp", "fields": [{"id": "filescan", "fields": []}]}],
             "option_values": {"ds.filescan.keep_macros": false, "ds.filescan.level": "high"}})"},
        {"defaults without fields fill only the values", DEFAULTS_ONLY_DS_ENGINE,
         R"({"option_values": {"a": 1}, "workflow_ui": [{"id": "ds", "fields": [{"id": "filescan", "fields": [
             {"id": "x"}]}, {"id": "second"}]}]})",
         R"({"option_values": {"a": 1, "ds.filescan.level": "low"}, "workflow_ui": [{"id": "ds", "fields": [
             {"id": "filescan", "fields": [{"id": "x"}]}, {"id": "second"}]}]})"},
        {"without option values there are exactly the defaults", DS_ENGINE, R"({"option_values": 3})",
         R"({"option_values": {"ds.filescan.keep_macros": false, "ds.filescan.level": "high"}})"},
        {"a ds section without fields stays as it is", DS_ENGINE, R"({"workflow_ui": [{"id": "ds", "fields": []}]})",
         R"({"workflow_ui": [{"id": "ds", "fields": []}],
             "option_values": {"ds.filescan.keep_macros": false, "ds.filescan.level": "high"}})"},
    };
    expectRows(rows, made<SchemaWorkflowDSPreProcessor>());
}

// --- retain password ---

const char* const FILE_TYPE_GROUPS = R"({
    "A": {"description": "Archives", "types": [
        {"id": "zip", "description": "Zip archive", "extensions": "zip"}]},
    "D": {"description": "Documents", "types": [
        {"id": "docx", "description": "Word document", "extensions": "docx"}]}})";

// One compression engine that can encrypt a document and an archive type.
QVariantMap encryptingEngines()
{
    // The compression engine reports neither schema nor defaults; what counts here is its features
    // text and the list added below.
    QVariantMap compression =
        engine(COMPRESSION, "", "", R"({"compression_support": {"from": ["zip"], "to": ["zip"]}})");
    // One type of each kind, so that both retain-password entries have something to show: "docx"
    // for the "ds" section and "zip" for "compression".
    compression.insert(tesk::ekm::status::encryptedSupportedTypes(), QStringList{"docx", "zip"});
    // The file-type engine supplies groups and descriptions. "docx" is listed under "D" and ends
    // up below "document_group"; "zip" under "A" ends up below "archive_group". The description
    // gives the label, as in "Word document (docx)".
    return {{"compress_1_linux", compression}, {"filetype_1_linux", engine(FILETYPE, "", "", FILE_TYPE_GROUPS)}};
}

// Each level has a duplicate or a neighbour that must not be mistaken for the target: a second
// entry of the same id, a second group, a second "ds" section. Both entries to be completed hold a
// field "old", which shows whether fields are replaced or added to.
const char* const ARCHIVE_FORM = R"({"option_values": {"ds.filescan.retain_password.support_docx": true},
    "workflow_ui": [
        {"id": "ds", "type": "group", "fields": [
            {"id": "filescan", "type": "feature", "fields": [
                {"id": "nameformat", "type": "string"},
                {"id": "retain_password", "type": "feature", "fields": [{"id": "old", "type": "bool"}]},
                {"id": "retain_password", "type": "feature", "fields": []}]},
            {"id": "second", "fields": [{"id": "retain_password", "fields": []}]}]},
        {"id": "ds", "fields": [{"id": "filescan", "fields": [{"id": "retain_password", "fields": []}]}]},
        {"id": "compression", "type": "group", "fields": [
            {"id": "quarl_cdr", "type": "feature"},
            {"id": "wardex_dlp", "type": "bool"},
            {"id": "compression_retain_password", "type": "feature", "fields": [{"id": "old", "type": "bool"}]},
            {"id": "timeout", "type": "number"},
            {"id": "compression_retain_password", "type": "feature"}]}]})";

// The raw string needs the delimiter json, because a label ending in (docx) followed by a quote
// would close a plain raw string. The second "retain_password" and the second
// "compression_retain_password" are as they were, and the entry "second" is gone from the first
// "ds" section.
const char* const ARCHIVE_FORM_SHOWN = R"json({"option_values": {"ds.filescan.retain_password.support_docx": true},
    "workflow_ui": [
        {"id": "ds", "type": "group", "fields": [
            {"id": "filescan", "type": "feature", "fields": [
                {"id": "nameformat", "type": "string"},
                {"id": "retain_password", "type": "feature", "fields": [
                    {"type": "statictext", "id": "document_group"},
                    {"type": "bool", "display_name": "Word document (docx)", "id": "support_docx"}]},
                {"id": "retain_password", "type": "feature", "fields": []}]}]},
        {"id": "ds", "fields": [{"id": "filescan", "fields": [{"id": "retain_password", "fields": []}]}]},
        {"id": "compression", "type": "group", "fields": [
            {"id": "quarl_cdr", "type": "feature"},
            {"id": "wardex_dlp", "type": "bool"},
            {"id": "compression_retain_password", "type": "feature", "fields": [
                {"type": "statictext", "id": "archive_group"},
                {"type": "bool", "display_name": "Zip archive (zip)", "id": "support_zip"}]},
            {"id": "timeout", "type": "number"},
            {"id": "compression_retain_password", "type": "feature"}]}]})json";

// The same form with no engine that can encrypt. Both entries get the same static text, with the
// archive wording and id in the "ds" section too, and "old" is replaced here as well.
const char* const NO_ENCRYPTION_SHOWN = R"({"option_values": {"ds.filescan.retain_password.support_docx": true},
    "workflow_ui": [
        {"id": "ds", "type": "group", "fields": [
            {"id": "filescan", "type": "feature", "fields": [
                {"id": "nameformat", "type": "string"},
                {"id": "retain_password", "type": "feature", "fields": [{"type": "statictext",
                    "display_name": "No active Archive Compression engine which supports encryption found",
                    "id": "unavailabletext_archive"}]},
                {"id": "retain_password", "type": "feature", "fields": []}]}]},
        {"id": "ds", "fields": [{"id": "filescan", "fields": [{"id": "retain_password", "fields": []}]}]},
        {"id": "compression", "type": "group", "fields": [
            {"id": "quarl_cdr", "type": "feature"},
            {"id": "wardex_dlp", "type": "bool"},
            {"id": "compression_retain_password", "type": "feature", "fields": [{"type": "statictext",
                "display_name": "No active Archive Compression engine which supports encryption found",
                "id": "unavailabletext_archive"}]},
            {"id": "timeout", "type": "number"},
            {"id": "compression_retain_password", "type": "feature"}]}]})";

// Choices are put into entries the form already has: the first "retain_password" of the first "ds"
// section and the first "compression_retain_password" of "compression". The two are handled
// independently, as the rows with one section alone show, and an entry without "fields" gets them.
TEST(WorkflowArchivePreProcessor, TheRetainPasswordEntriesShowWhatTheEnginesCanEncrypt)
{
    const QVariantMap encrypting = encryptingEngines();
    // An engine is on line here, but it reports no types to encrypt. So the static text depends on
    // that ability and not on an empty engine list.
    const QVariantMap plainEngine{{"av_1_linux", engine(1, "", "")}};
    // In the row on letter case the "ds" section keeps its entry "second". The section is cut down
    // to its first group only when that group holds a "retain_password" to complete. Elsewhere
    // "option_values" passes through unchanged: the option for docx stays set even when no engine
    // can encrypt.
    const QList<Row> rows = {
        {"without a form the item is as it was", encrypting, R"({"option_values": {"a": 1}})", nullptr},
        {"the first ds section keeps its first group, completed; five compression entries keep their order; "
         "existing choices are replaced",
         encrypting, ARCHIVE_FORM, ARCHIVE_FORM_SHOWN},
        {"without an engine that can encrypt each entry holds the one static text", plainEngine, ARCHIVE_FORM,
         NO_ENCRYPTION_SHOWN},
        {"a ds section alone", encrypting,
         R"({"workflow_ui": [{"id": "ds", "fields": [{"id": "filescan", "fields": [{"id": "retain_password"}]}]}]})",
         R"json({"workflow_ui": [{"id": "ds", "fields": [{"id": "filescan", "fields": [{"id": "retain_password",
             "fields": [{"type": "statictext", "id": "document_group"},
                        {"type": "bool", "display_name": "Word document (docx)", "id": "support_docx"}]}]}]}]})json"},
        {"a compression section alone", encrypting,
         R"({"workflow_ui": [{"id": "compression", "fields": [{"id": "compression_retain_password"}]}]})",
         R"json({"workflow_ui": [{"id": "compression", "fields": [{"id": "compression_retain_password",
             "fields": [{"type": "statictext", "id": "archive_group"},
                        {"type": "bool", "display_name": "Zip archive (zip)", "id": "support_zip"}]}]}]})json"},
        {"ids in another letter case are not touched", encrypting,
         R"({"workflow_ui": [
             {"id": "DS", "fields": [{"id": "filescan", "fields": [{"id": "retain_password"}]}]},
             {"id": "ds", "fields": [{"id": "filescan", "fields": [{"id": "Retain_Password"}]}, {"id": "second"}]},
             {"id": "Compression", "fields": [{"id": "compression_retain_password"}]},
             {"id": "compression", "fields": [{"id": "COMPRESSION_RETAIN_PASSWORD"}]}]})",
         nullptr},
        {"a ds section without fields stays as it is", encrypting,
         R"({"workflow_ui": [{"id": "ds", "fields": []}]})", nullptr},
    };
    // The stored options are not filled by this pre-processor, so rows without "option_values"
    // must not gain any.
    expectRows(rows, made<SchemaWorkflowArchivePreProcessor>());
}

// --- vulnerability ---

const char* const VULNERABILITY_FORM = R"({"option_values": {"vul.filescan.severity_threshold": "CRITICAL"},
    "workflow_ui": [
        {"id": "VUL", "fields": [{"id": "filescan", "fields": [{"id": "mine"}]}]},
        {"id": "vul", "type": "group", "display_name": "Vulnerabilities", "fields": [
            {"id": "filescan", "type": "feature", "display_name": "Assess", "fields": [
                {"id": "severity_threshold", "type": "string"}, {"id": "mine", "type": "bool"}]},
            {"id": "second", "fields": []}]},
        {"id": "vul", "fields": [{"id": "filescan", "fields": [{"id": "mine"}]}]}]})";

// Unlike the DLP and sanitization ones, this pre-processor keeps none of the group's own fields:
// "mine" goes, and the short "severity_threshold" gives way to the record's select. The group's
// other members, such as its display name "Assess", stay.
TEST(WorkflowVulnerabilityPreProcessor, TheEngineFieldsReplaceThoseOfTheVulGroup)
{
    // The engine reports neither schema nor defaults, so the two fields shown come from the status
    // manager's record. The "default_value" entries stay part of the form; no
    // "timeout_vulnerability_scanning" option is added to the item.
    const QList<Row> rows = {
        {"without an engine the item is as it was", {}, VULNERABILITY_FORM, nullptr},
        {"the first vul section keeps its first group, holding the record's fields in its order; values stay",
         {{"quenta_1_linux", engine(VULNERABILITY, "", "")}}, VULNERABILITY_FORM,
         R"({"option_values": {"vul.filescan.severity_threshold": "CRITICAL"},
             "workflow_ui": [
                 {"id": "VUL", "fields": [{"id": "filescan", "fields": [{"id": "mine"}]}]},
                 {"id": "vul", "type": "group", "display_name": "Vulnerabilities", "fields": [
                     {"id": "filescan", "type": "feature", "display_name": "Assess", "fields": [
                         {"type": "select", "display_name": "Severity threshold", "id": "severity_threshold",
                          "unique": true, "labels": ["Low", "Moderate", "Important", "Critical"],
                          "values": ["LOW", "MODERATE", "IMPORTANT", "CRITICAL"], "default_value": "LOW"},
                         {"type": "number", "display_name": "File-Based Vulnerability Assessment timeout",
                          "id": "timeout_vulnerability_scanning", "min": 1, "max": 60, "unit": "min",
                          "default_value": 1}]}]},
                 {"id": "vul", "fields": [{"id": "filescan", "fields": [{"id": "mine"}]}]}]})"},
        {"a vul section without fields stays as it is", {{"quenta_1_linux", engine(VULNERABILITY, "", "")}},
         R"({"workflow_ui": [{"id": "vul", "fields": []}]})", nullptr},
    };
    expectRows(rows, made<SchemaWorkflowVulnerabilityPreProcessor>());
}

// Calls the static step directly with hand-made records, since expectRows() goes through a manager
// and cannot bring these about.
TEST(WorkflowVulnerabilityPreProcessor, AValidRecordWithoutFieldsOrWithDefaultsLeavesTheRestAlone)
{
    // The status manager never offers these records: valid with no fields,
    // or with defaults.
    const QVariantMap item = jsonMap(VULNERABILITY_FORM);
    // One field with an id found nowhere in the form, so it can only have come from the record.
    const QVariantList fields{QVariantMap{{"id", "only"}}};
    // The record is valid and has a default, but no fields. The item must come back whole; an
    // empty list must not wipe the group's fields.
    EXPECT_EQ(SchemaWorkflowVulnerabilityPreProcessor::addVulnerabilityToWorkflow(item, {true, {}, {{"a", 1}}}), item);
    const QVariantMap shown =
        SchemaWorkflowVulnerabilityPreProcessor::addVulnerabilityToWorkflow(item, {true, fields, {{"severity", 1}}});
    // The default "severity" must not become an option: this pre-processor touches the form and
    // leaves the values alone.
    EXPECT_EQ(shown.value("option_values"), item.value("option_values"));
    // Index 1 is the first "vul" section, since "VUL" stands at index 0. The expected list is
    // wrapped in a member "f" because jsonMap() parses an object, and the list is then taken out
    // of it.
    EXPECT_EQ(compactJson(shown.value("workflow_ui").toList().value(1).toMap().value("fields")),
              compactJson(jsonMap(R"({"f": [{"id": "filescan", "type": "feature", "display_name": "Assess",
                                             "fields": [{"id": "only"}]}]})").value("f")));
}

// --- distributed archive ---

const char* const OFFERED = R"({"type": "bool", "id": "distributed_archive",
    "display_name": "Load shared among Corvane Core instances for archive processing",
    "info": "Applicable to Pelion deployment, nested files in archive could be processed in multiple Corvane Core instances, recommended when processing mostly big archive files."})";

// Two "process_info" sections, so the cases also show that the second one stays empty.
const char* const PROCESS_INFO_FORM = R"({"option_values": {"process_info.distributed_archive": true},
    "workflow_ui": [
        {"id": "scan", "fields": []},
        {"id": "process_info", "type": "group", "fields": [{"id": "a"}, {"id": "b"}, {"id": "c"}]},
        {"id": "process_info", "fields": []}]})";

// The form with %1 in place of the first process_info section's fields.
QVariantMap processInfoForm(const QString& fields)
{
    // The bytes behind constData() live until the end of this statement, so the text has to be
    // parsed within it.
    return jsonMap(QStringLiteral(R"({"option_values": {"process_info.distributed_archive": true},
        "workflow_ui": [
            {"id": "scan", "fields": []},
            {"id": "process_info", "type": "group", "fields": %1},
            {"id": "process_info", "fields": []}]})")
                       .arg(fields)
                       .toUtf8()
                       .constData());
}

// Depending on the mode handed to the constructor, the pre-processor either returns items
// untouched or makes sure that the first "process_info" section offers the option.
TEST(WorkflowDistributedArchivePreProcessor, OnAnInstanceProcessInfoOffersTheOptionOnce)
{
    const QString offered = QString::fromUtf8(OFFERED);
    // Everything here but Instance, including a mode made from the number 7, must leave the item
    // alone.
    for (const DbModeType mode : {DbModeType::Pelion, DbModeType::Standalone, DbModeType::Impersistent,
                                  DbModeType::Shared, dbModeType(7)}) {
        SCOPED_TRACE(static_cast<int>(mode));
        SchemaWorkflowDistributedArchivePreProcessor other(mode);
        // The option is already in this item under another label, which must survive: outside an
        // instance the entry is neither replaced nor removed.
        const QVariantMap item = processInfoForm(R"([{"id": "distributed_archive", "display_name": "shipped"}])");
        EXPECT_EQ(other.process(item), item);
        // Nor is the option added to a form that lacks it.
        EXPECT_EQ(other.process(jsonMap(PROCESS_INFO_FORM)), jsonMap(PROCESS_INFO_FORM));
    }

    // Items are given as maps and not as text, because the expected ones are put together with the
    // option's text at run time.
    const struct
    {
        const char* name;
        QVariantMap item;
        QVariantMap shown;
    } cases[] = {
        {"three entries become four, the option last", jsonMap(PROCESS_INFO_FORM),
         processInfoForm(QStringLiteral(R"([{"id": "a"}, {"id": "b"}, {"id": "c"}, %1])").arg(offered))},
        {"an empty list holds the option", processInfoForm("[]"), processInfoForm("[" + offered + "]")},
        {"an entry of that id gives its place", processInfoForm(R"([{"id": "a"}, {"id": "distributed_archive",
             "type": "bool", "display_name": "shipped"}, {"id": "distributed_archive"}, {"id": "c"}])"),
         processInfoForm(QStringLiteral(R"([{"id": "a"}, %1, {"id": "distributed_archive"}, {"id": "c"}])")
                             .arg(offered))},
        {"a section without fields stays without", jsonMap(R"({"workflow_ui": [{"id": "process_info"}]})"),
         jsonMap(R"({"workflow_ui": [{"id": "process_info"}]})")},
        {"another letter case is not the section",
         jsonMap(R"({"workflow_ui": [{"id": "Process_Info", "fields": []}]})"),
         jsonMap(R"({"workflow_ui": [{"id": "Process_Info", "fields": []}]})")},
        {"without a form none is added", jsonMap(R"({"name": "x"})"), jsonMap(R"({"name": "x"})")},
    };
    // One object serves all cases, so nothing it keeps from one item may show in the next.
    SchemaWorkflowDistributedArchivePreProcessor instance(DbModeType::Instance);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QVariantMap once = instance.process(c.item);
        EXPECT_EQ(compactJson(once), compactJson(c.shown));
        // A second pass over the result must change nothing. An implementation that always
        // appended would turn the four entries of the first case into five here.
        EXPECT_EQ(compactJson(instance.process(once)), compactJson(c.shown));
    }
}

// The shipped default definition's form, as the rule feature builds it.
class ShippedFormTest : public testing::Test
{
protected:
    // googletest constructs the members before SetUp, so this runs after policy and feature exist
    // and before a test asks for the form.
    void SetUp() override { initCoreWorkflows(); }

    QVariantList shippedForm() const
    {
        QList<QVariant> form;
        // The rule feature writes the sections into the list it is given, working from the default
        // definition's content.
        feature.fillWorkflowUiOption(tesk::rest::getDefaultWorkflowContent(), &form);
        return form;
    }

    // Declared above feature, which is given a pointer to its store, and so destroyed after it.
    testsupport::PolicyStore policy{coretest::schemaDocument(CORE_SCHEMA_RESOURCE),
                                    coretest::schemaDocument(CORE_DEFAULT_CONFIG_RESOURCE)};
    tesk::rest::RuleFeature feature{nullptr, &policy.store};
};

// The fields of the form's section of that id.
QVariantList sectionFields(const QVariant& form, const QString& id)
{
    // Takes the first section of that id. A missing section is reported as a failure and gives an
    // empty list, so it is not confused with a section whose field list is empty.
    for (const QVariant& section : form.toList()) {
        if (section.toMap().value("id").toString() == id)
            return section.toMap().value("fields").toList();
    }
    ADD_FAILURE() << "no section " << id.toStdString();
    // The failure above does not stop the test, so a value is still needed; callers find an empty
    // list.
    return {};
}

// The shipped form already has a field "distributed_archive", which is the case where an instance
// replaces and does not append. The number of fields must therefore be the same in both modes.
TEST_F(ShippedFormTest, TheShippedFormOffersDistributedArchivesOnceInEachMode)
{
    const QVariantMap item{{"workflow_ui", shippedForm()}};
    // Taken from the item before any pre-processing, as the measure for the fields that must not
    // change.
    const QVariantList shipped = sectionFields(item.value("workflow_ui"), "process_info");
    // The label tells the two modes apart: on Standalone it is the shipped one, on Instance the
    // one the pre-processor brings.
    const struct
    {
        DbModeType mode;
        const char* displayName;
    } cases[] = {
        {DbModeType::Standalone, "Extract archives on several nodes"},
        {DbModeType::Instance, "Load shared among Corvane Core instances for archive processing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        const QVariantList fields =
            sectionFields(SchemaWorkflowDistributedArchivePreProcessor(c.mode).process(item).value("workflow_ui"),
                          "process_info");
        // Fatal, because the loop pairs both lists by index and at() must stay in range.
        ASSERT_EQ(fields.size(), shipped.size());
        int offered = 0;
        for (qsizetype i = 0; i < fields.size(); ++i) {
            // The other fields have to be equal at the same index, so a replaced option may not
            // move its neighbours.
            if (fields.at(i).toMap().value("id") != "distributed_archive") {
                EXPECT_EQ(fields.at(i), shipped.at(i));
                continue;
            }
            ++offered;
            EXPECT_EQ(fields.at(i).toMap().value("display_name").toString(), QString::fromUtf8(c.displayName));
        }
        // The option is counted because a list of the right length could still hold it twice or
        // not at all.
        EXPECT_EQ(offered, 1);
    }
}

// The whole display list as the core registers it, over the core's schema
// documents, with engines of every kind reporting to the status manager
// that publishes to the store's rule feature.
class RegisteredEnginePreProcessorsTest : public ShippedFormTest
{
protected:
    void SetUp() override
    {
        ShippedFormTest::SetUp();
        // Set before the first status is reported, so that the feature receives what each of the
        // updates below publishes.
        engines.setRuleFeature(&feature);
        // A copy to collect in; the shared constant stays as it is for the other tests.
        QVariantMap reported = DLP_ENGINE;
        reported.insert(DS_ENGINE);
        // Brings two engines, compression and file type. With the DLP, sanitization and
        // vulnerability engines five report in all; their ids differ, so no insert overwrites
        // another.
        reported.insert(encryptingEngines());
        reported.insert("quenta_1_linux", engine(VULNERABILITY, "", ""));
        for (auto it = reported.cbegin(); it != reported.cend(); ++it)
            engines.setEngineStatus(it.key(), statustest::table(it.key(), it.value().toMap()));
    }

    // Holds a pointer to feature, a member of the base fixture. Members of the derived class are
    // destroyed first, so the pointer stays good for the manager's whole life.
    CoreStatusManager engines;
};

QString idOfSection(const QVariant& section)
{
    // A variant that is no map, or a map without "id", gives an empty string.
    return section.toMap().value("id").toString();
}

// The section of that id; an invalid variant without one.
QVariant sectionOf(const QVariantList& form, const QString& id)
{
    // The first match wins, as in sectionFields(), but a missing section is no failure here: the
    // caller uses the invalid variant to learn that there is no expected text for it.
    for (const QVariant& section : form) {
        if (idOfSection(section) == id)
            return section;
    }
    return {};
}

// Two options are stored. "dlp.filescan.ocr" is false while the engine's default is true, so the
// test can tell a kept value from a filled one.
const char* const STORED_ITEM = R"({"id": 4, "name": "tuned", "mutable": true, "active": true, "last_modified": 3,
    "option_values": {"dlp.filescan.ocr": false, "scan.filescan.max_file_size": 75}})";

// The sections the engines change, as an instance shows them: the DLP
// fields after the shipped ones, the sanitization fields before them, the
// vulnerability fields in place of them, the distributed-archive option in
// place of the shipped field. The shipped form holds no retain-password
// entry, so "compression" stays as built.
const char* const SHOWN_ENGINE_SECTIONS = R"json([
{"display_name": "Processing", "id": "process_info", "type": "group", "fields": [
    {"display_name": "Quarantine blocked files", "id": "quarantine", "type": "bool"},
    {"display_name": "Do not report file hashes", "id": "skip_hash", "type": "bool"},
    {"display_name": "Choose the results that allow a file", "id": "allow_scan_results", "type": "feature", "fields": [
        {"display_name": "No threat detected", "id": "0", "type": "bool"},
        {"display_name": "Allowed by the allow list", "id": "7", "type": "bool"},
        {"display_name": "Potentially vulnerable file", "id": "18", "type": "bool"},
        {"display_name": "YARA rule matched", "id": "21", "type": "bool"}]},
    {"display_name": "Load shared among Corvane Core instances for archive processing", "id": "distributed_archive",
     "info": "Applicable to Pelion deployment, nested files in archive could be processed in multiple Corvane Core instances, recommended when processing mostly big archive files.",
     "type": "bool"},
    {"display_name": "Require these engines", "id": "mandatory_engines", "type": "feature", "fields": [
        {"display_name": "Engine ids", "id": "engines", "type": "stringlist"}]},
    {"display_name": "Skip fast symbolic links", "id": "skip_processing_fast_symlink", "type": "bool"}]},
{"display_name": "Data-loss prevention", "id": "dlp", "type": "group", "fields": [
    {"display_name": "Check files for sensitive data", "id": "filescan", "type": "feature", "fields": [
        {"display_name": "Time-out (minutes)", "id": "timeout", "type": "number"},
        {"display_name": "Block the file when the check fails", "id": "block_when_prevent_data_leak_failed", "type": "bool"},
        {"display_name": "Name of the processed file", "id": "nameformat", "type": "string"},
        {"id": "ocr", "type": "bool"},
        {"id": "lang", "type": "string"},
        {"id": "watermark", "type": "feature", "fields": [
            {"id": "enabled", "type": "bool"},
            {"id": "text", "type": "string"}]}]}]},
{"display_name": "Sanitization", "id": "ds", "type": "group", "fields": [
    {"display_name": "Sanitize files", "id": "filescan", "type": "feature", "fields": [
        {"id": "keep_macros", "type": "bool"},
        {"id": "level", "type": "string"},
        {"display_name": "Block the file when sanitization fails", "id": "block_when_sanitize_failed", "type": "bool"},
        {"display_name": "Show the per-type settings", "id": "ds_toggle", "type": "bool"},
        {"display_name": "Name of the sanitized file", "id": "nameformat", "type": "string"},
        {"display_name": "Time-out (minutes)", "id": "timeout", "type": "number"},
        {"display_name": "Time-out of document encryption (minutes)", "id": "timeout_document_encryption", "type": "number"},
        {"display_name": "Attempts", "id": "retry", "type": "number"},
        {"display_name": "Block files that cannot be sanitized", "id": "blacklist", "type": "feature", "fields": [
            {"display_name": "Except encrypted documents", "id": "blacklist_except_encrypted_documents", "type": "bool"},
            {"display_name": "Except these file-type groups", "id": "except_file_type", "type": "feature", "fields": [
                {"display_name": "Archives", "id": "A.group", "type": "feature", "fields": [
                    {"display_name": "Excepted types", "id": "types", "type": "objectlist", "fields": [
                        {"display_name": "Type", "id": "type", "type": "select", "labels": ["ALL", "zip"], "values": ["ALL", "zip"]},
                        {"display_name": "Only files larger than", "id": "size_check", "type": "feature", "fields": [
                            {"display_name": "Size (MiB)", "id": "size", "type": "number"}]}]}]},
                {"display_name": "Documents", "id": "D.group", "type": "feature", "fields": [
                    {"display_name": "Excepted types", "id": "types", "type": "objectlist", "fields": [
                        {"display_name": "Type", "id": "type", "type": "select", "labels": ["ALL", "docx"], "values": ["ALL", "docx"]},
                        {"display_name": "Only files larger than", "id": "size_check", "type": "feature", "fields": [
                            {"display_name": "Size (MiB)", "id": "size", "type": "number"}]}]}]}]}]},
        {"display_name": "Keep sanitized copies of blocked archive members", "id": "include_sanitized_blocked_child_files", "type": "bool"}]}]},
{"display_name": "Vulnerabilities", "id": "vul", "type": "group", "fields": [
    {"display_name": "Assess vulnerabilities", "id": "filescan", "type": "feature", "fields": [
        {"display_name": "Severity threshold", "id": "severity_threshold", "type": "select", "default_value": "LOW",
         "labels": ["Low", "Moderate", "Important", "Critical"], "unique": true,
         "values": ["LOW", "MODERATE", "IMPORTANT", "CRITICAL"]},
        {"display_name": "File-Based Vulnerability Assessment timeout", "id": "timeout_vulnerability_scanning",
         "type": "number", "default_value": 1, "max": 60, "min": 1, "unit": "min"}]}]}
])json";

// Runs the registered pre-processors together, where the tests above take them singly. That brings
// in their order and what they get from the rule feature: file-type groups in the sanitization
// section, default options and the default definition.
TEST_F(RegisteredEnginePreProcessorsTest, AStoredItemShowsTheEnginesOnLineInEachDatabaseMode)
{
    const QVariantMap stored = jsonMap(STORED_ITEM);
    // The form before any engine has touched it, used below for the sections that must not change.
    const QVariantList built = shippedForm();
    const QVariantList engineSections = statustest::jsonArray(SHOWN_ENGINE_SECTIONS).toVariantList();
    // The expected options in layers: the defaults of the workflow, then the stored values and the
    // engine defaults for missing keys. insert() overwrites, so the 75 stands in for the default
    // file size, and "dlp.filescan.ocr" is the stored false and not the engine's true.
    QVariantMap options = tesk::rest::DEFAULT_WF_OPTS;
    options.insert(jsonMap(R"({"dlp.filescan.ocr": false, "scan.filescan.max_file_size": 75,
        "dlp.filescan.lang": "en", "dlp.filescan.watermark.enabled": true,
        "dlp.filescan.watermark.text": "${client_ip}_${datetime}_${dataid}",
        "ds.filescan.keep_macros": false, "ds.filescan.level": "high"})"));

    for (const DbModeType mode : {DbModeType::Standalone, DbModeType::Instance}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // A store of its own for each mode, since registering adds to the store's list; with a
        // shared one, the second mode would run on top of the first.
        testsupport::PolicyStore store{coretest::schemaDocument(CORE_SCHEMA_RESOURCE),
                                       coretest::schemaDocument(CORE_DEFAULT_CONFIG_RESOURCE)};
        // The engines reported in SetUp, so the pre-processors find complete records when the item
        // is shown.
        registerWorkflowPreProcessors(&store.store, &feature, &engines, mode);
        const QVariantMap shown = store.store.preProcessItem("workflow", stored);

        // The stored item has "active": true, so its absence shows that displaying removes it,
        // while the four members checked next pass through.
        EXPECT_FALSE(shown.contains("active"));
        for (const char* key : {"id", "name", "mutable", "last_modified"})
            EXPECT_EQ(shown.value(key), stored.value(key)) << key;
        EXPECT_EQ(shown.value("workflow").toMap(), tesk::rest::getDefaultWorkflowContent());
        EXPECT_EQ(compactJson(shown.value("option_values")), compactJson(options));
        // What a record reads of the item is the same without the form.
        QVariantMap withoutForm = shown;
        withoutForm.remove("workflow_ui");
        // The Record use leaves out the form and nothing else. The two results are compared as
        // whole items, so a difference in options or content would show too.
        EXPECT_EQ(compactJson(store.store.preProcessItem("workflow", stored, tesk::schemaconfig::SchemaConfig::ItemUse::Record)),
                  compactJson(withoutForm));

        // The sections the engines leave alone are as the rule feature
        // builds them, and so is process_info outside an instance.
        const QVariantList form = shown.value("workflow_ui").toList();
        // Pre-processing adds and removes no section. The check is fatal because the loop reads
        // both lists at the same index.
        ASSERT_EQ(form.size(), built.size());
        for (qsizetype i = 0; i < form.size(); ++i) {
            const QString id = idOfSection(form.at(i));
            SCOPED_TRACE(id.toStdString());
            EXPECT_EQ(id, idOfSection(built.at(i)));
            const QVariant golden = sectionOf(engineSections, id);
            // "process_info" has an expected text, but it applies to an instance only: on
            // Standalone the section is compared with the built one. "dlp", "ds" and "vul" use
            // their expected text in both modes, and a section without one, such as "compression",
            // is compared with the built form.
            const bool changed = golden.isValid() && (id != "process_info" || mode == DbModeType::Instance);
            EXPECT_EQ(compactJson(form.at(i)), compactJson(changed ? golden : built.at(i)));
        }
    }
}

} // namespace

} // namespace workflowenginepreprocessors_test

