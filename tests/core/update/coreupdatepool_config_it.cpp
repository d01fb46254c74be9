// The core update pool's engine configuration records: configuration and
// schema with their audit rows, the schema's interface form, result
// templates and reported result preferences, over real records.

#include "coreupdatepoolfixture.h"

#include "support/qtprinters.h"

namespace coreupdatepool_config_it {

using coreupdatetest::CoreUpdatePoolIT;
using tesk::core::CoreUpdatePoolTestAccess;
using tesk::core::UpdatePool;

struct SchemaCase
{
    const char* name;
    const char* schema;
    const char* form;
};

void PrintTo(const SchemaCase& c, std::ostream* os)
{
    *os << c.name;
}

class CoreUpdatePoolSchemaFormTest : public testing::TestWithParam<SchemaCase>
{
};

TEST_P(CoreUpdatePoolSchemaFormTest, TheSchemaIsWrappedIntoTheEnginePageGroup)
{
    const SchemaCase& c = GetParam();
    EXPECT_EQ(UpdatePool::prepareEngineSchemaForUI(QString::fromUtf8(c.schema)), QString::fromUtf8(c.form));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreUpdatePoolSchemaFormTest,
    testing::Values(
        SchemaCase{"AProductWithItsFields", R"({"v": 2, "product": {"id": "p", "display_name": "Pé"},
                   "schema": [{"a": 1}]})",
                   R"({"product":{"display_name":"Pé","id":"p"},"schema":[{"display_name":"Engine Configuration",)"
                   R"("fields":[{"display_name":"Pé","fields":[{"display_name":"Configuration","fields":[{"a":1}],)"
                   R"("id":"config","rest":"/admin/engine/p/config","type":"crudpage"}],"id":"p","page_title":"Pé",)"
                   R"("type":"page"}],"id":"engine","type":"pagegroup"}],"v":2})"},
        SchemaCase{"AProductWithoutId", R"({"product": {"display_name": "P"}, "schema": "no list"})",
                   R"({"product":{"display_name":"P"},"schema":[{"display_name":"Engine Configuration",)"
                   R"("fields":[{"display_name":"P","fields":[{"display_name":"Configuration","fields":[],)"
                   R"("id":"config","rest":"/admin/engine//config","type":"crudpage"}],"id":"","page_title":"P",)"
                   R"("type":"page"}],"id":"engine","type":"pagegroup"}]})"},
        SchemaCase{"AnArray", R"([{"product": {"id": "p"}}])",
                   R"({"schema":[{"display_name":"Engine Configuration",)"
                   R"("fields":[{"display_name":"","fields":[{"display_name":"Configuration","fields":[],)"
                   R"("id":"config","rest":"/admin/engine//config","type":"crudpage"}],"id":"","page_title":"",)"
                   R"("type":"page"}],"id":"engine","type":"pagegroup"}]})"},
        SchemaCase{"TheStoresMissingSchema", "invalid", ""},
        SchemaCase{"AnEmptyText", "", ""}),
    testsupport::rowName<SchemaCase>);

class CoreUpdatePoolConfigIT : public CoreUpdatePoolIT
{
protected:
    // The configuration audit entries, oldest first: type|action|user|rows.
    QList<QString> configAudit()
    {
        QList<QString> lines;
        for (const tesk::audit::AuditLogItem& item : audit.queryAuditLog(
                 QStringLiteral("config"), 0, 100, -1, {}, -1, -1, {}, QStringLiteral("instance"), true))
            lines.prepend(QStringLiteral("%1|%2|%3|%4").arg(item.module, item.submodule, item.source, item.message));
        return lines;
    }
};

TEST_F(CoreUpdatePoolConfigIT, AnEngineWithoutRecordReadsAsTwoEmptyTexts)
{
    startPool();
    EXPECT_EQ(pool->getEngineConfiguration(QStringLiteral("x_1_linux")), std::pair(QString(""), QString("")));
}

TEST_F(CoreUpdatePoolConfigIT, ChangesAreStoredForEveryInterfaceNumberAndAuditedWithThePreviousValue)
{
    startPool();
    const QString first = QStringLiteral(R"({"product":{"id":"x"},"schema":[]})");
    const QString second = QStringLiteral(R"({"product":{"id":"x2"}})");
    ASSERT_TRUE(pool->setEngineSchema(QStringLiteral("x_1_linux"), first, QStringLiteral("ann")));
    ASSERT_TRUE(pool->setEngineSchema(QStringLiteral("x_2_linux"), second, QStringLiteral("bob")));
    ASSERT_TRUE(pool->setEngineConfiguration(QStringLiteral("x_2_linux"), QStringLiteral(R"({"a":1})"),
                                             QStringLiteral("ann")));
    ASSERT_TRUE(pool->setEngineConfiguration(QStringLiteral("plain"), QStringLiteral(R"({"b":2})"),
                                             QStringLiteral("cy")));
    EXPECT_EQ(pool->getEngineConfiguration(QStringLiteral("x_1_linux")),
              std::pair(QStringLiteral(R"({"a":1})"), UpdatePool::prepareEngineSchemaForUI(second)));
    const QList<QString> entries = configAudit();
    ASSERT_EQ(entries.size(), 4);
    EXPECT_EQ(entries[0], QStringLiteral(R"(engine schema|edit|ann|[["x","",)") + u'"'
                              + QString(R"({"product":{"id":"x"},"schema":[]})").replace(u'"', QStringLiteral("\\\""))
                              + QStringLiteral(R"("]])"));
    // The old schema as the interface showed it, not as stored.
    const QString shown = UpdatePool::prepareEngineSchemaForUI(first);
    EXPECT_TRUE(entries[1].startsWith(QStringLiteral(R"(engine schema|edit|bob|[["x",")")
                                      + QString(shown).replace(u'"', QStringLiteral("\\\""))))
        << entries[1].toStdString();
    EXPECT_EQ(entries[2], QStringLiteral(R"(engine configuration|edit|ann|[["x","","{\"a\":1}"]])"));
    EXPECT_EQ(entries[3], QStringLiteral(R"(engine configuration|edit|cy|[["plain","","{\"b\":2}"]])"));
}

TEST_F(CoreUpdatePoolConfigIT, AStoppedPoolStoresNothingAndReadsInvalid)
{
    startPool();
    stopPool();
    EXPECT_FALSE(pool->setEngineConfiguration(QStringLiteral("x_1_linux"), QStringLiteral("{}"), QStringLiteral("a")));
    EXPECT_EQ(pool->getEngineConfiguration(QStringLiteral("x_1_linux")),
              std::pair(QStringLiteral("invalid"), QStringLiteral("invalid")));
    EXPECT_TRUE(configAudit().isEmpty());
}

TEST_F(CoreUpdatePoolConfigIT, APreferenceWithOneFailedSaveIsStillSavedAndNamesThatHash)
{
    startPool();
    testsupport::runSql(dbpg, QStringLiteral("DELETE FROM engine.result_template"));
    testsupport::runSql(dbpg, QStringLiteral("ALTER TABLE engine.result_template ADD CONSTRAINT test_refused "
                                             "CHECK (hash <> 'h2')"));
    const auto saved = CoreUpdatePoolTestAccess::saveResultPreference(
        *pool, QStringLiteral(R"({"result_preference":[{"hash":"h1","template":"t1"},{"hash":"h2","template":"t2"},)"
                              R"(7]})"));
    testsupport::runSql(dbpg, QStringLiteral("ALTER TABLE engine.result_template DROP CONSTRAINT test_refused"));
    EXPECT_EQ(saved, std::pair(true, QStringLiteral("Cannot save template of hash h2;")));
    EXPECT_EQ(pool->getResultTemplate(QStringLiteral("h1")), QStringLiteral("t1"));
    EXPECT_TRUE(pool->getResultTemplate(QStringLiteral("h2")).isNull());
    // The element that is no object is saved as an empty template under "".
    EXPECT_EQ(pool->getResultTemplate(QString("")), QString(""));
    testsupport::runSql(dbpg, QStringLiteral("DELETE FROM engine.result_template"));
}

struct PreferenceCase
{
    const char* name;
    const char* preference;
    quint64 id;
    const char* text;
};

void PrintTo(const PreferenceCase& c, std::ostream* os)
{
    *os << c.name;
}

class CoreUpdatePoolPreferenceIT : public CoreUpdatePoolIT, public testing::WithParamInterface<PreferenceCase>
{
};

TEST_P(CoreUpdatePoolPreferenceIT, AnUnusablePreferenceIsAWarningAndItsError)
{
    const PreferenceCase& c = GetParam();
    startPool();
    testsupport::LogCapture log;
    const QString preference = QString::fromUtf8(c.preference);
    EXPECT_EQ(CoreUpdatePoolTestAccess::saveResultPreference(*pool, preference),
              std::pair(false, QString::fromLatin1(c.text)));
    EXPECT_EQ(updatetest::logged(log, {4912, 4913, 4914}),
              QList<QString>{QStringLiteral("[WARNING] (core.result_preference) %1, result preference='%2'")
                                 .arg(QString::fromLatin1(c.text), preference)});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreUpdatePoolPreferenceIT,
    testing::Values(PreferenceCase{"NotJson", "templates", 4912, "Result preference is empty!"},
                    PreferenceCase{"AnEmptyObject", "{}", 4912, "Result preference is empty!"},
                    PreferenceCase{"NoArray", R"({"other":1})", 4913, "Cannot convert to json array!"},
                    PreferenceCase{"AText", R"({"result_preference":"[]"})", 4913, "Cannot convert to json array!"},
                    PreferenceCase{"AnObject", R"({"result_preference":{"hash":"h"}})", 4913,
                                   "Cannot convert to json array!"},
                    PreferenceCase{"AnEmptyArray", R"({"result_preference":[]})", 4914,
                                   "Array of scan result preferences templates is empty!"}),
    testsupport::rowName<PreferenceCase>);

} // namespace coreupdatepool_config_it
