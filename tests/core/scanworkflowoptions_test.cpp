// The option form of the default scan definition: what a rule's settings may
// hold, checked by the validator that the rule store builds from the form.

#include "core/shippedroutestestsupport.h"

#include "rest/workflowoptionvalidator.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "users/defaultworkflowoptions.h"
#include "users/rulefeature.h"
#include "users/scanpolicytestsupport.h"
#include "workflow/blocks/runblocks.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <memory>

namespace scanworkflowoptions_test {

namespace {

using tesk::rest::WorkflowOptionValidator;

// The switch of custom allowed results and those that decide which
// extraction failures fail an archive: fields of the form, not defaults.
const QString ALLOWED_RESULTS_SWITCH = QStringLiteral("process_info.allow_scan_results");
const QStringList EXTRACTION_FAILURE_SWITCHES = {
    QStringLiteral("archive.extract_task_failed"),
    QStringLiteral("archive.extract_task_failed.invalid_fileStructure"),
    QStringLiteral("archive.extract_task_failed.extracted_partially"),
    QStringLiteral("archive.extract_task_failed.unsupported_archive"),
    QStringLiteral("archive.extract_task_failed.other_errors"),
};

class ScanWorkflowOptionsTest : public testing::Test
{
protected:
    // The form as the rule store shows it, with the mapping values given.
    std::unique_ptr<WorkflowOptionValidator::Validator> validatorOf(const QVariantMap& mapping = {})
    {
        // The mapping values must be added before the form is filled, because the fields for file
        // groups and conversions are made from them.
        tesk::rest::RuleFeature feature(nullptr, &policy.store);
        for (auto it = mapping.cbegin(); it != mapping.cend(); ++it)
            feature.addMappingValue(it.key(), it.value());
        QList<QVariant> form;
        feature.fillWorkflowUiOption(definition, &form);
        // The unique_ptr takes over the raw pointer from createValidator(); the tests check it for
        // null before use.
        return std::unique_ptr<WorkflowOptionValidator::Validator>(
            WorkflowOptionValidator::createValidator(QJsonArray::fromVariantList(form)));
    }

    // A complete set of valid values: the default options plus the six switches that the form has
    // beyond them. Tests change one key of it at a time, so a refusal can be traced to that key.
    static QJsonObject defaults()
    {
        QVariantMap values = tesk::rest::DEFAULT_WF_OPTS;
        values.insert(ALLOWED_RESULTS_SWITCH, false);
        for (const QString& key : EXTRACTION_FAILURE_SWITCHES)
            values.insert(key, true);
        return QJsonObject::fromVariantMap(values);
    }

    // Three empty lists: the policy store adds no entries of its own to what the tests put into
    // the mapping.
    testsupport::PolicyStore policy{userstest::scanPolicySchema(),
                                    userstest::scanPolicy(R"({"items": []})", R"({"items": []})", R"({"items": []})")};
    const QVariantMap definition = coretest::defaultScanDefinition();
};

TEST_F(ScanWorkflowOptionsTest, TheFormHoldsEveryDefaultOptionAndTheSwitchesThatAreNoDefaultsAndNothingElse)
{
    ASSERT_TRUE(definition.value(QStringLiteral("default")).toBool());
    // The definition itself must parse too, not just the form derived from it.
    EXPECT_NO_THROW(WorkflowOptionValidator::parseWorkflowOption(QJsonObject::fromVariantMap(definition)));
    const auto validator = validatorOf();
    ASSERT_NE(validator, nullptr);

    QString refused;
    // With true as the last argument the values must match the form exactly: below, one key too
    // few and one too many are both refused.
    EXPECT_TRUE(validator->validate(defaults(), &refused, true)) << refused.toStdString();
    // Pins the size of the table of defaults. A new default option needs this number raised and a
    // field in the form, or the strict check above fails. With the six switches of defaults() the
    // form takes 113 keys.
    EXPECT_EQ(tesk::rest::DEFAULT_WF_OPTS.size(), 107);

    QJsonObject missing = defaults();
    missing.remove(QStringLiteral("scan.filescan.global_scan_timeout"));
    EXPECT_FALSE(validator->validate(missing, nullptr, true));
    QJsonObject extra = defaults();
    extra.insert(QStringLiteral("scan.filescan.unknown"), true);
    EXPECT_FALSE(validator->validate(extra, nullptr, true));

    // The presets of the built-in workflows fit the form as well.
    for (const QVariantMap& preset :
         {tesk::rest::getDefaultWOImagesWorkflowOptions(), tesk::rest::getDefaultOnlyExecutablesWorkflowOptions()}) {
        // Emptied for each preset, so that a failure message names a key of that preset and not of
        // the one before.
        refused.clear();
        EXPECT_TRUE(validator->validate(QJsonObject::fromVariantMap(preset), &refused, false)) << refused.toStdString();
    }
}

TEST_F(ScanWorkflowOptionsTest, ValuesOfTheWrongKindAreRefusedWithTheirKey)
{
    const auto validator = validatorOf();
    ASSERT_NE(validator, nullptr);
    struct Case
    {
        const char* key;
        QJsonValue value;
    };
    // Some rows have the wrong JSON type, such as the text "200" for a size. Others have the right
    // type but contents that do not fit, such as a hash list holding a text that is no hash.
    const Case cases[] = {
        {"scan.filescan.max_file_size", QStringLiteral("200")},
        {"blacklist.block_by_filesize.unit", 4},
        {"blacklist.hash.filter", QJsonArray{QStringLiteral("not a hash")}},
        {"whitelist.whitelist_filetype.filter_scan_files", QJsonArray{QJsonObject{{"extension", "("}}}},
        {"whitelist.whitelist_vendor.filter_by_vendor", QJsonArray{QJsonObject{{"vendor", "Acme"}}}},
        {"vul.filescan.severity_threshold", QStringLiteral("low")},
        {"nimbra.hash_lookup.api_key", QStringLiteral("short")},
        {"archive.extract_task_failed.extracted_partially", QStringLiteral("true")},
    };
    for (const Case& c : cases) {
        // Starts from valid values for each row, so the changed key is the one reason for a
        // refusal and must be the key reported.
        QJsonObject values = defaults();
        values.insert(QLatin1String(c.key), c.value);
        QString refused;
        EXPECT_FALSE(validator->validate(values, &refused, true)) << c.key;
        EXPECT_EQ(refused, QLatin1String(c.key));
    }
}

// A rule may nest archives only as deep as a scan's child workflows can
// follow: the archive one level past the cap runs its extraction child at
// depth 8 + 3 x cap, which the child-workflow bound must still allow.
TEST_F(ScanWorkflowOptionsTest, TheNestingLevelIsCappedWhereTheChildWorkflowBoundStillReaches)
{
    constexpr int NESTING_CAP = 20;
    // 8 + 3 x 20 = 68. The check is for equality, so changing the nesting cap or the depth bound
    // alone fails here and the two have to move together.
    EXPECT_EQ(8 + 3 * NESTING_CAP, tesk::workflow::maxContextDepth);

    const auto validator = validatorOf();
    ASSERT_NE(validator, nullptr);
    const QString key = QStringLiteral("archive.archive_handling.max_recursion_level");
    struct Case
    {
        QJsonValue level;
        bool accepted;
    };
    // Both ends of the range, 0 and 20, are allowed. 21 and -1 lie just outside, 2.5 is not a
    // whole number, and "5" is text.
    const Case cases[] = {
        {0, true}, {5, true}, {NESTING_CAP, true}, {NESTING_CAP + 1, false}, {-1, false}, {2.5, false},
        {QStringLiteral("5"), false},
    };
    for (const Case& c : cases) {
        // The level is wrapped in an array because a QJsonDocument holds an object or an array,
        // not a bare value.
        SCOPED_TRACE(QJsonDocument(QJsonArray{c.level}).toJson(QJsonDocument::Compact).toStdString());
        QJsonObject values = defaults();
        values.insert(key, c.level);
        QString refused;
        EXPECT_EQ(validator->validate(values, &refused, true), c.accepted);
        // An accepted set leaves the reported key empty.
        EXPECT_EQ(refused, c.accepted ? QString() : key);
    }
}

TEST_F(ScanWorkflowOptionsTest, EachReportedGroupAndConversionAddsItsOwnKeys)
{
    const QVariantList conversions{QVariantMap{{"from", "pdf"}, {"to", QStringList{"pdf", "txt"}}, {"display_name", "PDF (pdf)"}}};
    // The ids and formats in here become parts of option keys. Group id "D" gives
    // "blacklist.filegroup.D.group", while a conversion is keyed by its "from" format: "pdf" gives
    // "ds.filescan.pdf.group.convert" and "zip" gives "compression.zip.group.compress".
    const QVariantMap mapping{
        {"FG_CONFIG", QVariantList{QVariantMap{{"id", "D"}, {"name", "Documents"}, {"FG_TYPE_IDS", QStringList{"ALL", "PDF"}}}}},
        {"DS_CONFIG", QVariantList{QVariantMap{{"id", "D"}, {"group", "Documents"}, {"conversions", conversions}}}},
        {"AV_COMPRESSION_CONFIG",
         QVariantList{QVariantMap{{"id", "A"},
                                  {"group", "Archives"},
                                  {"conversions", QVariantList{QVariantMap{{"from", "zip"},
                                                                           {"to", QStringList{"zip", "7z"}},
                                                                           {"display_name", "ZIP (zip)"}}}}}}},
    };
    const auto validator = validatorOf(mapping);
    ASSERT_NE(validator, nullptr);

    const QJsonArray types{QJsonObject{{"type", "PDF"}, {"size_check", true}, {"size_check.size", 5}}};
    // Both switch states and both an empty and a filled type list occur, so the fields are tried
    // with more than one value. "txt" and "7z" are taken from the "to" lists above.
    const QVariantMap added{
        {"blacklist.filegroup.D.group", true},
        {"blacklist.filegroup.D.group.types", types.toVariantList()},
        {"whitelist.filegroup.D.group", false},
        {"whitelist.filegroup.D.group.types", QVariantList()},
        {"ds.filescan.blacklist.except_file_type.D.group", true},
        {"ds.filescan.blacklist.except_file_type.D.group.types", QVariantList{QVariantMap{{"type", "ALL"}}}},
        {"ds.filescan.pdf.group.convert", true},
        {"ds.filescan.pdf.group.convert_to", "txt"},
        {"compression.zip.group.compress", true},
        {"compression.zip.group.compress_to", "7z"},
    };
    // The new keys go on top of the defaults because the strict check wants every field of the
    // form, old and new.
    QJsonObject values = defaults();
    for (auto it = added.cbegin(); it != added.cend(); ++it)
        values.insert(it.key(), QJsonValue::fromVariant(it.value()));
    QString refused;
    EXPECT_TRUE(validator->validate(values, &refused, true)) << refused.toStdString();

    // The choices come from the entry; a group's entries name its types.
    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, QJsonValue>>{
             {"ds.filescan.pdf.group.convert_to", QStringLiteral("docx")},
             {"compression.zip.group.compress_to", QStringLiteral("rar")},
             {"blacklist.filegroup.D.group.types", QJsonArray{QJsonObject{{"type", "EXE"}}}}}) {
        // Each change is made on a copy, so just one value is wrong at a time: "docx" is not among
        // pdf and txt, "rar" not among zip and 7z, and "EXE" not among ALL and PDF.
        QJsonObject changed = values;
        changed.insert(QLatin1String(key), value);
        EXPECT_FALSE(validator->validate(changed, nullptr, true)) << key;
    }
    // Without the mapping values the per-group keys are unknown.
    EXPECT_FALSE(validatorOf()->validate(values, nullptr, false));
}

} // namespace

} // namespace scanworkflowoptions_test
