// "SkipNotSupportedArchiveFileType" against the extractable types an archive
// engine reports to a real core status manager, and its fallback tables
// before one has.

#include "core/policy/archiveskipblock.h"

#include "../coreblockrun.h"
#include "../status/statustestsupport.h"

#include "common/foundation/serviceregistry.h"
#include "core/status/corestatusmanager.h"
#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace archiveskipblock_test {

const QVariantMap OPTIONS{{"output", "unsupported"},    {"output_decrypt_extract", "decrypt"},
                          {"enabled", "&enabled"},       {"file_types", "&types"},
                          {"file_groups", "&groups"},    {"is_encrypted_documents", "&encrypted"}};

// The archive engine's features; none: no archive engine has reported.
QVariantMap enginesWith(const char* features)
{
    if (!features)
        return {};
    return {{"archive_1_linux",
             statustest::engineStatus(0, QStringLiteral("1.0"), true, QString::fromLatin1(features))}};
}

class SkipNotSupportedArchiveFileType : public testing::Test
{
protected:
    bool start(const char* features, const QVariantMap& variables)
    {
        status.setEngineStatus(QString(), enginesWith(features));
        services.add<tesk::core::CoreStatusManager>(&status);
        context.m_services = &services;
        context.m_variables = {{"enabled", true}, {"unsupported", "before"}, {"decrypt", "before"}};
        context.m_variables.insert(variables);
        return coretest::startBlock(QStringLiteral("SkipNotSupportedArchiveFileType"), OPTIONS, context);
    }

    QVariant variable(const char* name) const { return context.m_variables.value(QString::fromLatin1(name)); }

    tesk::core::CoreStatusManager status;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(SkipNotSupportedArchiveFileType, TheArchiveEnginesTypesDecideAndTheFallbackUntilItHasDeclaredThem)
{
    const char* const ZIP_RAR = R"({"extraction_support": ["zip", "rar"]})";
    struct Row
    {
        const char* name;
        const char* features;
        QStringList groups;
        QStringList types;
        QVariant unsupported; // "before": nothing written
        QVariant decrypt;     // the encrypted flag is true in every row
    };
    const Row rows[] = {
        {"the document group before an engine", nullptr, {"X", "D"}, {"exe"}, false, true},
        {"a lower-case group is no group", nullptr, {"d"}, {"exe"}, true, "before"},
        {"a fallback type in capitals", nullptr, {"d"}, {"ZIP"}, false, true},
        {"pdf is no fallback type", nullptr, {}, {"pdf"}, true, "before"},
        {"no types", nullptr, {}, {}, true, "before"},
        {"a declared list ignores groups", ZIP_RAR, {"D"}, {"doc-encrypted"}, true, "before"},
        {"a declared type in capitals", ZIP_RAR, {}, {"pdf", "RAR"}, false, true},
        {"an empty declared list", R"({"extraction_support": []})", {"D"}, {"zip"}, true, "before"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(start(row.features, {{"groups", row.groups}, {"types", row.types}, {"encrypted", true}}));
        EXPECT_EQ(variable("unsupported"), row.unsupported);
        EXPECT_EQ(variable("decrypt"), row.decrypt);
    }
    EXPECT_EQ(tesk::core::EXTRACT_FILETYPES.size(), 44);
}

TEST_F(SkipNotSupportedArchiveFileType, WritesNothingSwitchedOff)
{
    EXPECT_TRUE(start(nullptr, {{"enabled", false}, {"groups", QStringList{"D"}}, {"types", QStringList{"zip"}},
                                {"encrypted", true}}));
    EXPECT_EQ(variable("unsupported"), QVariant("before"));
    EXPECT_EQ(variable("decrypt"), QVariant("before"));
}

// The encrypted flag is read only for a supported type.
TEST_F(SkipNotSupportedArchiveFileType, AnUnsupportedTypeNeedsNoEncryptedFlag)
{
    EXPECT_TRUE(start(nullptr, {{"groups", QStringList()}, {"types", QStringList{"pdf"}}}));
    EXPECT_EQ(variable("unsupported"), QVariant(true));
    EXPECT_FALSE(start(nullptr, {{"groups", QStringList()}, {"types", QStringList{"zip"}}}));
    EXPECT_EQ(variable("unsupported"), QVariant(false));
    EXPECT_EQ(variable("decrypt"), QVariant("before"));
}

} // namespace archiveskipblock_test
