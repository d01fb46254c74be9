/*
 * Feeds short YAML texts to MetaDescriptor and compares what it then holds with expected lines of
 * text. The list tests wrap and sign the entries, construct the descriptor, call parse() and
 * flatten the resulting descriptorInfos with fields(). Construction checks the signature and
 * parse() fills the list, so a bad signature shows up before an entry is read. The last test
 * copies a parsed catalogue through Qt's meta type system.
 */
#include "update/metadescriptor.h"

#include "support/updatetestsupport.h"

#include "support/qtprinters.h"
#include "support/thrown.h"

#include <QtCore/QMetaType>

#include <gtest/gtest.h>

namespace metadescriptortest {

using tesk::update::DescriptorInfo;
using tesk::update::MetaDescriptor;
using testsupport::thrownMessage;
using updatetest::signedDescriptor;

// "engine_id|engine_package_version|engine_url|engine_descriptor_hash|
// database_package_version|database_url|database_descriptor_hash".
QString fields(const DescriptorInfo& info)
{
    // Blank fields keep their place, so an entry with engine_id as its sole engine key gives
    // "ds_1_any||||2|u|d1": seven fields, six bars.
    return QList<QString> {info.engineId,
                           info.enginePackageVersion,
                           info.engineUrl,
                           info.engineDescriptorHash,
                           info.databasePackageVersion,
                           info.databaseUrl,
                           info.databaseDescriptorHash}
        .join(u'|');
}

// The versions 1.10 and 007 would turn into 1.1 and 7 if they passed through a number on the way.
// The dash and the two-space indent let entries be chained into one list by plain concatenation.
const QByteArray fullEntry = "- engine_id: av_12_linux\n"
                             "  engine_package_version: 1.10\n"
                             "  engine_url: av/engine.yml\n"
                             "  engine_descriptor_hash: e1\n"
                             "  database_package_version: 007\n"
                             "  database_url: https://updates.test/av/db.yml\n"
                             "  database_descriptor_hash: d1\n";

struct Case
{
    const char* name;
    // The body of one YAML document without its markers, which parsed() adds. Unless empty it has
    // to end in a newline, or the closing "..." would run into its last line.
    QByteArray entries;
    // The entries read, one fields() line each, then the exception message
    // or "no exception".
    QList<QString> expected;
};

class MetaDescriptorTest : public ::testing::Test
{
protected:
    QList<QString> parsed(const QByteArray& entries)
    {
        // Built outside thrownMessage() so that the list can still be read after parse() has
        // thrown. An exception from this constructor would not become a result line but would fail
        // the test.
        MetaDescriptor descriptor(signedDescriptor("---\n" + entries + "...\n"));
        const QString message = thrownMessage([&] { descriptor.parse(); }, 0);
        QList<QString> lines;
        // Entries read before a failure stay in the list: two good ones followed by "- broken"
        // give two lines and then the message.
        for (const DescriptorInfo& info : descriptor.descriptorInfos)
            lines.append(fields(info));
        lines.append(message);
        return lines;
    }

    updatetest::ScopedSignerCertificate m_trusted;
};

TEST_F(MetaDescriptorTest, EntriesAreReadAsTextAndRequiredKeysRefuseTheCatalogue)
{
    const QString full = QStringLiteral("av_12_linux|1.10|av/engine.yml|e1|007|https://updates.test/av/db.yml|d1");
    const QString ok = QStringLiteral("no exception");
    // A missing or non-text engine_url comes out blank, while a missing database_url or a database
    // hash that is a sequence refuses the catalogue. A scalar or empty document yields no entries
    // and no exception, but a map with pairs is refused.
    const Case cases[] = {
        {"every key, numbers kept as written", fullEntry, {full, ok}},
        {"keys in another order, an unknown key",
         "- database_descriptor_hash: d1\n  database_url: u\n  extra: x\n  database_package_version: 2\n"
         "  engine_id: ds_1_any\n",
         {"ds_1_any||||2|u|d1", ok}},
        {"no engine_url",
         QByteArray(fullEntry).replace("  engine_url: av/engine.yml\n", ""),
         {"av_12_linux|1.10||e1|007|https://updates.test/av/db.yml|d1", ok}},
        {"engine fields that are not text",
         QByteArray(fullEntry).replace("1.10", "[1, 2]").replace("av/engine.yml", "{a: b}"),
         {"av_12_linux|||e1|007|https://updates.test/av/db.yml|d1", ok}},
        {"no database_url",
         QByteArray(fullEntry).replace("  database_url: https://updates.test/av/db.yml\n", ""),
         {"MetaDescriptor is invalid. reason='bad conversion'"}},
        {"no engine_id",
         QByteArray(fullEntry).replace("engine_id: av_12_linux", "engine: av_12_linux"),
         {"MetaDescriptor is invalid. reason='bad conversion'"}},
        {"empty database_url",
         QByteArray(fullEntry).replace("database_url: https://updates.test/av/db.yml", "database_url:"),
         {"av_12_linux|1.10|av/engine.yml|e1|007|null|d1", ok}},
        {"database hash a sequence",
         QByteArray(fullEntry).replace("hash: d1", "hash: [d1]"),
         {"MetaDescriptor is invalid. reason='bad conversion'"}},
        {"an element that is a plain string",
         "- av_12_linux\n",
         {"MetaDescriptor is invalid. reason='operator[] call on a scalar (key: \"engine_id\")'"}},
        {"the same engine twice, a failing third entry",
         fullEntry + fullEntry + "- broken\n",
         {full, full, "MetaDescriptor is invalid. reason='operator[] call on a scalar (key: \"engine_id\")'"}},
        {"a scalar document", "just text\n", {ok}},
        {"an empty document", "", {ok}},
        {"a map with pairs", "engine_id: av_12_linux\n", {"MetaDescriptor is invalid. reason='bad conversion'"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parsed(c.entries), c.expected) << c.name;
}

TEST_F(MetaDescriptorTest, TheExportersUnsignedFormIsRefusedAndReadsBackOnceSigned)
{
    const QByteArray exported = "---\n-\n engine_id: av_12_linux\n engine_package_version: 3\n engine_url: \n"
                                " engine_descriptor_hash: \n database_package_version: 4\n"
                                " database_url: db/av.yml\n database_descriptor_hash: d4\n...\n";
    EXPECT_EQ(thrownMessage([&] { MetaDescriptor {exported}; }, 0),
              QStringLiteral("Descriptor signature invalid: ") + QString::fromLatin1(exported));

    // The signature covers the exported bytes exactly, with their "---" and "..." lines, and
    // follows as a second YAML document.
    MetaDescriptor signedExport(exported + "---\nsignature: " + updatetest::signatureHex(exported) + "\n");
    signedExport.parse();
    ASSERT_EQ(signedExport.descriptorInfos.size(), 1);
    // Keys present without a value read back as the text "null", unlike missing engine keys, which
    // read as blank.
    EXPECT_EQ(fields(signedExport.descriptorInfos[0]), QStringLiteral("av_12_linux|3|null|null|4|db/av.yml|d4"));
}

TEST_F(MetaDescriptorTest, ACatalogueTravelsByValueUnderItsMetaTypeName)
{
    const QMetaType type = QMetaType::fromType<MetaDescriptor>();
    EXPECT_STREQ(type.name(), "tesk::update::MetaDescriptor");
    EXPECT_EQ(QMetaType::fromName("tesk::update::MetaDescriptor").id(), type.id());

    MetaDescriptor descriptor(signedDescriptor("---\n" + fullEntry + "...\n"));
    descriptor.parse();
    // What a queued call does with its argument.
    void* const copy = type.create(&descriptor);
    // create() gives null for a type that cannot be copied, so stop before the pointer is used.
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(static_cast<const MetaDescriptor*>(copy)->descriptorInfos.size(), 1);
    // The caller owns the copy; destroy() runs its destructor and releases the memory.
    type.destroy(copy);
}

} // namespace metadescriptortest
