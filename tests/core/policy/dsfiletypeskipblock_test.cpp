// "SkipBasedOnFileTypeByDS" against engine features reported to a real core
// status manager.

#include "core/policy/dsfiletypeskipblock.h"

#include "../coreblockrun.h"
#include "../status/statustestsupport.h"

#include "common/foundation/serviceregistry.h"
#include "core/status/corestatusmanager.h"
#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace dsfiletypeskipblock_test {

using statustest::engineStatus;

enum : quint32 { DS = 4, COMPRESSION = 11 };

const QString DS_FEATURES = QStringLiteral(R"({"docx": {}, "pdf": {}, "rar": {}})");
// As the engine-kernel module's compression engine reports them.
const QString COMPRESSION_FEATURES = QStringLiteral(R"({"compression_support": {"from": ["zip", "7z"], "to": ["zip"]}})");

const QVariantMap OPTIONS{
    {"output", "excluded"},
    {"blacklist_filetype_enabled", "&blacklist"},
    {"ds_enabled", "&ds"},
    {"file_type", "&type"},
    {"file_types", "&types"},
    {"file_groups", "&groups"},
    {"exclude_encrypted_documents", "&exclude_encrypted"},
    {"is_encrypted_documents", "&encrypted"},
    {"except_filetype_enabled", "&except"},
    {"enabled_except_group_template", "except.%1.enabled"},
    {"enabled_except_type_template", "except.%1.types"},
};

QVariantList exceptions(const QStringList& types)
{
    QVariantList entries;
    for (const QString& type : types)
        entries.append(QVariantMap{{"type", type}});
    return entries;
}

// The engines the status manager reports.
enum class Engines { None, OneEach, TwoSanitizers };

QVariantMap enginesOf(Engines engines)
{
    const QVariantMap sanitizer = engineStatus(DS, QStringLiteral("1.0"), true, DS_FEATURES);
    const QVariantMap compression = engineStatus(COMPRESSION, QStringLiteral("1.0"), true, COMPRESSION_FEATURES);
    switch (engines) {
    case Engines::None:
        return {};
    case Engines::OneEach:
        return {{"ds_1_linux", sanitizer}, {"compress_1_linux", compression}};
    case Engines::TwoSanitizers:
        return {{"ds_1_linux", sanitizer}, {"dsother_1_linux", sanitizer}, {"compress_1_linux", compression}};
    }
    return {};
}

TEST(SkipBasedOnFileTypeByDS, ExcludesWhatNoSoleSanitizerSupportsUnlessAnExceptionKeepsIt)
{
    struct Row
    {
        const char* name;
        Engines engines;
        QVariantMap variables; // over a DOCX document of group D, rule on, no exceptions
        QVariant excluded;     // "before": nothing written
    };
    const QVariantMap exceptDocx{{"except", true}, {"except.D.enabled", true},
                                 {"except.D.types", exceptions({"docx"})}};
    const Row rows[] = {
        {"sanitization off", Engines::OneEach, {{"ds", false}, {"type", "exe"}}, "before"},
        {"black-list mode off", Engines::OneEach, {{"blacklist", false}, {"type", "exe"}}, "before"},
        {"an excluded encrypted document", Engines::OneEach,
         {{"exclude_encrypted", true}, {"encrypted", true}, {"type", "exe"}}, "before"},
        {"an encrypted document not excluded", Engines::OneEach, {{"encrypted", true}, {"type", "exe"}}, true},
        {"a supported type", Engines::OneEach, {{"type", "pdf"}}, false},
        {"no sanitizer", Engines::None, {{"type", "pdf"}}, true},
        {"two sanitizers", Engines::TwoSanitizers, {{"type", "pdf"}}, true},
        {"support is exact", Engines::OneEach, {}, true},
        {"a further type supported", Engines::OneEach, {{"types", QStringList{"zzz", "docx"}}}, false},
        {"an exception ignores case", Engines::None, exceptDocx, false},
        {"an exception of a group switched off", Engines::None,
         {{"except", true}, {"except.D.enabled", false}, {"except.D.types", exceptions({"docx"})}}, true},
        {"exceptions off", Engines::None,
         {{"except", false}, {"except.D.enabled", true}, {"except.D.types", exceptions({"docx"})}}, true},
        {"ALL keeps the group's files", Engines::None,
         {{"except", true}, {"except.D.enabled", true}, {"except.D.types", exceptions({"pdf", "ALL"})}}, false},
        {"all in lower case is a type name", Engines::None,
         {{"except", true}, {"except.D.enabled", true}, {"except.D.types", exceptions({"all"})}}, true},
        {"extracted from a supported archive type", Engines::OneEach,
         {{"type", "exe"}, {"direct_parent_archive_file_type", "rar"}}, false},
        {"extracted from a convertible archive type", Engines::OneEach,
         {{"type", "exe"}, {"direct_parent_archive_file_type", "7z"}}, true},
        {"a convertible archive type", Engines::OneEach, {{"type", "7z"}}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tesk::core::CoreStatusManager status;
        status.setEngineStatus(QString(), enginesOf(row.engines));
        tesk::ServiceRegistry services;
        services.add<tesk::core::CoreStatusManager>(&status);
        tesk::workflow::WorkflowContext context;
        context.m_services = &services;
        context.m_variables = {{"ds", true},      {"blacklist", true},         {"type", "DOCX"},
                               {"types", QStringList()}, {"groups", QStringList{"D"}}, {"exclude_encrypted", false},
                               {"encrypted", false}, {"except", false},          {"excluded", "before"}};
        context.m_variables.insert(row.variables);

        EXPECT_TRUE(coretest::startBlock(QStringLiteral("SkipBasedOnFileTypeByDS"), OPTIONS, context));
        EXPECT_EQ(context.m_variables.value(QStringLiteral("excluded")), row.excluded);
        EXPECT_EQ(context.m_variables.value(QStringLiteral("UNSUPPORTED_FILE_TYPE_DS")),
                  row.excluded == QVariant(true) ? QVariant(true) : QVariant());
    }
}

} // namespace dsfiletypeskipblock_test
