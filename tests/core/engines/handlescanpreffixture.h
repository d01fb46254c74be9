#pragma once

// The scan-preference conversion's fixture: the test build of our
// engine-kernel module, which answers the conversion requests (1208) as a
// script says, and the stored schema configuration on the real database
// module beside a started schema configuration store. A suite derives as
// "class Suite : public HandleScanPrefFixture<Suite>" and names its database
// as testsupport::DbpgSuite asks.

#include "../ekm/scriptedekm.h"

#include "core/engines/handlescanprefblock.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/jsonutils.h"
#include "core/engines/coreenginekernel.h"
#include "schemaconfig/schemaconfig.h"
#include "schemaconfig/schemaconfigtestsupport.h"
#include "schemaconfig/schemadb.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "workflow/workflowcontext.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace handlescanpreftest {

using testsupport::LogCapture;

const QString DLP13_ENGINE = QStringLiteral("dlp_13_linux");
const QString DS_ENGINE = QStringLiteral("ds_2_linux");
const QString TEMPLATES = QStringLiteral("policy.workflow.workflow");
const QString RULES = QStringLiteral("policy.rule.rule");
constexpr int CONVERT = tesk::ekm::mid::ScanReference;

// Rules that name a workflow template; both keep option values.
inline QVariantMap policySchema()
{
    return testsupport::fromJson(R"({"version": 3, "schema": [
        {"id": "policy", "type": "pagegroup", "display_name": "Policy", "fields": [
            {"id": "rule", "type": "page", "display_name": "Rules", "fields": [
                {"id": "rule", "type": "crudpage", "display_name": "Rules", "fields": [
                    {"id": "name", "type": "string"},
                    {"id": "workflow_id", "type": "number"},
                    {"id": "option_values", "type": "object"}]}]},
            {"id": "workflow", "type": "page", "display_name": "Workflows", "fields": [
                {"id": "workflow", "type": "crudpage", "display_name": "Workflows", "fields": [
                    {"id": "name", "type": "string"},
                    {"id": "option_values", "type": "object"}]}]}]}]})")
        .toMap();
}

inline QVariantMap templateItem(int id, const QVariantMap& options)
{
    return {{"id", id}, {"name", QStringLiteral("template %1").arg(id)}, {"active", true}, {"option_values", options}};
}

inline QVariantMap ruleItem(int id, int workflowId, const QVariantMap& options)
{
    return {{"id", id},
            {"name", QStringLiteral("rule %1").arg(id)},
            {"active", true},
            {"workflow_id", workflowId},
            {"option_values", options}};
}

// A configuration document with the lists (an invalid list leaves it out)
// and a member that no conversion touches.
inline QVariantMap documentWith(const QVariant& templates, const QVariant& rules)
{
    QVariantMap config{{"policy.rule", QVariantMap{{"values", QVariantMap{{"kept", 1}}}}}};
    if (templates.isValid())
        config.insert(TEMPLATES, QVariantMap{{"items", templates}});
    if (rules.isValid())
        config.insert(RULES, QVariantMap{{"items", rules}});
    return {{"schema-version", 3}, {"config-serial", 1}, {"config", config}};
}

// The map with the prefix before every key.
inline QVariantMap prefixed(const QString& prefix, const QVariantMap& map)
{
    QVariantMap options;
    for (auto entry = map.cbegin(); entry != map.cend(); ++entry)
        options.insert(prefix + entry.key(), entry.value());
    return options;
}

inline QVariantMap dlp(const QVariantMap& preferences)
{
    return prefixed(QStringLiteral("dlp.filescan."), preferences);
}

// The settings as a sanitization policy keeps them in the older form.
inline QVariantMap ds(const QVariantMap& settings)
{
    return prefixed(QStringLiteral("ds.filescan.advanced_setting."), settings);
}

// The settings as sent to the sanitization engine.
inline QVariantMap dsRequest(const QVariantMap& settings)
{
    return prefixed(QStringLiteral("advanced_setting."), settings);
}

// Converted keys as stored for the sanitization engine.
inline QVariantMap dsCurrent(const QVariantMap& preferences)
{
    return prefixed(QStringLiteral("ds.filescan."), preferences);
}

// A kernel answer of the result code with each item's converted preferences
// as the text of a JSON object; an invalid code leaves "result" out.
inline QVariantMap reply(const QVariant& result, const QVariantMap& converted = {})
{
    QVariantMap pref;
    for (auto item = converted.cbegin(); item != converted.cend(); ++item)
        pref.insert(item.key(), tesk::mapToJson(item.value().toMap()));
    QVariantMap output{{"pref_out", tesk::mapToJson(pref)}, {"pref_schema", "{}"}};
    if (result.isValid())
        output.insert("result", result);
    return {{"rc", 0}, {"output", output}};
}

inline QVariantMap replyWithText(const QVariant& result, const QString& prefOut)
{
    return {{"rc", 0}, {"output", QVariantMap{{"result", result}, {"pref_out", prefOut}}}};
}

inline QVariantMap failed()
{
    return {{"rc", 0}, {"output", QVariantMap{{"result", 1}, {"error", "e"}}}};
}

inline QVariantMap notAnswered()
{
    return {{"rc", -2}, {"output", QVariantMap()}};
}

// Runs a hook once, the first time a template is read after it was armed.
class TemplateReadHook : public tesk::schemaconfig::SchemaConfig::PreProcessor
{
public:
    explicit TemplateReadHook(std::function<void()>* hook)
        : m_hook(hook)
    {
    }
    QVariantMap process(const QVariantMap& item) override
    {
        if (*m_hook)
            std::exchange(*m_hook, nullptr)();
        return item;
    }

private:
    std::function<void()>* m_hook;
};
template <typename Suite>
class HandleScanPrefFixture : public testsupport::DbpgSuite<Suite>
{
protected:
    using Dbpg = testsupport::DbpgSuite<Suite>;

    void SetUp() override
    {
        ASSERT_NE(Dbpg::manager, nullptr);
        sql(QStringLiteral("TRUNCATE setup.shared_config, setup.schema_config_history"));
        scripted = std::make_unique<ekmtest::ScriptedEkm>(Dbpg::setup);
        kernel = std::make_unique<tesk::core::CoreEngineKernel>(QVariantMap());
        kernel->init(scripted->manager.get());
        store = std::make_unique<tesk::schemaconfig::SchemaConfig>(policySchema(), documentWith({}, {}), nullptr);
        store->registerDisplayPreProcessor(QStringLiteral("workflow"), new TemplateReadHook(&onTemplateRead));
        store->start();
        store->waitForInitialized();
        db.init(Dbpg::manager);
        services.add<tesk::core::CoreEngineKernel>(kernel.get());
        services.add<tesk::schemaconfig::SchemaDB>(&db);
        services.add<tesk::schemaconfig::SchemaConfig>(store.get());
        context.m_services = &services;
    }

    void TearDown() override
    {
        store.reset();
        kernel.reset();
        scripted.reset();
    }

    static QString sql(const QString& statement) { return testsupport::runSql(Dbpg::setup, statement); }
    static QString storedText() { return sql(QStringLiteral("SELECT text FROM setup.shared_config")); }
    static QVariantMap stored() { return tesk::jsonToMap(storedText()); }
    static int historyRows() { return sql(QStringLiteral("SELECT count(*) FROM setup.schema_config_history")).toInt(); }
    // Stores the text as another instance would.
    static void storeElsewhere(const QString& text)
    {
        sql(QStringLiteral("UPDATE setup.shared_config SET text = '%1'")
                .arg(QString(text).replace(QLatin1Char('\''), QStringLiteral("''"))));
    }

    // The document stored and live, as a core holds it after start-up.
    void useConfiguration(const QVariantMap& document)
    {
        bool ok = false;
        db.updateNewConfiguration(tesk::mapToJson(document), &ok, true);
        ASSERT_TRUE(ok);
        store->loadNewConfigurationVariant(document);
    }

    bool convert(int interfaceVersion = 13, const QString& engineId = DLP13_ENGINE)
    {
        tesk::core::HandleScanPrefBlock block(engineId, QStringLiteral("1"), QString(), interfaceVersion, context);
        return block.doJob();
    }

    // The inputs of the conversion requests the module received since the
    // last look.
    QList<QVariantMap> conversionInputs()
    {
        QList<QVariantMap> found;
        for (const QVariant& message : scripted->messages()) {
            const QVariantMap map = message.toMap();
            if (map.value("mid").toInt() == CONVERT)
                found.append(map.value("input").toMap());
        }
        return found;
    }

    // Each "pref_in" of those, as a map.
    QList<QVariantMap> requests()
    {
        QList<QVariantMap> found;
        for (const QVariantMap& input : conversionInputs())
            found.append(tesk::jsonToMap(input.value("pref_in").toString()));
        return found;
    }

    bool convertDS(const QString& engineConfig = QString())
    {
        tesk::core::HandleScanPrefBlock block(DS_ENGINE, QStringLiteral("0"), engineConfig, 0, context);
        return block.doJob();
    }

    void answer(const QVariantList& answers, const QString& engineId = DLP13_ENGINE)
    {
        scripted->scriptCommands(CONVERT, answers, {{"engine_id", engineId}});
    }

    // Every write of the stored configuration fails while it lives.
    std::unique_ptr<testsupport::ScopedSql> refusingWrites() const
    {
        return std::make_unique<testsupport::ScopedSql>(
            Dbpg::setup,
            QStringLiteral("CREATE FUNCTION refuse_config_write() RETURNS trigger LANGUAGE plpgsql AS "
                           "$$BEGIN RAISE EXCEPTION 'refused'; END$$;"
                           "CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON setup.shared_config "
                           "FOR EACH ROW EXECUTE FUNCTION refuse_config_write()"),
            QStringLiteral("DROP TRIGGER refuse ON setup.shared_config; DROP FUNCTION refuse_config_write()"));
    }

    static QVariantMap optionsIn(const QVariantMap& document, const QString& list, int id)
    {
        const QVariantList items =
            document.value("config").toMap().value(list).toMap().value("items").toList();
        for (const QVariant& item : items) {
            if (item.toMap().value("id").toInt() == id)
                return item.toMap().value("option_values").toMap();
        }
        ADD_FAILURE() << "no item " << id << " in " << list.toStdString();
        return {};
    }

    QVariantMap liveOptions(const QString& type, int id)
    {
        const QVariantMap item = store->getItem(type, quint64(id));
        EXPECT_FALSE(item.isEmpty()) << type.toStdString() << " " << id;
        return item.value("option_values").toMap();
    }

    LogCapture log;
    std::unique_ptr<ekmtest::ScriptedEkm> scripted;
    std::unique_ptr<tesk::core::CoreEngineKernel> kernel;
    std::unique_ptr<tesk::schemaconfig::SchemaConfig> store;
    tesk::schemaconfig::SchemaDB db;
    std::function<void()> onTemplateRead;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

} // namespace handlescanpreftest
