// The cloud request store's commands as a scripted database module receives them.
#include "core/cloud/clouddb.h"

#include "common/extension/extensionmanager.h"
#include "support/scriptedmodule.h"

#include <gtest/gtest.h>

namespace clouddb_test {

using tesk::core::CloudDb;

class ScriptedCloudDb : public testing::Test
{
protected:
    void SetUp() override
    {
        manager.init({{QStringLiteral("dbpg"), QVariantMap{{QStringLiteral("instance_id"), 300}}}});
        testsupport::scriptModuleRows(manager, QStringLiteral("dbpg"), QStringLiteral("utils.getSchemaVersion"),
                                      {QVariant(QVariantList{3})});
        store.init(&manager);
    }
    void TearDown() override { testsupport::resetScriptedModule(manager, QStringLiteral("dbpg")); }

    // Each command sent since the last call: its name, " low" when low
    // priority, and its arguments as type:value.
    QStringList sent()
    {
        QVariantMap output;
        manager.invoke({{QStringLiteral("module"), QStringLiteral("dbpg")}, {QStringLiteral("mid"), 9004}}, output);
        QStringList commands;
        for (const QVariant& message :
             output.value(QStringLiteral("output")).toMap().value(QStringLiteral("messages")).toList()) {
            const QVariantMap input = message.toMap().value(QStringLiteral("input")).toMap();
            QStringList arguments;
            for (const QVariant& argument : input.value(QStringLiteral("arguments")).toList())
                arguments.append(QString::fromLatin1(argument.typeName()) + QLatin1Char(':') + argument.toString());
            commands.append(input.value(QStringLiteral("command")).toString()
                            + (input.value(QStringLiteral("low_priority")).toBool() ? QStringLiteral(" low") : QString())
                            + QStringLiteral(" [") + arguments.join(QStringLiteral(", ")) + QLatin1Char(']'));
        }
        return commands;
    }

    tesk::Extension::ExtensionManager manager{QList<QString>{QStringLiteral("dbpg")}, QStringLiteral(SCRIPTED_DBPG_DIR)};
    CloudDb store;
};

TEST_F(ScriptedCloudDb, EveryCommandCarriesTheInstanceFirstAndItsArgumentsInOrder)
{
    const QStringList atInit = sent();
    ASSERT_FALSE(atInit.isEmpty());
    EXPECT_EQ(atInit.last(), QStringLiteral("cloud.cleanUpInProgressFiles [short:300, QString:NOT_ANALYZED]"));

    tesk::core::CloudRequest request;
    request.dataId = QStringLiteral("d");
    request.fileId = QStringLiteral("f");
    request.state = tesk::core::CloudRequestState::UPLOADING;
    request.startTime = 1798420961071ULL;
    store.insertRequest(request);
    store.updateRequestState(QStringLiteral("d"), tesk::core::CloudRequestState::ANALYZING);
    store.finishRequest(QStringLiteral("d"), tesk::core::CloudRequestState::FAILED);
    store.updateResult(QStringLiteral("d"), QStringLiteral("{}"));
    store.setDetails(QStringLiteral("d"), {QStringLiteral("c"), QStringLiteral("{\"x\":1}"), QStringLiteral("e")});
    store.linkCloud(QStringLiteral("f"), QStringLiteral("d"));
    tesk::core::CloudRequest read;
    store.getRequest(QStringLiteral("d"), read, 0);
    store.getRequest(QStringLiteral("d"), read, 44);
    EXPECT_EQ(sent(), (QStringList{
                          "cloud.insert [short:300, QString:d, QString:, QString:UPLOADING, qulonglong:1798420961071, "
                          "QString:f]",
                          "cloud.updateState [short:300, QString:d, QString:ANALYZING]",
                          "cloud.updateState [short:300, QString:d, QString:FAILED]",
                          "cloud.updateResult [short:300, QString:d, QString:{}]",
                          "cloud.setDetails [short:300, QString:d, QString:c, QString:{\"x\":1}, QString:e]",
                          "cloud.linkToCloud low [short:300, QString:d, QString:f]",
                          "cloud.getRequest [short:300, QString:d]",
                          "cloud.getRequest [short:44, QString:d]",
                      }));
}

} // namespace clouddb_test
