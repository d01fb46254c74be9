// A hash added to the skip list's blacklist decides the next scan of a file
// with that hash on the scan road.
#include "scanharness.h"

#include "core/skiplist/skiplist.h"
#include "rest/skiplistvalidator.h"
#include "core/coreblockrun.h"

#include "common/foundation/logtestsupport.h"

#include <QtCore/QCryptographicHash>

#include <gtest/gtest.h>

namespace skiplistroad_it {

using tesk::Verdict;

// Both scans upload these bytes and the blacklisted hash is computed from them, so a change of the
// text needs no other change.
const QByteArray LISTED = "A file an administrator blacklists by its hash.\n";

QByteArray itemsJson(const QVariantList& items)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("items"), QJsonArray::fromVariantList(items)}}).toJson();
}

// The ids tie the parts together: the rule points at zone 1, the loopback networks the test's own
// requests come from, and at workflow 1, the default scan definition.
QVariantMap oneRulePolicy()
{
    const QVariantMap workflow{{"id", 1}, {"name", "default"}, {"active", true},
                               {"workflow", coretest::defaultScanDefinition()},
                               {"option_values", tesk::rest::DEFAULT_WF_OPTS}};
    const QVariantMap rule{{"id", 1}, {"name", "open"}, {"active", true}, {"zone_id", 1}, {"workflow_id", 1},
                           {"option_values", QVariantMap()}};
    const QByteArray zones = R"({"items": [{"id": 1, "name": "Loopback", "active": true, "networks": ["127.0.0.0/8"]}]})";
    return userstest::scanPolicy(itemsJson({rule}), itemsJson({workflow}), zones);
}

class SkipListRoadIT : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(folder.isValid());
        ASSERT_EQ(road.start(QStringLiteral("skiplistroad_it"), oneRulePolicy()), QString());
        // As the core object wires them: the path's validator, and the skip list told of its changes.
        testsupport::runSql(road.setup, QStringLiteral("INSERT INTO setup.shared_parameter (key, value, last_time) "
                                                       "VALUES ('%1', '{\"blacklist\": {}, \"skip\": {}, "
                                                       "\"whitelist\": {}}', 0) ON CONFLICT (key) DO UPDATE SET "
                                                       "value = EXCLUDED.value")
                                            .arg(tesk::core::SKIP_CONFIGURATION_KEY));
        road.callers->store.addValidator(tesk::core::SKIP_CONFIGURATION_KEY,
                                         new tesk::rest::SkiplistValidator(&road.callers->store));
        // Without this the store would take the new hash but road.skiplist would not hear of it,
        // and the second scan would end like the first.
        road.callers->store.addListener(&road.skiplist);
    }
    // GoogleTest runs this after a skipped or failed SetUp as well, so stop() may be called on a
    // road that was not started. The logs are printed before the road is taken down.
    void TearDown() override
    {
        if (HasFailure())
            coretest::printRoadLogs(road, log);
        road.stop();
    }

    // The verdict of the uploaded bytes once their run has ended.
    Verdict scan(const QByteArray& bytes)
    {
        const QString file = folder.filePath(QStringLiteral("upload-%1").arg(++uploads));
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        // Closed before the request, because curl opens the file itself by the path after the "@"
        // and would miss bytes still in the buffer.
        out.close();
        const testsupport::HttpReply reply = road.request(
            {QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"), QLatin1Char('@') + file,
             QStringLiteral("-H"), QStringLiteral("filename: listed.bin")},
            QStringLiteral("/file"));
        // The checks in this function are EXPECT ones, since an ASSERT needs a function returning
        // void. A run that is not found therefore fails the test here and comes back as
        // NotScanned.
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        const QString dataId = QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("data_id")).toString();
        const auto request = road.finishedRequest(dataId);
        EXPECT_NE(request, nullptr);
        return request ? request->verdict : Verdict::NotScanned;
    }

    coretest::ScanHarness road;
    testsupport::LogCapture log;
    QTemporaryDir folder;
    int uploads = 0;
};

TEST_F(SkipListRoadIT, AHashAddedToTheBlacklistBlocksTheNextFileWithIt)
{
    // The same bytes pass first, so that the change of verdict can be put down to the added hash.
    EXPECT_EQ(scan(LISTED), Verdict::NoThreatDetected);

    // toHex() gives lower case, and the entry below is written in upper case to leave the match to
    // the case-blind comparison.
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(LISTED, QCryptographicHash::Sha256).toHex());
    tesk::workflow::WorkflowContext context;
    // The block finds the store in the road's own registry, so its change reaches the store that
    // road.skiplist listens to.
    context.m_services = &road.services;
    context.insert(QStringLiteral("config"), tesk::core::SKIP_CONFIGURATION_KEY);
    context.insert(QStringLiteral("input"),
                   QVariantMap{{"blacklist", QVariantMap{{hash.toUpper(), QVariantMap{{"comment", "seen"}}}}}});
    context.insert(QStringLiteral("user"), QStringLiteral("LOCAL/admin"));
    ASSERT_TRUE(coretest::startBlock(QStringLiteral("AddToSkipList"),
                                     {{"config", "&config"}, {"input", "&input"}, {"user", "&user"},
                                      {"result", "stored"}, {"error", "err"}},
                                     context))
        << context.m_variables.value(QStringLiteral("err")).toString().toStdString();

    // Nothing is restarted in between: the next scan already sees the change.
    EXPECT_EQ(scan(LISTED), Verdict::Blacklisted);
}

} // namespace skiplistroad_it
