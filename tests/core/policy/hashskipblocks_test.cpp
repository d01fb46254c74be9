// "SkipBasedOnHash" against its filter and "SkipByHash" against a real hash
// skip list.

#include "core/policy/hashskipblocks.h"

#include "../coreblockrun.h"

#include "common/foundation/serviceregistry.h"
#include "core/skiplist/skiplist.h"
#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace hashskipblocks_test {

const QString MD5 = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString SHA1 = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
const QString SHA256 = QStringLiteral("aa0000000000000000000000000000000000000000000000000000000000000b");
const QString OTHER = QStringLiteral("ffffffffffffffffffffffffffffffff");

const QVariantMap HASH_OPTIONS{{"hash_sha256", "&sha256"}, {"hash_sha1", "&sha1"}, {"hash_md5", "&md5"}};

QVariantMap ruleOptions()
{
    QVariantMap options = HASH_OPTIONS;
    options.insert({{"enabled", "&enabled"}, {"filter", "&filter"}, {"output", "skipped"}});
    return options;
}

class HashSkipBlocks : public testing::Test
{
protected:
    void SetUp() override
    {
        services.add<tesk::core::Skiplist>(&skiplist);
        context.m_services = &services;
    }

    // The file's hashes as the intake leaves them, with the other variables.
    bool start(const QString& type, const QVariantMap& variables, const QVariantMap& options)
    {
        context.m_variables = {{"md5", MD5.toUpper()}, {"sha1", SHA1}, {"sha256", SHA256}};
        context.m_variables.insert(variables);
        return coretest::startBlock(type, options, context);
    }

    QVariant variable(const char* name) const { return context.m_variables.value(QString::fromLatin1(name)); }

    tesk::core::Skiplist skiplist;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(HashSkipBlocks, TheHashRuleMatchesAWholeHashIgnoringLetterCase)
{
    struct Row
    {
        const char* name;
        QStringList filter;
        bool skipped;
    };
    const Row rows[] = {
        {"the SHA-256", {OTHER, SHA256}, true},
        {"an upper-case SHA-1", {SHA1.toUpper()}, true},
        {"the MD5, stored upper-case", {MD5}, true},
        {"a prefix", {SHA256.left(40)}, false},
        {"a hash with a blank", {SHA256 + QLatin1Char(' ')}, false},
        {"another hash", {OTHER}, false},
        {"an empty filter", {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(start(QStringLiteral("SkipBasedOnHash"), {{"enabled", true}, {"filter", row.filter}},
                          ruleOptions()));
        EXPECT_EQ(variable("skipped"), QVariant(row.skipped));
    }
}

TEST_F(HashSkipBlocks, NeitherBlockWritesWhenSwitchedOffOrWhenTheRunSkipsHashes)
{
    const QVariantMap before{{"skipped", "before"}, {"blacklisted", "before"}, {"whitelisted", "before"}};
    struct Row
    {
        const char* name;
        QVariantMap variables;
    };
    const Row rows[] = {
        {"rule off", {{"enabled", false}, {"filter", QStringList{SHA256}}, {"skip_hash", false}}},
        {"skip_hash on", {{"enabled", true}, {"filter", QStringList{SHA256}}, {"skip_hash", true}}},
        // A disabled rule never reads its other options.
        {"rule off without its other variables", {{"enabled", false}}},
    };
    skiplist.notify(tesk::core::SKIP_CONFIGURATION_KEY, {{"blacklist", QVariantMap{{SHA256, QVariantMap()}}}});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QVariantMap variables = before;
        variables.insert(row.variables);
        EXPECT_TRUE(start(QStringLiteral("SkipBasedOnHash"), variables, ruleOptions()));
        EXPECT_EQ(variable("skipped"), QVariant("before"));
    }
    EXPECT_TRUE(start(QStringLiteral("SkipByHash"), {{"skip_hash", true}, {"blacklisted", "before"}}, HASH_OPTIONS));
    EXPECT_EQ(variable("blacklisted"), QVariant("before"));
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("whitelisted")));
}

TEST_F(HashSkipBlocks, TheSkipListsBlacklistWinsOverItsWhitelist)
{
    struct Row
    {
        const char* name;
        QVariantMap blacklist;
        QVariantMap whitelist;
        QVariant blacklisted;
        QVariant whitelisted; // "before": left as it was
    };
    const QVariantMap md5Entry{{MD5.toUpper(), QVariantMap{{"comment", "md5"}}}};
    const QVariantMap sha256Entry{{SHA256, QVariantMap{{"comment", "sha256"}}}};
    const Row rows[] = {
        {"on both lists", md5Entry, sha256Entry, true, "before"},
        {"whitelisted only", {}, md5Entry, false, true},
        {"on neither list", {{OTHER, QVariantMap()}}, {}, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        skiplist.notify(tesk::core::SKIP_CONFIGURATION_KEY, {{"blacklist", row.blacklist}, {"whitelist", row.whitelist}});
        EXPECT_TRUE(start(QStringLiteral("SkipByHash"), {{"whitelisted", "before"}}, HASH_OPTIONS));
        EXPECT_EQ(variable("blacklisted"), row.blacklisted);
        EXPECT_EQ(variable("whitelisted"), row.whitelisted);
    }
}

TEST_F(HashSkipBlocks, TheSkipListBlockFailsWithoutTheSkipList)
{
    tesk::ServiceRegistry none;
    context.m_services = &none;
    EXPECT_FALSE(start(QStringLiteral("SkipByHash"), {}, HASH_OPTIONS));
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("blacklisted")));
}

} // namespace hashskipblocks_test
