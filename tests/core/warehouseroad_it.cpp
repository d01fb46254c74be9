// Files scanned through the scan road appear in the statistics warehouse.
#include "scanharness.h"

#include "core/warehouse/corewarehouse.h"

#include "common/foundation/logtestsupport.h"
#include "support/samplefiles.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>

#include <gtest/gtest.h>

#include <iostream>

namespace warehouseroad_it {

using tesk::core::RangeTerm;

// Uploads files through the running scan road and checks that the warehouse queries count them by
// hour, rule, verdict and instance. The fixture starts the road with a policy of two rules, and
// scan() posts one file and waits until its request has finished, so the totals can be queried
// straight afterwards. The single test builds on its own earlier steps: four uploads, then a row
// of another instance, then a refused query, with the expected counts growing from 4 to 5.
const QByteArray CLEAN = "A plain text file of the warehouse road.\n";
const QByteArray BLOCKED = "A file whose hash the warehouse road's block list names.\n";
// Must differ from the instance id the road runs under, or the "own" view would count the inserted
// row too.
constexpr int OTHER = 900;

// Wraps the list as {"items": [...]}, the same shape as the zones text in twoRulePolicy().
QByteArray itemsJson(const QVariantList& items)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("items"), QJsonArray::fromVariantList(items)}}).toJson();
}

// The default workflow under two rules: "open" and "blocklist", which blocks BLOCKED by its hash.
QVariantMap twoRulePolicy()
{
    const QVariantMap workflow{{"id", 1}, {"name", "default"}, {"active", true},
                               {"workflow", coretest::defaultScanDefinition()},
                               {"option_values", tesk::rest::DEFAULT_WF_OPTS}};
    // Both rules point to zone 1 and workflow 1, so these ids have to agree with the workflow
    // above and the zone below. What sets the rules apart is their option values.
    const auto rule = [](int id, const char* name, const QVariantMap& settings) {
        return QVariantMap{{"id", id}, {"name", name}, {"active", true}, {"zone_id", 1}, {"workflow_id", 1},
                           {"option_values", settings}};
    };
    // Computed from BLOCKED itself, so the text can change without the list going out of step. The
    // list holds the digest as lower-case hex.
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(BLOCKED, QCryptographicHash::Sha256).toHex());
    const QVariantList rules{rule(1, "open", {}),
                             rule(2, "blocklist", {{"blacklist.hash", true}, {"blacklist.hash.filter", QStringList{hash}}})};
    // The uploads come from this machine, so the zone covers the loopback network.
    const QByteArray zones = R"({"items": [{"id": 1, "name": "Loopback", "active": true, "networks": ["127.0.0.0/8"]}]})";
    return userstest::scanPolicy(itemsJson(rules), itemsJson({workflow}), zones);
}

class WarehouseRoadIT : public testing::Test
{
protected:
    void SetUp() override
    {
        // A skip leaves SetUp() and the test body does not run, but TearDown() still does, so
        // road.stop() is also reached when the road was never started.
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(folder.isValid());
        // start() answers with an empty string on success; otherwise the comparison prints the
        // text it returned.
        ASSERT_EQ(road.start(QStringLiteral("warehouseroad_it"), twoRulePolicy(),
                             coretest::ScanHarness::Warehouse::With),
                  QString());
    }
    void TearDown() override
    {
        // Printed before the road is stopped, and only for a failed test.
        if (HasFailure())
            coretest::printRoadLogs(road, log);
        road.stop();
    }

    // Uploads the bytes under the rule and waits for the run's end.
    void scan(const QByteArray& bytes, const char* name, const char* rule)
    {
        // The counter gives each upload a file of its own. The name the server sees travels in the
        // filename header instead, so it may contain spaces or repeat.
        const QString file = folder.filePath(QStringLiteral("upload-%1").arg(++uploads));
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        // Closing flushes the bytes to disk before the request reads the file by its path.
        out.close();
        // --data-binary with @ sends the file unchanged; plain --data would strip the line breaks,
        // and the hash of BLOCKED would no longer match.
        const testsupport::HttpReply reply = road.request(
            {QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"), QLatin1Char('@') + file,
             QStringLiteral("-H"), QStringLiteral("filename: ") + QLatin1String(name), QStringLiteral("-H"),
             QStringLiteral("rule: ") + QLatin1String(rule)},
            QStringLiteral("/file"));
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        const QString dataId = QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("data_id")).toString();
        // The reply to the upload only hands out the data id. Waiting for the finished request is
        // what lets the test query the totals next.
        ASSERT_NE(road.finishedRequest(dataId), nullptr) << name;
    }

    quint32 scannedFiles(const RangeTerm& term, qint16 verdict = -1)
    {
        QVariantMap totals;
        // EXPECT instead of ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. A failed query leaves the map without a total, and 0 is returned.
        EXPECT_TRUE(road.warehouse.totalScannedPerHour(term, verdict, totals));
        return totals.value(QStringLiteral("total")).toUInt();
    }

    static QMap<QString, qulonglong> amounts(const QVariantList& verdicts)
    {
        QMap<QString, qulonglong> map;
        for (const QVariant& entry : verdicts) {
            // Entries with a zero or missing amount are dropped, so the expected maps name just
            // the verdicts that occurred.
            if (const qulonglong amount = entry.toMap().value("amount").toULongLong())
                map.insert(entry.toMap().value("verdict").toString(), amount);
        }
        return map;
    }

    coretest::ScanHarness road;
    testsupport::LogCapture log;
    QTemporaryDir folder;
    int uploads = 0;
};

TEST_F(WarehouseRoadIT, ScannedFilesAppearInTheTotalsOfTheirHourPerRuleAndForEveryInstance)
{
    // Taken before the first upload, so no file can belong to an earlier hour.
    const qint64 hour = QDateTime::currentMSecsSinceEpoch() / 3600000;
    // Two files per rule: one infected, one blocked by its hash, and the same clean text under
    // each rule.
    scan(testsupport::eicar(), "eicar.com", "open");
    scan(CLEAN, "notes.txt", "open");
    scan(BLOCKED, "listed.bin", "blocklist");
    scan(CLEAN, "notes again.txt", "blocklist");

    EXPECT_EQ(scannedFiles({hour, QStringLiteral("all"), QString()}), 4u);
    EXPECT_EQ(scannedFiles({hour, QStringLiteral("own"), QStringLiteral("open")}), 2u);
    EXPECT_EQ(scannedFiles({hour, QString(), QStringLiteral("blocklist")}), 2u);
    EXPECT_EQ(scannedFiles({hour, QString(), QString()}, 1), 1u);
    // Two hours ahead instead of one, so the count stays 0 even if the hour turns during the
    // uploads.
    EXPECT_EQ(scannedFiles({hour + 2, QString(), QString()}), 0u);

    QVariantList verdicts;
    ASSERT_TRUE(road.warehouse.totalVeltrixPerHour({hour, QString(), QStringLiteral("open")}, verdicts));
    EXPECT_EQ(amounts(verdicts), (QMap<QString, qulonglong>{{"Infected", 1}, {"No Threat Detected", 1}}));
    QVariantList blocked;
    ASSERT_TRUE(road.warehouse.totalFileBlockedPerHour({hour, QString(), QString()}, blocked));
    // No rule is given, so both rules contribute: the infected file from "open" and the listed one
    // from "blocklist".
    EXPECT_EQ(amounts(blocked), (QMap<QString, qulonglong>{{"Infected", 1}, {"Blacklisted", 1}}));
    QVariantMap summary;
    ASSERT_TRUE(road.warehouse.totalActivePerformancePerHour({hour, QString(), QString()}, summary));
    EXPECT_EQ(summary.value("total_requests"), QVariant(4.0));
    EXPECT_EQ(summary.value("success_results").toULongLong(), 4u);
    // CLEAN was uploaded twice and counts twice; sizes are added per scan, not per distinct
    // content.
    EXPECT_EQ(summary.value("total_filesize").toULongLong(),
              qulonglong(testsupport::eicar().size() + 2 * CLEAN.size() + BLOCKED.size()));
    QVariantMap engines;
    ASSERT_TRUE(road.warehouse.engineProcessingTimePerHour({hour, QString(), QString()}, engines));
    // Processing times vary between runs, so the check is merely that engines are reported.
    EXPECT_FALSE(engines.isEmpty());
    QStringList rules;
    ASSERT_TRUE(road.warehouse.rules(rules));
    EXPECT_EQ(rules, (QStringList{"blocklist", "open"}));

    // Another core's file of the same database counts for every instance only.
    const testsupport::ScopedSql other(
        road.setup,
        QStringLiteral("INSERT INTO register.instance (instance_id, instance_name) VALUES (%1, 'warehouse-road-other'); "
                       "INSERT INTO scan.file (instance_id, data_id, request_type, start_time, duration, verdict, "
                       "blocked, rule, size) VALUES (%1, 'other-1', 'rest', %2, 3, 0, false, 'open', 5)")
            .arg(OTHER)
            .arg(QDateTime::currentMSecsSinceEpoch()),
        QStringLiteral("DELETE FROM scan.file WHERE instance_id = %1; DELETE FROM warehouse.control_refresh "
                       "WHERE instance_id = %1; DELETE FROM register.instance WHERE instance_id = %1")
            .arg(OTHER));
    // The inserted row raises the "open" count from 2 to 3 for all instances, while "own" stays at
    // 2.
    EXPECT_EQ(scannedFiles({hour, QStringLiteral("all"), QStringLiteral("open")}), 3u);
    EXPECT_EQ(scannedFiles({hour, QStringLiteral("own"), QStringLiteral("open")}), 2u);

    // A view outside the known names is refused, and the answer names the offending field.
    QVariant input = QVariantMap{{"from", hour}, {"view", "x; drop table"}};
    QVariant output;
    EXPECT_FALSE(road.warehouse.invoke(5005, input, output));
    EXPECT_TRUE(output.toString().contains(QLatin1String("\"view\""))) << output.toString().toStdString();
    // Four uploads and the inserted row, counted directly in the table: the refused query changed
    // nothing.
    EXPECT_EQ(testsupport::runSql(road.setup, QStringLiteral("SELECT count(*) FROM scan.file")), QStringLiteral("5"));
    EXPECT_EQ(scannedFiles({hour, QStringLiteral("all"), QString()}), 5u);
}

} // namespace warehouseroad_it
