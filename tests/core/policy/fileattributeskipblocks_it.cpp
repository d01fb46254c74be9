// The skip rules by file attributes, one table per block; the origin of a
// request comes from a real scan database.

#include "core/policy/fileattributeskipblocks.h"

#include "../coreblockrun.h"
#include "../ownscandb.h"

#include "common/foundation/serviceregistry.h"
#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace fileattributeskipblocks_it {

constexpr quint64 MIB = 1048576;

// One run: the variables over the table's base, the output it leaves under
// "skip" (invalid: none, or the untouched "kept") and the transition.
struct Row
{
    const char* name;
    QVariantMap variables;
    QVariant skip;
    bool transition = true;
};

QVariantMap typeEntry(const char* type, const QVariantMap& more = {})
{
    QVariantMap entry{{"type", type}};
    entry.insert(more);
    return entry;
}

class FileAttributeSkipIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("attributeskip_it"), QStringLiteral("attributeskip-core")); }

    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        services.add<tesk::core::ScanDb>(db.get());
        context.m_services = &services;
        insertFile(1, QStringLiteral("uploaded"), QStringLiteral("request_type"), QStringLiteral("'rest'"));
        insertFile(2, QStringLiteral("extracted"), QStringLiteral("request_type"), QStringLiteral("'extracted'"));
    }

    void expectRows(const char* block, const QVariantMap& options, const QVariantMap& base, const QList<Row>& rows)
    {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            context.m_variables = base;
            context.m_variables.insert(row.variables);
            EXPECT_EQ(coretest::startBlock(QString::fromLatin1(block), options, context), row.transition);
            EXPECT_EQ(context.m_variables.value("skip"), row.skip);
        }
    }

    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(FileAttributeSkipIT, SkipBasedOnFileTypeMatchesTypeEntriesOfSwitchedOnGroups)
{
    const QVariantMap options{{"enabled", "&enabled"},
                              {"enabled_group_template", "group.%1.on"},
                              {"enabled_types_template", "group.%1.types"},
                              {"file_type", "&file_info.type_id"},
                              {"file_types", "&file_info.type_ids"},
                              {"file_groups", "&file_info.group_ids"},
                              {"file_size", "&file_info.file_size"},
                              {"output", "skip"}};
    const QVariantMap base{{"enabled", true},
                           {"data_id", "uploaded"},
                           {"file_info.type_id", "PDF"},
                           {"file_info.type_ids", QStringList{"pdf-a"}},
                           {"file_info.group_ids", QStringList{"D", "E"}},
                           {"file_info.file_size", 10 * MIB + 1},
                           {"group.D.on", true}};
    const QVariantList sized{typeEntry("pdf", {{"size_check", true}, {"size_check.size", 10}})};
    const QVariantList allowed{typeEntry("pdf", {{"allow_in_archive", true}})};
    const QList<Row> rows{
        {"switched off leaves the output", {{"enabled", false}, {"skip", "kept"}, {"group.D.types", QVariantList{typeEntry("ALL")}}}, "kept"},
        {"all in lower case matches any type", {{"group.D.types", QVariantList{typeEntry("all")}}}, true},
        {"pdf matches PDF", {{"group.D.types", QVariantList{typeEntry("pdf")}}}, true},
        {"a further type id matches", {{"group.D.types", QVariantList{typeEntry("PDF-A")}}}, true},
        {"no entry matches", {{"group.D.types", QVariantList{typeEntry("zip")}}}, false},
        {"above the size limit", {{"group.D.types", sized}}, true},
        {"at the size limit", {{"group.D.types", sized}, {"file_info.file_size", 10 * MIB}}, false},
        {"allowed in archives, extracted", {{"group.D.types", allowed}, {"data_id", "extracted"}}, false},
        {"allowed in archives, uploaded", {{"group.D.types", allowed}}, true},
        {"ignored in archives, extracted",
         {{"group.D.types", QVariantList{typeEntry("pdf", {{"ignore_in_archive", true}})}}, {"data_id", "extracted"}},
         false},
        {"a later entry without the flag decides",
         {{"group.D.types", QVariantList{allowed.first(), typeEntry("ALL")}}, {"data_id", "extracted"}},
         true},
        {"the last matching group decides",
         {{"group.D.types", QVariantList{typeEntry("pdf")}}, {"group.E.on", true}, {"group.E.types", sized},
          {"file_info.file_size", 10 * MIB}},
         false},
        {"a switched-off group is ignored",
         {{"group.D.on", false}, {"group.D.types", QVariantList{typeEntry("ALL")}}}, false},
        {"an entry that is no map takes the defaults", {{"group.D.types", QVariantList{"pdf"}}}, false},
    };
    expectRows("SkipBasedOnFileType", options, base, rows);
    QVariantMap withoutTypeIds = base;
    withoutTypeIds.remove("file_info.type_ids");
    expectRows("SkipBasedOnFileType", options, withoutTypeIds,
               {{"a missing required reference writes nothing",
                 {{"skip", "kept"}, {"group.D.types", QVariantList{typeEntry("ALL")}}}, "kept", false}});
}

TEST_F(FileAttributeSkipIT, SkipBasedOnFileTypeGroupStopsAtTheFirstSwitchedOnGroup)
{
    const QVariantMap options{{"enabled", "&enabled"},
                              {"enabled_template", "g.%1.on"},
                              {"enabled_size_template", "g.%1.size_on"},
                              {"size_value_template", "g.%1.size"},
                              {"file_groups", "&file_info.group_ids"},
                              {"file_size", "&file_info.file_size"},
                              {"output", "skip"}};
    const QVariantMap base{{"enabled", true},
                           {"file_info.group_ids", QStringList{"a", "b"}},
                           {"file_info.file_size", 10 * MIB},
                           {"g.a.on", true},
                           {"g.a.size_on", true},
                           {"g.a.size", 10},
                           {"g.b.on", true}};
    expectRows("SkipBasedOnFileTypeGroup", options, base,
               {
                   {"the first group's size check decides", {}, false},
                   {"above the first group's limit", {{"file_info.file_size", 10 * MIB + 1}}, true},
                   {"a switched-off group lets the next decide", {{"g.a.on", false}}, true},
                   {"no group switched on", {{"g.a.on", false}, {"g.b.on", false}}, false},
                   {"switched off leaves the output", {{"enabled", false}, {"skip", "kept"}}, "kept"},
               });
    QVariantMap withoutGroups = base;
    withoutGroups.remove("file_info.group_ids");
    // Every option is read before the switch, so a missing one fails even then.
    expectRows("SkipBasedOnFileTypeGroup", options, withoutGroups,
               {{"a missing required reference, switched off", {{"enabled", false}, {"skip", "kept"}}, "kept", false}});
}

TEST_F(FileAttributeSkipIT, SkipBasedOnFileSizeComparesInBinaryUnits)
{
    const QVariantMap options{{"enabled", "&enabled"}, {"condition", "&condition"}, {"size", "&size"},
                              {"unit", "&unit"},       {"file_size", "&size_of_file"}, {"output", "skip"}};
    const QVariantMap base{{"enabled", true}, {"condition", 2}, {"size", 5}, {"unit", 2}};
    expectRows("SkipBasedOnFileSize", options, base,
               {
                   {"above 5 MiB", {{"size_of_file", 5 * MIB + 1}}, true},
                   {"at 5 MiB", {{"size_of_file", 5 * MIB}}, false},
                   {"below 5 MiB under condition 1", {{"condition", 1}, {"size_of_file", 5 * MIB - 1}}, true},
                   {"at 5 MiB under condition 1", {{"condition", 1}, {"size_of_file", 5 * MIB}}, false},
                   {"above 1 GiB", {{"unit", 1}, {"size", 1}, {"size_of_file", 1073741825}}, true},
                   {"at 1 GiB", {{"unit", 1}, {"size", 1}, {"size_of_file", 1073741824}}, false},
                   {"above 1 KiB", {{"unit", 3}, {"size", 1}, {"size_of_file", 1025}}, true},
                   {"at 1 KiB", {{"unit", 3}, {"size", 1}, {"size_of_file", 1024}}, false},
                   {"condition 3 never skips", {{"condition", 3}, {"size_of_file", 100 * MIB}}, false},
                   {"unit 4 counts bytes", {{"unit", 4}, {"size_of_file", 6}}, true},
                   {"unit 258 acts as 2", {{"unit", 258}, {"size_of_file", 5 * MIB + 1}}, true},
                   {"unit 258 at 5 MiB", {{"unit", 258}, {"size_of_file", 5 * MIB}}, false},
                   {"condition 257 acts as 1", {{"condition", 257}, {"size_of_file", 1}}, true},
                   {"switched off leaves the output", {{"enabled", false}, {"skip", "kept"}}, "kept"},
                   {"a missing required reference writes nothing", {{"skip", "kept"}}, "kept", false},
               });
}

TEST_F(FileAttributeSkipIT, SkipBasedOnExtensionMatchesTheDecodedNameAgainstTheFirstFittingEntry)
{
    const QVariantMap options{{"output", "skip"}, {"filter", "&filter"}, {"name", "&name"}, {"enabled", "&enabled"}};
    const auto filter = [](std::initializer_list<QVariant> entries) { return QVariantList(entries); };
    const QVariantMap exe{{"extension", "\\.exe$"}};
    const QVariantMap sizedExe{{"extension", "\\.exe$"}, {"size_check", true}, {"size_check.size", 2}};
    const QVariantMap base{{"enabled", true}, {"name", "setup.exe"}, {"filter", filter({exe})}};
    expectRows("SkipBasedOnExtension", options, base,
               {
                   {"the expression matches", {}, true},
                   {"letter case counts", {{"name", "setup.EXE"}}, false},
                   {"unless the expression ignores it",
                    {{"name", "setup.EXE"}, {"filter", filter({QVariantMap{{"extension", "(?i)\\.exe$"}}})}}, true},
                   {"a percent-encoded name is decoded",
                    {{"name", "my%20file.exe"}, {"filter", filter({QVariantMap{{"extension", "^my file\\.exe$"}}})}}, true},
                   {"an empty expression matches every name", {{"name", "notes.txt"}, {"filter", filter({QVariantMap()})}}, true},
                   {"an entry that is no map takes the defaults", {{"name", "notes.txt"}, {"filter", filter({"exe"})}}, true},
                   {"a bad expression matches nothing", {{"filter", filter({QVariantMap{{"extension", "(exe"}}})}}, false},
                   {"at the size limit", {{"filter", filter({sizedExe})}, {"file_info.file_size", 2 * MIB}}, true},
                   {"below the size limit", {{"filter", filter({sizedExe})}, {"file_info.file_size", 2 * MIB - 1}}, false},
                   {"below the limit the next entry is tried",
                    {{"filter", filter({sizedExe, QVariantMap{{"extension", "setup"}}})}, {"file_info.file_size", 2 * MIB - 1}},
                    true},
                   {"without a name nothing matches", {{"name", QVariant()}}, false},
                   {"switched off leaves the output", {{"enabled", false}, {"skip", "kept"}}, "kept"},
               });
    QVariantMap withoutFilter = base;
    withoutFilter.remove("filter");
    expectRows("SkipBasedOnExtension", options, withoutFilter,
               {{"a missing required reference writes nothing", {{"skip", "kept"}}, "kept", false}});
}

} // namespace fileattributeskipblocks_it
