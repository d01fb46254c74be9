// README's "Outgrowing one machine" as an operator follows it: two
// installations of scripts/run on one database, their settings files turned
// into instances of one deployment by uncommenting the keys they offer, and
// both started again on the test Redis server, RabbitMQ node and one shared
// folder.

#include "installationrun.h"

#include "support/rabbitmqtestserver.h"
#include "support/redistestserver.h"

#include <gtest/gtest.h>

#include <array>

namespace runscripthub_it {

namespace {

using namespace runscript;

// Sets each "group/key" of the INI file to its value where the file has the
// key, commented out ("#key=") or not; false when one is not there.
bool uncomment(const QString& path, const QMap<QString, QString>& values)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    file.close();
    QString group;
    QSet<QString> done;
    for (QString& line : lines) {
        if (line.startsWith(u'['))
            group = line.mid(1, line.size() - 2);
        const QString name = line.section(u'=', 0, 0);
        const QString key = group + u'/' + (name.startsWith(u'#') ? name.mid(1) : name);
        if (line.contains(u'=') && !line.startsWith(u';') && values.contains(key) && !done.contains(key)) {
            line = key.section(u'/', 1) + u'=' + values.value(key);
            done.insert(key);
        }
    }
    const QByteArray text = lines.join(u'\n').toUtf8();
    return done.size() == values.size() && file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(text) == text.size();
}

class RunScriptHubCshrdMqrbIT : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString why = unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(testsupport::redisServers() && testsupport::redisServers()->shared) << "no test Redis server";
        ASSERT_TRUE(testsupport::rabbitServers() && testsupport::rabbitServers()->shared) << "no test RabbitMQ node";
    }
};

TEST_F(RunScriptHubCshrdMqrbIT, TwoInstallationsMadeInstancesAsTheReadmeShowsServeAndConsumeTheOneWorkQueue)
{
    const testsupport::RedisTestServer& cache = *testsupport::redisServers()->shared;
    const testsupport::RabbitTestServer& broker = *testsupport::rabbitServers()->shared;
    const ScratchDatabase database;
    const QTemporaryDir shared;
    ASSERT_TRUE(shared.isValid());
    std::array<Installation, 2> instances;

    // Step 2: each set up once on the one database, stopped once it serves.
    QString key;
    for (Installation& instance : instances) {
        ASSERT_NO_FATAL_FAILURE(instance.start(instance.arguments({QStringLiteral("--database"), clusterUrl(database.name)})));
        ASSERT_TRUE(instance.waitReady()) << instance.logs();
        // The instances share their accounts: the first one's administrator is everybody's.
        if (key.isEmpty())
            key = instance.printedKey();
        ASSERT_EQ(instance.stop(), 0) << instance.logs();
    }
    ASSERT_FALSE(key.isEmpty());

    // Step 3: the keys the files offer, set.
    const QMap<QString, QString> settings{
        {QStringLiteral("global/dbmode"), QStringLiteral("2")},
        {QStringLiteral("cache/host"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("cache/port"), QString::number(cache.port())},
        {QStringLiteral("cache/password"), cache.password()},
        {QStringLiteral("broker/host"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("broker/port"), QString::number(broker.port())},
        {QStringLiteral("broker/user"), broker.username()},
        {QStringLiteral("broker/password"), broker.password()},
        {QStringLiteral("broker/secure"), QStringLiteral("0")},
        {QStringLiteral("nas/host"), shared.path()},
    };
    for (const Installation& instance : instances)
        ASSERT_TRUE(uncomment(instance.etc() + QStringLiteral("/quillon.conf"), settings));

    // Step 4: both again, as instances.
    for (Installation& instance : instances) {
        ASSERT_NO_FATAL_FAILURE(instance.start(instance.arguments()));
        ASSERT_TRUE(instance.waitReady()) << instance.logs();
    }
    for (const Installation& instance : instances) {
        const HttpReply mode = testsupport::curl({instance.url(QStringLiteral("/status/coremode"))});
        EXPECT_EQ(objectOf(mode).value(QStringLiteral("core_mode")).toInt(-1), 0) << mode.body.toStdString();
        scanBothWays(instance, key);
    }
    // Each takes the deployment's work from the one queue.
    QString consumers;
    for (const QDeadlineTimer deadline(60000);;) {
        broker.control({QStringLiteral("-q"), QStringLiteral("--no-table-headers"), QStringLiteral("list_consumers"),
                        QStringLiteral("queue_name")},
                       consumers);
        if (consumers.count(QStringLiteral("quillon.scan")) >= 2 || deadline.hasExpired())
            break;
        QThread::msleep(200);
    }
    EXPECT_EQ(consumers.count(QStringLiteral("quillon.scan")), 2) << consumers.toStdString();

    for (Installation& instance : instances) {
        EXPECT_EQ(instance.stop(), 0) << instance.logs();
        EXPECT_TRUE(instance.nothingLeft());
    }
}

} // namespace

} // namespace runscripthub_it
