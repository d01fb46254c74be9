// The product through a database outage: the core program
// (support/coreprocess.h) on a PostgreSQL server of the suite's own
// (support/owncluster.h), which a case stops and starts again while files
// are in flight. A caller or an item the database could not be asked about
// is answered 503 "Database unavailable", never as a stranger (401), a
// refusal (403) or an unknown id; the outage is logged once as it starts
// and once as it ends.

#include "support/cannedcallers.h"
#include "support/coreprocess.h"
#include "support/eventloopwait.h"
#include "support/owncluster.h"
#include "support/rowname.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include <sys/mount.h>

namespace coreoutage_it {

namespace {

using testsupport::CoreProcess;
using testsupport::HttpReply;

const QString ADMIN = QStringLiteral("admin");
const QString ADMIN_PASSWORD = QStringLiteral("Quill,Outage-3141!");
const QString ADMIN_APIKEY = QStringLiteral("0123456789abcdef0123456789abcdef0c0e");
const QString STRANGER_APIKEY = QStringLiteral("fedcba9876543210fedcba9876543210f00d");
const QString STRANGER_COOKIE = QStringLiteral("Cookie: session_id_quillon=00112233445566778899aabbccddeeff");
const QString OUTAGE_TEXT = QStringLiteral("Database unavailable");
// The log lines of the start and the end of a database outage.
const QString OUTAGE_STARTS = QStringLiteral("[msgid: 5200]");
const QString OUTAGE_ENDS = QStringLiteral("[msgid: 5201]");
// A start runs the whole normal start-up, nginx among it.
constexpr int START_MS = 180000;
// How long a case keeps the database away.
constexpr int OUTAGE_MS = 10000;

QJsonObject objectOf(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object();
}

// Whether the reply is the outage's: 503 naming the database.
bool isOutageReply(const HttpReply& reply)
{
    return reply.status == 503 && objectOf(reply.body).value(QStringLiteral("err")).toString() == OUTAGE_TEXT;
}

// The administrator's API key header.
QStringList administrator()
{
    return testsupport::CannedCallers::as(ADMIN_APIKEY);
}

std::string shown(const HttpReply& reply)
{
    return std::to_string(reply.status) + " " + reply.body.toStdString();
}

// The core program on a database of the suite's own server, with the
// first-start file that makes the administrator.
class OutageCore
{
public:
    // Starts the server and the core; empty when it serves ready, otherwise
    // what failed.
    QString start()
    {
        QString error;
        if (!cluster.start(&error))
            return error;
        if (error = process.prepare(); !error.isEmpty())
            return error;
        process.credentials().writeInstalled(QStringLiteral("coreoutage_it"),
                                             {{QStringLiteral("host"), cluster.host()},
                                              {QStringLiteral("port"), cluster.port()},
                                              {QStringLiteral("user"), cluster.user()},
                                              {QStringLiteral("password"), cluster.password()}});
        process.extraInternal.clear();
        if (!process.writeFirstStartFile(ADMIN, ADMIN_PASSWORD, QStringLiteral("admin@example.test"), ADMIN_APIKEY))
            return QStringLiteral("cannot write the first-start file");
        if (!process.start())
            return QStringLiteral("the core program did not start");
        const HttpReply ready = process.waitForServed(QStringLiteral("/ready"), 200, START_MS);
        if (ready.status != 200)
            return QStringLiteral("the core did not answer ready: %1").arg(QString::fromStdString(shown(ready)));
        // The core serves before it reads the first-start file.
        if (!process.waitForLog(QStringLiteral("[msgid: 3372]"), START_MS))
            return QStringLiteral("the first-start file made no administrator");
        return {};
    }

    HttpReply send(const QStringList& arguments, const QString& path) const
    {
        return CoreProcess::request(arguments + QStringList{process.url(path)});
    }

    // POST "/file" of the bytes under the name, with the caller's headers.
    HttpReply upload(const QByteArray& bytes, const QString& name, const QStringList& caller) const
    {
        const QString file = process.path(QStringLiteral("upload-") + name);
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
            ADD_FAILURE() << "cannot write " << file.toStdString();
        out.close();
        return send(caller + QStringList{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"),
                                         QLatin1Char('@') + file, QStringLiteral("-H"),
                                         QStringLiteral("filename: ") + name},
                    QStringLiteral("/file"));
    }

    // The administrator's login session: its cookie and token headers.
    QStringList signedIn() const
    {
        const HttpReply reply = send(
            {QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"),
             QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("username"), ADMIN},
                                                         {QStringLiteral("password"), ADMIN_PASSWORD}})
                                   .toJson(QJsonDocument::Compact))},
            QStringLiteral("/login"));
        const QByteArray cookie = reply.header("set-cookie").split(';').value(0);
        const QString token = objectOf(reply.body).value(QStringLiteral("yvo-csrf-token")).toString();
        EXPECT_TRUE(reply.status == 200 && cookie.startsWith("session_id_quillon=") && !token.isEmpty())
            << shown(reply);
        return {QStringLiteral("-H"), QStringLiteral("Cookie: ") + QString::fromLatin1(cookie), QStringLiteral("-H"),
                QStringLiteral("yvo-csrf-token: ") + token};
    }

    // How often the log holds the text.
    int logged(const QString& text) const { return int(process.logText().count(text)); }

    void printLogs() const
    {
        std::cerr << "core log:\n" << process.logText().toStdString() << "\nnginx log:\n"
                  << process.nginxLog().toStdString() << std::endl;
    }

    testsupport::OwnCluster cluster;
    CoreProcess process;
};

// A suite that shares one core; a failed start fails every case.
class OneCoreSuite : public testing::Test
{
protected:
    // Starts the suite's core, with its temporary folder when one is given.
    static void startCore(const QString& tempDirectory = QString())
    {
        if (!CoreProcess::unavailable().isEmpty())
            return;
        s_core = std::make_unique<OutageCore>();
        s_core->process.tempDirectory = tempDirectory;
        s_failed = s_core->start();
        if (!s_failed.isEmpty())
            s_core->printLogs();
    }

    void SetUp() override
    {
        if (const QString why = CoreProcess::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_EQ(s_failed, QString());
        ASSERT_TRUE(s_core->process.running());
    }

    static inline std::unique_ptr<OutageCore> s_core;
    static inline QString s_failed;
};

class CoreDatabaseOutageIT : public OneCoreSuite
{
protected:
    static void SetUpTestSuite() { startCore(); }
    static void TearDownTestSuite() { s_core.reset(); }

    // A case that failed leaves the server running and shows the logs.
    void TearDown() override
    {
        if (!s_core)
            return;
        s_core->cluster.resume();
        if (HasFailure())
            s_core->printLogs();
    }

    // Stops the server; false when it did not stop.
    static bool databaseDown() { return s_core->cluster.pause(); }
    // Starts it again and waits until the core has found it back (its end
    // of the outage logged); false when it did not come back.
    static bool databaseUp(int endsBefore)
    {
        if (!s_core->cluster.resume())
            return false;
        return testsupport::spinUntil([&] { return s_core->logged(OUTAGE_ENDS) > endsBefore; }, 60000, 100);
    }
};

TEST_F(CoreDatabaseOutageIT, TenSecondsWithoutTheDatabaseAnswer503NamingItAndEveryAcceptedUploadFinishesAfterwards)
{
    const int startsBefore = s_core->logged(OUTAGE_STARTS);
    const int endsBefore = s_core->logged(OUTAGE_ENDS);
    const qsizetype stderrBefore = s_core->process.errorText().size();

    // Files in flight: uploads at once, the database stopped as the first is answered.
    std::vector<std::future<HttpReply>> uploads;
    for (int i = 0; i < 8; ++i) {
        const QByteArray bytes = QByteArray(512 * 1024, char('a' + i));
        uploads.push_back(std::async(std::launch::async, [i, bytes] {
            return s_core->upload(bytes, QStringLiteral("flight-%1").arg(i), administrator());
        }));
    }
    ASSERT_EQ(uploads.front().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_TRUE(databaseDown());

    QStringList accepted;
    for (auto& upload : uploads) {
        const HttpReply reply = upload.get();
        // An upload meets the database before or after it stopped; nothing else answers.
        if (reply.status == 200)
            accepted << objectOf(reply.body).value(QStringLiteral("data_id")).toString();
        else
            EXPECT_TRUE(isOutageReply(reply)) << shown(reply);
    }
    ASSERT_FALSE(accepted.isEmpty());

    int requests = 0;
    const QDeadlineTimer outage(OUTAGE_MS);
    while (!outage.hasExpired()) {
        for (const QString& dataId : accepted) {
            const HttpReply poll = s_core->send(administrator(), QStringLiteral("/file/") + dataId);
            ++requests;
            EXPECT_TRUE(isOutageReply(poll)) << dataId.toStdString() << ": " << shown(poll);
        }
        const HttpReply status = s_core->send(administrator(), QStringLiteral("/admin/status"));
        EXPECT_TRUE(isOutageReply(status)) << "/admin/status: " << shown(status);
        const HttpReply upload = s_core->upload("refused while the database is away\n", QStringLiteral("late"), administrator());
        EXPECT_TRUE(isOutageReply(upload)) << "POST /file: " << shown(upload);
        requests += 2;
    }
    EXPECT_GT(requests, 0);
    EXPECT_EQ(s_core->logged(OUTAGE_STARTS), startsBefore + 1);

    ASSERT_TRUE(databaseUp(endsBefore));
    for (const QString& dataId : accepted) {
        SCOPED_TRACE(dataId.toStdString());
        const QJsonObject result = s_core->process.waitForFinishedFile(administrator(), dataId, 120000);
        ASSERT_FALSE(result.isEmpty()) << "no final result";
        EXPECT_NE(result.value(dataId).toString(), QStringLiteral("Not Found"));
    }
    EXPECT_EQ(s_core->logged(OUTAGE_STARTS), startsBefore + 1);
    EXPECT_EQ(s_core->logged(OUTAGE_ENDS), endsBefore + 1);
    // The requests met the outage without a warning each.
    const QString log = s_core->process.logText();
    const QString during = log.mid(log.lastIndexOf(OUTAGE_STARTS));
    int warnings = 0;
    for (const QString& line : during.left(during.indexOf(OUTAGE_ENDS)).split(u'\n'))
        warnings += line.startsWith(QStringLiteral("[WARNING]")) || line.startsWith(QStringLiteral("[ERROR]"));
    EXPECT_LT(warnings, requests / 4) << requests << " requests";
    // Nor a line on stderr each: a lost connection is told once per lane at most.
    EXPECT_LT(s_core->process.errorText().mid(stderrBefore).count(QStringLiteral("connection to the database was lost")), 16)
        << requests << " requests";
}

// Who calls, how, and whether the database answers.
struct AuthenticationRow
{
    const char* name;
    enum Caller { KnownKey, UnknownKey, KnownSession, UnknownSession } caller;
    bool databaseUp;
    int status;
};

const AuthenticationRow AUTHENTICATION_ROWS[] = {
    {"known key with the database", AuthenticationRow::KnownKey, true, 200},
    {"unknown key with the database", AuthenticationRow::UnknownKey, true, 401},
    {"known session with the database", AuthenticationRow::KnownSession, true, 200},
    {"unknown session with the database", AuthenticationRow::UnknownSession, true, 401},
    {"known key without the database", AuthenticationRow::KnownKey, false, 503},
    {"unknown key without the database", AuthenticationRow::UnknownKey, false, 503},
    {"known session without the database", AuthenticationRow::KnownSession, false, 503},
    {"unknown session without the database", AuthenticationRow::UnknownSession, false, 503},
};

class CoreAuthenticationOutcomeIT : public CoreDatabaseOutageIT,
                                    public testing::WithParamInterface<AuthenticationRow>
{
};

TEST_P(CoreAuthenticationOutcomeIT, ARestrictedRouteAnswersAsTheLookUpOfItsCallerCame)
{
    const AuthenticationRow& row = GetParam();
    QStringList caller;
    switch (row.caller) {
    case AuthenticationRow::KnownKey:
        caller = administrator();
        break;
    case AuthenticationRow::UnknownKey:
        caller = testsupport::CannedCallers::as(STRANGER_APIKEY);
        break;
    case AuthenticationRow::KnownSession:
        caller = s_core->signedIn();
        ASSERT_FALSE(caller.isEmpty());
        break;
    case AuthenticationRow::UnknownSession:
        caller = {QStringLiteral("-H"), STRANGER_COOKIE, QStringLiteral("-H"), QStringLiteral("yvo-csrf-token: none")};
        break;
    }
    const int endsBefore = s_core->logged(OUTAGE_ENDS);
    if (!row.databaseUp) {
        ASSERT_TRUE(databaseDown());
    }
    const HttpReply reply = s_core->send(caller, QStringLiteral("/admin/status"));
    EXPECT_EQ(reply.status, row.status) << shown(reply);
    if (row.status == 503) {
        EXPECT_TRUE(isOutageReply(reply)) << shown(reply);
    } else if (row.status == 401) {
        EXPECT_EQ(objectOf(reply.body).value(QStringLiteral("err")).toString(), QStringLiteral("Authentication required"));
    }
    if (row.databaseUp)
        return;

    // The outage ended none of the sessions, and refuses nobody for good.
    ASSERT_TRUE(databaseUp(endsBefore));
    const HttpReply after = s_core->send(caller, QStringLiteral("/admin/status"));
    const bool known = row.caller == AuthenticationRow::KnownKey || row.caller == AuthenticationRow::KnownSession;
    EXPECT_EQ(after.status, known ? 200 : 401) << shown(after);
}

INSTANTIATE_TEST_SUITE_P(Rows, CoreAuthenticationOutcomeIT, testing::ValuesIn(AUTHENTICATION_ROWS),
                         testsupport::rowName<AuthenticationRow>);

// A small tmpfs of the test's own as the core's temporary folder, so that
// the kernel's resources folder can fill while a body is written. Mounted on
// a folder inside the test's temporary folder before the core starts (its
// private mount namespace copies it) and unmounted when it goes.
class SmallDisk
{
public:
    static constexpr qint64 SIZE = 8 << 20;

    SmallDisk()
    {
        const QByteArray options = "size=" + QByteArray::number(SIZE) + ",mode=0700";
        m_mounted = QDir().mkpath(path())
                 && ::mount("tmpfs", QFile::encodeName(path()).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                            options.constData())
                        == 0;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(path()).constData(), MNT_DETACH);
    }

    bool mounted() const { return m_mounted; }
    QString path() const { return m_folder.filePath(QStringLiteral("disk")); }
    QString resources() const { return path() + QStringLiteral("/resources"); }

    // The files of the kernel's resources folder.
    QStringList resourceFiles() const { return QDir(resources()).entryList(QDir::Files | QDir::Hidden); }
    // Whether a resource file on the disk holds more than the bytes.
    bool holdsResourceOver(qint64 bytes) const
    {
        for (const QFileInfo& file : QDir(resources()).entryInfoList(QDir::Files | QDir::Hidden))
            if (file.size() > bytes)
                return true;
        return false;
    }
    // Writes a filler file until the disk refuses more; whether it did.
    bool fill()
    {
        QFile filler(path() + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Append))
            return false;
        const QByteArray block(64 << 10, 'f');
        for (qint64 written = 0; written <= SIZE; written += block.size())
            if (filler.write(block) != block.size() || !filler.flush())
                return true;
        return false;
    }
    void unfill() const { QFile::remove(path() + QStringLiteral("/filler")); }

private:
    QTemporaryDir m_folder;
    bool m_mounted = false;
};

class CoreDiskFullIT : public OneCoreSuite
{
protected:
    static void SetUpTestSuite()
    {
        if (!CoreProcess::unavailable().isEmpty())
            return;
        s_disk = std::make_unique<SmallDisk>();
        if (s_disk->mounted())
            startCore(s_disk->path());
        else
            s_failed = QStringLiteral("cannot mount a tmpfs");
    }

    static void TearDownTestSuite()
    {
        // The core goes before the disk under its temporary folder.
        s_core.reset();
        s_disk.reset();
    }

    void TearDown() override
    {
        if (s_disk)
            s_disk->unfill();
        if (s_core && HasFailure())
            s_core->printLogs();
    }

    static inline std::unique_ptr<SmallDisk> s_disk;
};

TEST_F(CoreDiskFullIT, ADiskThatFillsWhileTheBodyIsWrittenAnswers507AndKeepsNothingOfIt)
{
    // Room for the body when it begins; a slow client leaves time to fill the disk behind it.
    const QByteArray bytes(4 << 20, 'b');
    const QString file = s_core->process.path(QStringLiteral("slow-body"));
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        ASSERT_EQ(out.write(bytes), bytes.size());
    }
    std::future<HttpReply> upload = std::async(std::launch::async, [file] {
        return s_core->send(administrator() + QStringList{QStringLiteral("--limit-rate"), QStringLiteral("512K"),
                                                                   QStringLiteral("-X"), QStringLiteral("POST"),
                                                                   QStringLiteral("--data-binary"), QLatin1Char('@') + file,
                                                                   QStringLiteral("-H"), QStringLiteral("filename: slow")},
                            QStringLiteral("/file"));
    });
    // Past the kernel's memory part, the body is written to the disk.
    ASSERT_TRUE(testsupport::spinUntil([] { return s_disk->holdsResourceOver(1 << 20); }, 60000, 20));
    ASSERT_TRUE(s_disk->fill());

    const HttpReply reply = upload.get();
    EXPECT_EQ(reply.status, 507) << shown(reply);
    EXPECT_EQ(objectOf(reply.body), (QJsonObject{{QStringLiteral("err"), QStringLiteral("Insufficient storage")}}))
        << shown(reply);
    EXPECT_FALSE(objectOf(reply.body).contains(QStringLiteral("data_id")));
    // The disk filled under the body, not before it.
    EXPECT_TRUE(s_core->process.waitForLog(QStringLiteral("[msgid: 4729]"), 10000));
    EXPECT_EQ(s_core->logged(QStringLiteral("[msgid: 3996]")), 0);
    EXPECT_TRUE(testsupport::spinUntil([] { return s_disk->resourceFiles().isEmpty(); }, 30000, 50))
        << s_disk->resourceFiles().join(u' ').toStdString();

    // With room again the same body is taken.
    s_disk->unfill();
    const HttpReply again = s_core->upload(bytes, QStringLiteral("again"), administrator());
    EXPECT_EQ(again.status, 200) << shown(again);
}

} // namespace

} // namespace coreoutage_it
