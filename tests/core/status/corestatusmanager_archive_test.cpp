/*
 * Checks what the status manager derives from engine statuses for archives, password-retention
 * fields and file-type groups. A test reports a table of engines, and the manager rebuilds its
 * outputs, which are read back through getters or as the JSON published under
 * AV_COMPRESSION_CONFIG and FG_CONFIG. Conversions and password fields need two engines together:
 * the compression engine says which types it handles, and the file-type engine gives their
 * descriptions, extensions and groups. Most checks are tables of cases with a new manager per
 * case, so no state passes from one case to the next.
 */
#include "core/status/corestatusmanager.h"

#include "common/foundation/logtestsupport.h"
#include "statustestsupport.h"
#include "support/qtprinters.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

using tesk::core::CoreStatusManager;
using statustest::compact;
using statustest::engineStatus;
using statustest::jsonArray;
using statustest::PublishingManager;

namespace {

// Engine type numbers as they stand in a status. The enum is unscoped, so its values convert to
// the quint32 that the helpers and getEngineStatus() take.
enum : quint32 { ARCHIVE = 0, AV = 1, FILETYPE = 2, COMPRESSION = 11 };

// Group documents shaped as our engine kernel's file-type engine reports
// them: upper-case group keys, lower-case type ids, comma-separated
// extensions.
const char* const GROUPS = R"({
    "A": {"description": "Archives", "types": [
        {"id": "zip", "description": "Zip archive", "extensions": "ZIP"},
        {"id": "7z", "description": "7-Zip archive", "extensions": "7z"},
        {"id": "gz", "description": "Gzip compressed data", "extensions": "gz,tgz"},
        {"id": "cab", "description": "Microsoft Cabinet archive", "extensions": ""}]},
    "D": {"description": "Documents", "types": [
        {"id": "docx", "description": "Word document", "extensions": "docx"},
        {"id": "pdf", "description": "Adobe PDF", "extensions": "pdf"}]}})";

// Compression features as the module's compression engine reports them.
const char* const COMPRESSION_FEATURES = R"({"compression_support": {"from": ["zip", "7z", "gz"], "to": ["zip"]}})";

// Parses feature text into the map the static functions take. Text that is not a JSON object gives
// an empty map, so "zip" without quotes or braces acts like "{}".
QVariantMap features(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object().toVariantMap();
}

// An active engine whose features are still unparsed text, as the manager receives them. An empty
// text stands for an engine that reports no features.
QVariantMap engine(quint32 type, const QString& features)
{
    return engineStatus(type, QStringLiteral("1.0"), true, features);
}

// The types with encryption support are a separate entry of the status, outside the features text.
// The password fields depend on this list, the conversions on the features.
QVariantMap compressionEngine(const QString& features, const QStringList& encrypted)
{
    QVariantMap status = engine(COMPRESSION, features);
    status.insert(tesk::ekm::status::encryptedSupportedTypes(), encrypted);
    return status;
}

// A compression engine, with a file-type engine reporting the groups unless
// they are empty.
QVariantMap withGroups(const QVariantMap& compression, const QString& groups)
{
    QVariantMap engines{{"compress_1_linux", compression}};
    // Leaving the engine out altogether differs from reporting one with empty groups; the "no
    // file-type engine" cases need the former.
    if (!groups.isEmpty())
        engines.insert("filetype_1_linux", engine(FILETYPE, groups));
    return engines;
}

// Written out here rather than taken from the manager, so that a change to its default shows up as
// a failure. The getters return it as the only element of a list.
const QVariantMap DEFAULT_SCHEMA{
    {"type", "statictext"},
    {"display_name", "No active Archive Compression engine which supports encryption found"},
    {"id", "unavailabletext_archive"},
};

// Covers both ways to have nothing to offer: no engine reported yet, and engines present but
// without features.
TEST(CoreStatusManagerArchiveTest, WithoutEnginesEveryOutputHasItsDefault)
{
    PublishingManager publishing;
    // Before any report the set holds this placeholder text. It is not empty, so a reader of the
    // set must not take each entry for a file type.
    EXPECT_EQ(publishing.manager.getExtractionSupportedTypes(), QSet<QString>{"Not available"});
    EXPECT_EQ(publishing.manager.getRetainPasswordSchema(), QVariantList{DEFAULT_SCHEMA});
    EXPECT_EQ(publishing.manager.getCompressionRetainPasswordSchema(), QVariantList{DEFAULT_SCHEMA});
    EXPECT_EQ(CoreStatusManager::retainPasswordDefault, DEFAULT_SCHEMA);

    // Engines without features change nothing.
    publishing.report({{"av_1_linux", engine(AV, {})}, {"archive_1_linux", engine(ARCHIVE, {})}});
    EXPECT_EQ(publishing.manager.getExtractionSupportedTypes(), QSet<QString>{"Not available"});
    // The published configurations have no placeholder; they are empty arrays.
    EXPECT_EQ(publishing.published("AV_COMPRESSION_CONFIG"), QJsonArray());
    EXPECT_EQ(publishing.published("FG_CONFIG"), QJsonArray());
    EXPECT_EQ(publishing.manager.getRetainPasswordSchema(), QVariantList{DEFAULT_SCHEMA});
    EXPECT_EQ(publishing.manager.getCompressionRetainPasswordSchema(), QVariantList{DEFAULT_SCHEMA});
}

// Each case is checked twice, on the static parser and on a manager that received the same
// features as text, so both ways have to agree.
TEST(CoreStatusManagerArchiveTest, ExtractableTypesOfArchiveEngines)
{
    struct Case
    {
        const char* name;
        const char* features;
        QSet<QString> expected;
    };
    // Types come out in lower case: "ZIP" and "Rar" give zip and rar. An engine with features but
    // no usable list gives an empty set, not the "Not available" text, which is left for engines
    // without features.
    const QList<Case> cases = {
        {"lower-cased", R"({"extraction_support": ["ZIP", "Rar"]})", {"zip", "rar"}},
        {"empty list", R"({"extraction_support": []})", {}},
        {"no list", R"({"compression_support": {}})", {}},
        {"not a list", R"({"extraction_support": "zip"})", {}},
        {"not json", "zip", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CoreStatusManager::getExtractionSupportedTypes(features(c.features)), c.expected) << c.name;
        PublishingManager publishing;
        publishing.report({{"archive_1_linux", engine(ARCHIVE, QString::fromLatin1(c.features))}});
        EXPECT_EQ(publishing.manager.getExtractionSupportedTypes(), c.expected) << c.name;
    }
}

// Compression features come either as "from" and "to" lists or as a ready map from source to
// targets. The lists are expanded so that each source gets all targets.
TEST(CoreStatusManagerArchiveTest, ConversionMapsOfCompressionEngines)
{
    struct Case
    {
        const char* name;
        const char* features;
        const char* expected;
    };
    // From 7z and zip with the target zip come two entries, 7z to zip and zip to zip, so a type
    // may convert to itself. A repeated source collapses into one key. Unless both lists are
    // there, the object passes through as a ready map, which is why "from" then appears as a key
    // itself.
    const QList<Case> cases = {
        {"from and to", R"({"compression_support": {"from": ["7z", "zip"], "to": ["zip"]}})",
         R"({"7z": ["zip"], "zip": ["zip"]})"},
        {"a repeated source", R"({"compression_support": {"from": ["zip", "zip"], "to": ["7z", "zip"]}})",
         R"({"zip": ["7z", "zip"]})"},
        {"to missing", R"({"compression_support": {"from": ["zip"]}})", R"({"from": ["zip"]})"},
        {"to not a list", R"({"compression_support": {"from": ["zip"], "to": "zip"}})",
         R"({"from": ["zip"], "to": "zip"})"},
        {"a map as it is", R"({"compression_support": {"zip": ["7z"]}})", R"({"zip": ["7z"]})"},
        {"no compression support", R"({"extraction_support": ["zip"]})", "{}"},
        {"not a map", R"({"compression_support": ["zip"]})", "{}"},
    };
    for (const Case& c : cases) {
        // Both sides are compared as JSON, where a string list and a variant list with the same
        // strings are equal.
        EXPECT_EQ(QJsonObject::fromVariantMap(CoreStatusManager::getArchiveDSConversions(features(c.features))),
                  QJsonObject::fromVariantMap(features(c.expected)))
            << c.name;
    }
}

// An entry is published only if there are conversions and a group "A" object. The conversions are
// then matched against the types of the groups, which supply the display names.
TEST(CoreStatusManagerArchiveTest, ArchiveConversionsArePublishedForTheTypesOfTheGroups)
{
    struct Case
    {
        const char* name;
        QString compressionFeatures;
        QString groups;
        const char* expected;
    };
    // The first case lists its sources as zip, cab, gz, but the result follows the group's own
    // order: zip, gz, cab. The 7z type of the group is left out because nothing converts from it.
    // When no type matches, as with iso, the entry for group "A" stays with an empty list, while a
    // missing group or missing conversions remove the entry itself.
    const QList<Case> cases = {
        // Extensions lower-cased in parentheses; none without extensions.
        {"types of the archive group",
         R"({"compression_support": {"from": ["zip", "cab", "gz"], "to": ["zip"]}})", GROUPS,
         R"json([{"id": "A", "group": "Archives", "conversions": [
             {"from": "zip", "to": ["zip"], "display_name": "Zip archive (zip)"},
             {"from": "gz", "to": ["zip"], "display_name": "Gzip compressed data (gz,tgz)"},
             {"from": "cab", "to": ["zip"], "display_name": "Microsoft Cabinet archive"}]}])json"},
        // Every group's types count, and group "A" names the entry.
        {"a document type", R"({"compression_support": {"pdf": ["zip"]}})", GROUPS,
         R"json([{"id": "A", "group": "Archives", "conversions": [
             {"from": "pdf", "to": ["zip"], "display_name": "Adobe PDF (pdf)"}]}])json"},
        {"no matching type", R"({"compression_support": {"iso": ["zip"]}})", GROUPS,
         R"([{"id": "A", "group": "Archives", "conversions": []}])"},
        {"no group A", COMPRESSION_FEATURES, R"({"D": {"description": "Documents", "types": []}})", "[]"},
        {"group A not an object", COMPRESSION_FEATURES, R"({"A": "Archives"})", "[]"},
        {"no conversions", R"({"compression_support": {}})", GROUPS, "[]"},
        {"no file-type engine", COMPRESSION_FEATURES, QString(), "[]"},
    };
    for (const Case& c : cases) {
        PublishingManager publishing;
        publishing.report(withGroups(engine(COMPRESSION, c.compressionFeatures), c.groups));
        EXPECT_EQ(publishing.published("AV_COMPRESSION_CONFIG"), jsonArray(c.expected))
            << c.name << ": " << compact(publishing.published("AV_COMPRESSION_CONFIG"));
    }
}

// Each supported type is looked up in the groups and becomes a checkbox field, in the archive list
// if its group is "A" and in the document list otherwise. A list with fields starts with a heading
// field; a list without any holds the default instead, whatever the other list has.
TEST(CoreStatusManagerArchiveTest, RetainPasswordFieldsSplitIntoDocumentAndArchiveTypes)
{
    struct Case
    {
        const char* name;
        QStringList encrypted;
        QString groups;
        const char* documents;
        const char* archives;
    };
    // The JSON form of DEFAULT_SCHEMA; the two have to change together.
    const char* const noFields = R"json([{"type": "statictext", "id": "unavailabletext_archive",
        "display_name": "No active Archive Compression engine which supports encryption found"}])json";
    // Matching ignores case: "7Z" finds the type 7z, and the field id is in lower case,
    // support_7z. Unlike the published conversions, these names keep the parentheses when there
    // are no extensions, so cab ends in "()". A type in two groups gives two fields with the same
    // id, each with the description of its group. A type in no group, like iso, gives none.
    const QList<Case> cases = {
        // Extensions as the group document spells them.
        {"a document and an archive type", {"docx", "7Z"}, GROUPS,
         R"json([{"type": "statictext", "id": "document_group"},
             {"type": "bool", "display_name": "Word document (docx)", "id": "support_docx"}])json",
         R"json([{"type": "statictext", "id": "archive_group"},
             {"type": "bool", "display_name": "7-Zip archive (7z)", "id": "support_7z"}])json"},
        {"display forms", {"zip", "cab"}, GROUPS, noFields,
         R"json([{"type": "statictext", "id": "archive_group"},
             {"type": "bool", "display_name": "Zip archive (ZIP)", "id": "support_zip"},
             {"type": "bool", "display_name": "Microsoft Cabinet archive ()", "id": "support_cab"}])json"},
        {"a lower-case group a holds archives", {"ZIP"},
         R"json({"a": {"types": [{"id": "ZIP", "description": "Zip archive", "extensions": "zip"}]}})json", noFields,
         R"json([{"type": "statictext", "id": "archive_group"},
             {"type": "bool", "display_name": "Zip archive (zip)", "id": "support_zip"}])json"},
        {"a type listed by two groups", {"pdf"},
         R"json({"B": {"types": [{"id": "pdf", "description": "PDF", "extensions": "pdf"}]},
             "C": {"types": [{"id": "PDF", "description": "Portable document", "extensions": "pdf"}]}})json",
         R"json([{"type": "statictext", "id": "document_group"},
             {"type": "bool", "display_name": "PDF (pdf)", "id": "support_pdf"},
             {"type": "bool", "display_name": "Portable document (pdf)", "id": "support_pdf"}])json",
         noFields},
        {"an unknown type", {"iso"}, GROUPS, noFields, noFields},
        {"no supported types", {}, GROUPS, noFields, noFields},
        {"no file-type engine", {"zip"}, QString(), noFields, noFields},
    };
    for (const Case& c : cases) {
        PublishingManager publishing;
        // The conversion features are the same for all cases, so only the encrypted types and the
        // groups decide the result.
        publishing.report(withGroups(compressionEngine(COMPRESSION_FEATURES, c.encrypted), c.groups));
        // Documents and archives come from separate getters, and both are checked in each case, so
        // a type landing in the wrong list fails on both sides.
        const QJsonArray documents = QJsonArray::fromVariantList(publishing.manager.getRetainPasswordSchema());
        const QJsonArray archives = QJsonArray::fromVariantList(publishing.manager.getCompressionRetainPasswordSchema());
        EXPECT_EQ(documents, jsonArray(c.documents)) << c.name << ": " << compact(documents);
        EXPECT_EQ(archives, jsonArray(c.archives)) << c.name << ": " << compact(archives);
    }
}

TEST(CoreStatusManagerArchiveTest, FileTypeGroupsArePublishedByNameWithOtherGroupsLast)
{
    PublishingManager publishing;
    // The keys are chosen so that sorting by id would give another order: A, I, L, N, O. By name,
    // upper case sorts before lower case, so "Images" precedes "archives". "Other files" would
    // also precede "archives" but is moved to the end. Each group's type list begins with "ALL",
    // even if it has no types, and "JPG" keeps its case.
    publishing.report({{"filetype_1_linux", engine(FILETYPE, R"({
        "I": {"description": "Images", "types": [{"id": "png"}, {"id": "JPG"}]},
        "O": {"description": "Other files", "types": [{"id": "bin"}]},
        "A": {"description": "Archives", "types": [{"id": "zip"}]},
        "L": {"description": "archives", "types": []},
        "N": {}})")}});
    // A group without a description sorts as an empty name; ids unchanged.
    const QJsonArray expected = jsonArray(R"([
        {"id": "N", "name": null, "FG_TYPE_IDS": ["ALL"]},
        {"id": "A", "name": "Archives", "FG_TYPE_IDS": ["ALL", "zip"]},
        {"id": "I", "name": "Images", "FG_TYPE_IDS": ["ALL", "png", "JPG"]},
        {"id": "L", "name": "archives", "FG_TYPE_IDS": ["ALL"]},
        {"id": "O", "name": "Other files", "FG_TYPE_IDS": ["ALL", "bin"]}])");
    EXPECT_EQ(publishing.published("FG_CONFIG"), expected) << compact(publishing.published("FG_CONFIG"));
}

// The blocks give each kind's work to the first active engine by store key:
// what is offered for archives comes from that one too, not from an inactive
// engine before it nor from a later one.
TEST(CoreStatusManagerArchiveTest, OfSeveralEnginesOfAKindTheOneTheBlocksUseServesEveryHandler)
{
    // arg() replaces each %1, so the group and both of its types carry the name of the engine they
    // came from.
    const auto groups = [](const char* from) {
        return QStringLiteral(R"({"A": {"description": "%1", "types": [
            {"id": "zip", "description": "Zip from %1", "extensions": "zip"},
            {"id": "7z", "description": "7z from %1", "extensions": "7z"}]}})")
            .arg(QLatin1String(from));
    };
    // The same type is the conversion source and the encrypted type, so one engine feeds both the
    // conversions and the password fields.
    const auto compression = [](const char* type, bool active) {
        QVariantMap status = engineStatus(COMPRESSION, QStringLiteral("1.0"), active,
                                          QStringLiteral(R"({"compression_support": {"%1": ["zip"]}})").arg(type));
        status.insert(tesk::ekm::status::encryptedSupportedTypes(), QStringList{QLatin1String(type)});
        return status;
    };
    const auto archive = [](const char* type, bool active) {
        return engineStatus(ARCHIVE, QStringLiteral("1.0"), active,
                            QStringLiteral(R"({"extraction_support": ["%1"]})").arg(type));
    };
    PublishingManager publishing;
    // For each kind, engine a is inactive, b is the first active one and c a later active one. The
    // a and c engines of the archive and compression kinds offer 7z and b offers zip, so any 7z in
    // the results comes from the wrong engine.
    publishing.report({{"archive_a_linux", archive("7z", false)},
                       {"archive_b_linux", archive("zip", true)},
                       {"archive_c_linux", archive("7z", true)},
                       {"compress_a_linux", compression("7z", false)},
                       {"compress_b_linux", compression("zip", true)},
                       {"compress_c_linux", compression("7z", true)},
                       {"filetype_a_linux", engineStatus(FILETYPE, QStringLiteral("1.0"), false, groups("Inactive"))},
                       {"filetype_b_linux", engine(FILETYPE, groups("First"))},
                       {"filetype_c_linux", engine(FILETYPE, groups("Second"))}});
    // Checks the choice itself before its effects. value(0) gives a default entry when there is
    // none, so a missing engine fails the check instead of reading out of bounds.
    for (const quint32 kind : {ARCHIVE, COMPRESSION, FILETYPE})
        EXPECT_TRUE(publishing.manager.getEngineStatus(kind).value(0).id.endsWith(QLatin1String("_b_linux"))) << kind;

    EXPECT_EQ(publishing.manager.getExtractionSupportedTypes(), QSet<QString>{"zip"});
    // The group lists 7z as well, but the b engine converts only zip, so a single conversion is
    // left, named by the b file-type engine.
    EXPECT_EQ(publishing.published("AV_COMPRESSION_CONFIG"), jsonArray(R"json([{"id": "A", "group": "First",
        "conversions": [{"from": "zip", "to": ["zip"], "display_name": "Zip from First (zip)"}]}])json"))
        << compact(publishing.published("AV_COMPRESSION_CONFIG"));
    const QJsonArray archives = QJsonArray::fromVariantList(publishing.manager.getCompressionRetainPasswordSchema());
    EXPECT_EQ(archives, jsonArray(R"json([{"type": "statictext", "id": "archive_group"},
        {"type": "bool", "display_name": "Zip from First (zip)", "id": "support_zip"}])json"))
        << compact(archives);
    // Each file-type engine reports just group "A", so the first entry shows which engine was
    // used.
    EXPECT_EQ(publishing.published("FG_CONFIG").at(0)[QStringLiteral("name")].toString(), "First");

    // Once it goes the next one serves.
    publishing.manager.removeEngineStatus("archive_b_linux");
    // The a engine now comes first by key but is inactive, so the choice falls on c and its 7z.
    EXPECT_EQ(publishing.manager.getExtractionSupportedTypes(), QSet<QString>{"7z"});
}

// Extraction support does not count here: an archive engine that can unpack zip still leaves
// sanitization unavailable. A compression engine counts only with features.
TEST(CoreStatusManagerArchiveTest, ArchiveSanitizationNeedsACompressionEngineWithFeatures)
{
    struct Case
    {
        const char* name;
        QVariantMap engines;
        bool available;
    };
    const QList<Case> cases = {
        {"no engines", {}, false},
        {"an archive engine only", {{"archive_1_linux", engine(ARCHIVE, R"({"extraction_support": ["zip"]})")}},
         false},
        {"a compression engine without features", {{"compress_1_linux", engine(COMPRESSION, {})}}, false},
        {"a compression engine with features", {{"compress_1_linux", engine(COMPRESSION, COMPRESSION_FEATURES)}},
         true},
    };
    for (const Case& c : cases) {
        // A capture and a manager per case, so the lines counted below come from this case alone.
        testsupport::LogCapture capture;
        CoreStatusManager manager;
        manager.setEngineStatus(QString(), c.engines);
        EXPECT_EQ(manager.isArchiveSanitizationAvailable(), c.available) << c.name;
        const QList<QString> lines = testsupport::linesOf(capture.sync(), 4611);
        // The reason is logged only when the answer is no.
        if (c.available) {
            EXPECT_TRUE(lines.isEmpty()) << c.name;
            continue;
        }
        // Asserted, since first() below needs a line to read.
        ASSERT_EQ(lines.size(), 1) << c.name;
        EXPECT_TRUE(lines.first().startsWith("[DEBUG  ]")) << lines.first().toStdString();
        // The text is the same for all three unavailable cases, even when a compression engine is
        // present but has no features.
        EXPECT_TRUE(lines.first().contains("(core.workflow) No archive engine with sanitize features, "
                                           "error='No status for archive engine found' [msgid: 4611]"))
            << lines.first().toStdString();
    }
}

// Here the engines arrive one at a time, each in a table of its own. The outputs still have to
// combine the new engine with those already stored.
TEST(CoreStatusManagerArchiveTest, AnUpdateOfOneEngineRebuildsFromAllOfThem)
{
    PublishingManager publishing;
    publishing.manager.setEngineStatus("filetype_1_linux",
                                       statustest::table("filetype_1_linux", engine(FILETYPE, GROUPS)));
    // The groups alone offer no conversions, so the array stays empty until the compression engine
    // arrives.
    EXPECT_EQ(publishing.published("AV_COMPRESSION_CONFIG"), QJsonArray());
    publishing.manager.setEngineStatus(
        "compress_1_linux", statustest::table("compress_1_linux", compressionEngine(COMPRESSION_FEATURES, {"pdf"})));
    // The sources zip, 7z and gz are all types of group "A", which makes three; its fourth type,
    // cab, has no conversion.
    EXPECT_EQ(publishing.published("AV_COMPRESSION_CONFIG").at(0)[QStringLiteral("conversions")].toArray().size(), 3);
    // Two fields: the document heading and the one for pdf, which is in group "D".
    EXPECT_EQ(publishing.manager.getRetainPasswordSchema().size(), 2);
    publishing.manager.removeEngineStatus("compress_2_linux");
    EXPECT_EQ(publishing.published("AV_COMPRESSION_CONFIG"), QJsonArray());
    EXPECT_EQ(publishing.manager.getRetainPasswordSchema(), QVariantList{DEFAULT_SCHEMA});
    // One entry for each of the groups "A" and "D", which come from the file-type engine alone.
    EXPECT_EQ(publishing.published("FG_CONFIG").size(), 2);
}

} // namespace
