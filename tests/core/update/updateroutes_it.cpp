// Engines switched and pinned, packages listed, updates triggered and
// packages uploaded as an administrator does it: Debian's nginx on loopback
// in front of the shipped routes, the real core update pool over PostgreSQL
// with our engine-kernel module, the online update downloader over an
// update server of the test's, the file registry, and callers the user
// manager finds among the test's canned sessions.

#include "coreupdatepoolfixture.h"

#include "common/foundation/filestore.h"
#include "common/foundation/network/httpdownloader.h"
#include "core/shippedroutestestsupport.h"
#include "rest/backend/backendtestsupport.h"
#include "support/cannedcallers.h"
#include "support/curlclient.h"
#include "support/testupdateserver.h"
#include "update/updatedownloader.h"
#include "update/updatedownloadertestsupport.h"
#include "update/updatesettings.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <iterator>

namespace updateroutes_it {

using testsupport::CannedCallers;
using testsupport::curl;
using testsupport::HttpReply;
using tesk::update::PackageState;
using updatetest::Row;

// The engine id the rows, descriptors and pin checks share. The same text stands spelled out in
// the row literals, the request paths and package(), so changing it means changing those too.
const QString X = QStringLiteral("x_1_linux");
// The keys are what send() and upload() hand to CannedCallers::as(). A key means nothing until
// SetUp gives it rights with callers.add().
const QString ADMIN = QStringLiteral("a1");
// Reads engines and updates, changes neither.
const QString READER = QStringLiteral("b2");
// Reads and changes engines, nothing of updates.
const QString ENGINEER = QStringLiteral("c3");

// A body that is not JSON gives a null document and so an empty map or list, which lets a test
// fail on its comparison instead of crashing.
QVariant json(const HttpReply& reply)
{
    return QJsonDocument::fromJson(reply.body).toVariant();
}

// Carries a request along the whole path: curl to nginx, nginx to the shipped routes, the routes
// to the services in the registry. Tests compare the reply and then look behind the routes with
// states(), pins(), stored() or the paths the update server was asked for, because a right answer
// alone does not show that the state changed, or stayed as it was.
class UpdateRoutesIT : public coreupdatetest::CoreUpdatePoolIT
{
protected:
    void SetUp() override
    {
        // Asked before anything is started, so a skipped test has nothing to take down; TearDown
        // counts on that.
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        // A fatal assertion leaves just the function it stands in. Without the wrapper SetUp would
        // go on after a failed base SetUp.
        ASSERT_NO_FATAL_FAILURE(CoreUpdatePoolIT::SetUp());
        ASSERT_TRUE(scratch.isValid());
        // Has to come before pool.get() is handed to the registry and to the downloader below, as
        // both are given the bare pointer.
        ASSERT_NO_FATAL_FAILURE(restartWith({}));
        // The fixture's members keep ownership and the registry gets plain pointers. All services
        // have to be in before callers.start() and routes.load() are given the registry.
        services.add<tesk::core::UpdatePool>(pool.get());
        services.add<tesk::core::CoreStatusManager>(&statusManager);
        services.add<tesk::audit::AuditLog>(&audit);
        files = std::make_unique<tesk::FileStore>(scratch.filePath(QStringLiteral("uploads")));
        services.add<tesk::FileStore>(files.get());

        // An empty package list to begin with; a test that wants something to be found puts its
        // own descriptor over it before triggering.
        server.put(QStringLiteral("metadescriptor"), updatetest::metaDescriptorOf({}));
        http = std::make_unique<tesk::HttpDownloader>(server.address());
        http->start();
        downloader = std::make_unique<tesk::update::UpdateDownloader>(http.get(), pool.get(), nullptr,
                                                                      new tesk::update::UpdateInfo);
        // The configuration is handed over before start(). With the period at 0 the trigger test
        // reads next_update as 0 and counts a single metadescriptor request, the one it caused
        // itself.
        downloader->notify(tesk::update::UPDATE_CONFIG_PATH,
                           {{QStringLiteral("autoupdateperiod"), 0},
                            {QStringLiteral("source"), QStringLiteral("internet")},
                            {QStringLiteral("pickupfolder"), scratch.filePath(QStringLiteral("pickup"))},
                            {QStringLiteral("deleteafterimport"), true},
                            {QStringLiteral("disabledupdate"), QVariantList()}});
        downloader->notify(tesk::update::UPDATE_URL_CONFIG_PATH, {{QStringLiteral("updateurl"), QString()}});
        downloader->start();
        // Nothing is done with a result here, so the call is made for its effect on the
        // downloader. Two tests repeat it right before they look at the requested paths.
        tesk::update::UpdateDownloaderTestAccess::counts(*downloader);
        services.add<tesk::update::UpdateDownloader>(downloader.get());

        // An empty text means success for start(), load() and serve(), so comparing with QString()
        // puts the reason into the failure output.
        ASSERT_EQ(callers.start(manager(), dbpg, services), QString());
        const QStringList readWrite{QStringLiteral("read"), QStringLiteral("write")};
        const QStringList read{QStringLiteral("read")};
        callers.add(ADMIN, QStringLiteral("admin"), {{"engines", readWrite}, {"update", readWrite}});
        callers.add(READER, QStringLiteral("reader"), {{"engines", read}, {"update", read}});
        // There is no "update" entry at all, so even reading the update status is refused to this
        // caller, while the package list is still served on the strength of "engines".
        callers.add(ENGINEER, QStringLiteral("engineer"), {{"engines", readWrite}});
        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    void TearDown() override
    {
        // GoogleTest runs TearDown after a skip in SetUp as well, and then neither the base
        // fixture nor the services were set up.
        if (IsSkipped())
            return;
        // Serving ends first, so that no request can reach the downloader or the pool while they
        // are being stopped.
        EXPECT_TRUE(served.finish(HasFailure()));
        // SetUp may have stopped at a failed assertion before this was made, hence the null checks
        // here and below.
        if (downloader)
            downloader->waitForeverForQuit();
        // The downloader holds the bare pointer to this one, so it has to have quit before; the
        // resets keep the same order.
        if (http)
            http->waitForeverForQuit();
        downloader.reset();
        http.reset();
        // The downloader was given the pool too, so the pool may stop once the downloader is gone.
        if (pool && pool->isRunning())
            stopPool();
        CoreUpdatePoolIT::TearDown();
    }

    // The records beside the running pool, which has listed no package yet:
    // the downloader keeps the pool it was made with, so the pool stays.
    void startWith(const QList<Row>& rows) { storeWithFolders(rows); }

    HttpReply send(const char* method, const QString& path, const QString& key, const QByteArray& body = {})
    {
        // A null body sends neither data nor content type, whereas an empty but non-null one would
        // still send both options. The body must not begin with '@', which curl would take for a
        // file to read, as upload() uses on purpose.
        QStringList arguments = CannedCallers::as(key) + QStringList{QStringLiteral("-X"), QLatin1String(method)};
        if (!body.isNull())
            arguments += {QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                          QStringLiteral("--data-binary"), QString::fromUtf8(body)};
        return curl(arguments + QStringList{served.url(path)});
    }

    // The file's bytes posted under the name.
    HttpReply upload(const QString& file, const QString& name, const QString& key = ADMIN)
    {
        // The name travels in a header and is independent of the file on disk, so a test can post
        // a descriptor's bytes as "package.zip". The '@' makes curl read the file, and
        // --data-binary keeps its bytes unchanged.
        return curl(CannedCallers::as(key)
                    + QStringList{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                                  QStringLiteral("filename: ") + name, QStringLiteral("--data-binary"),
                                  u'@' + file, served.url(QStringLiteral("/admin/update/upload"))});
    }

    // The files the registry holds, by name.
    QStringList stored() const
    {
        // A folder that does not exist lists as empty, so this also works before the first upload.
        return QDir(scratch.filePath(QStringLiteral("uploads/filestore"))).entryList(QDir::Files, QDir::Name);
    }

    // "<pinned of the engine>,<pinned of the database>".
    QString pins()
    {
        // Asks the pool directly and not through a route, so a pin route that answers well but
        // changes nothing is noticed.
        const auto word = [](bool pinned) { return pinned ? QStringLiteral("true") : QStringLiteral("false"); };
        return word(pool->isPinned(X, tesk::update::ContentType::Engine)) + u','
               + word(pool->isPinned(X, tesk::update::ContentType::Database));
    }

    // A signed engine package of the test's own in its folder.
    updatetest::SignedPackage package(const char* version)
    {
        // The version is part of the folder name, so packages of different versions do not write
        // over each other.
        return updatetest::writeEnginePackage(scratch.filePath(QStringLiteral("package-") + QLatin1String(version)),
                                              "x_1_linux", "X", "av", "engine", QString::fromLatin1(version),
                                              {updatetest::fileEntry(QStringLiteral("engine.bin"), "engine bytes")});
    }

    // Members go in reverse order: the routes and the registry, which hold plain pointers, are
    // destroyed before the services they point to, and this folder after all of them.
    QTemporaryDir scratch;
    updatetest::ScopedSignerCertificate signer;
    updatetest::TestUpdateServer server;
    std::unique_ptr<tesk::HttpDownloader> http;
    std::unique_ptr<tesk::update::UpdateDownloader> downloader;
    std::unique_ptr<tesk::FileStore> files;
    tesk::ServiceRegistry services;
    CannedCallers callers{&audit};
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

TEST_F(UpdateRoutesIT, AnEngineIsSwitchedOffAndOnAgainAndAnUnknownOneIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(startWith({{1, "x_1_linux", "1", "x1", PackageState::downloaded, 100, "package.zip"}}));
    HttpReply reply = send("POST", QStringLiteral("/admin/engine/x_1_linux/disable"), ADMIN);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, R"({"result":"Success"})");
    // states(1) reads as name=state number. Disabling takes x1 from 1, downloaded, to 9, and
    // enabling below brings it back to 1, not straight to production.
    EXPECT_EQ(states(1), QStringLiteral("x1=9"));

    reply = send("POST", QStringLiteral("/admin/engine/x_1_linux/enable"), ADMIN);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, R"({"result":"Success"})");
    EXPECT_EQ(states(1), QStringLiteral("x1=1"));
    // Now downloaded: on its way to being enabled.
    reply = send("POST", QStringLiteral("/admin/engine/x_1_linux/enable"), ADMIN);
    // Nothing was switched by this call, yet the status is 200: a client has to read "state" in
    // the body to tell this from the "result" of a real change.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"state":"ENABLING"})");
    reply = send("POST", QStringLiteral("/admin/engine/y_1_linux/enable"), ADMIN);
    EXPECT_EQ(reply.body, R"({"state":"NOT_EXISTS"})");

    // The two routes differ for an unknown engine: enabling names the state NOT_EXISTS in its
    // body, disabling is an error with status 400.
    reply = send("POST", QStringLiteral("/admin/engine/y_1_linux/disable"), ADMIN);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"err":"Engine could not be disabled"})");
    EXPECT_EQ(states(1), QStringLiteral("x1=1"));
}

TEST_F(UpdateRoutesIT, PinningWithoutATypePinsBothAndAnUnknownTypeIsRefused)
{
    // Row 1 is the engine and row 2 the database of the same id, so both halves of pins() have
    // something to pin.
    ASSERT_NO_FATAL_FAILURE(startWith({{1, "x_1_linux", "1", "x1", PackageState::production, 100, "package.zip"},
                                       {2, "x_1_linux", "7", "d7", PackageState::production, 100, "package.zip"}}));
    const QString path = QStringLiteral("/admin/engine/x_1_linux/pin");
    // The cases build on one another, since the pool is not reset between them: "pins" is the
    // state after all cases so far. The first gives true,true, the second frees the engine, the
    // three refused ones must leave false,true, and the last frees the database. Type names match
    // whatever their case, but "eng" is not accepted as a short form, and the text "no" is not
    // read as a boolean.
    const struct
    {
        const char* body;
        int status;
        const char* answer;
        const char* pins;
    } cases[] = {
        {R"({"pinned": true})", 200, R"({"type":"ALL_TYPE"})", "true,true"},
        {R"({"type": "Engine", "pinned": false})", 200, R"({"type":"ENGINE"})", "false,true"},
        {R"({"type": "eng", "pinned": false})", 400, R"({"err":"Engine pin could not be changed"})", "false,true"},
        {R"({"type": "database", "pinned": "no"})", 400, R"({"err":"Invalid value type for option 'pinned'"})",
         "false,true"},
        {R"({"type": "database"})", 400, R"({"err":"Missing key: pinned"})", "false,true"},
        {R"({"type": "database", "pinned": false})", 200, R"({"type":"DATABASE"})", "false,false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const HttpReply reply = send("PUT", path, ADMIN, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, QByteArray(c.answer));
        EXPECT_EQ(pins(), QString::fromLatin1(c.pins));
    }
}

TEST_F(UpdateRoutesIT, ThePackageListShowsEveryKindOrTheOneAsked)
{
    ASSERT_NO_FATAL_FAILURE(startWith({{1, "x_1_linux", "1", "x1", PackageState::production, 100, "package.zip",
                                        "X", "av"},
                                       {2, "x_1_linux", "7", "d7", PackageState::production, 100, "package.zip",
                                        "X", "av"}}));
    // The filter ignores case, as "ENGINE" finds the kind listed as "engine". Without a filter the
    // engine is expected before the database.
    const struct
    {
        const char* query;
        QStringList kinds;
    } cases[] = {
        {"", {"engine", "database"}},
        {"?type=database", {"database"}},
        {"?type=ENGINE", {"engine"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const HttpReply reply = send("GET", QStringLiteral("/admin/packages") + QLatin1String(c.query), READER);
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        QStringList kinds;
        for (const QVariant& entry : json(reply).toList()) {
            kinds.append(entry.toMap().value(QStringLiteral("type")).toString());
            EXPECT_EQ(entry.toMap().value(QStringLiteral("eng_id")), QVariant(X));
            EXPECT_EQ(entry.toMap().value(QStringLiteral("active")), QVariant(false));
        }
        // Comparing the collected list also catches an empty answer, for which the loop above
        // would have checked nothing.
        EXPECT_EQ(kinds, c.kinds);
    }
}

TEST_F(UpdateRoutesIT, AnUpdateIsTriggeredAtOnceAndItsStatusShowsItRunning)
{
    HttpReply reply = send("GET", QStringLiteral("/admin/update"), READER);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    QVariantMap status = json(reply).toMap();
    // A QVariantMap keeps its keys sorted, so the expected names stand in alphabetical order,
    // whatever their order in the body.
    EXPECT_EQ(status.keys(), (QStringList{"last_update", "last_update_was_successful", "next_update",
                                          "update_running"}));
    EXPECT_EQ(status.value(QStringLiteral("update_running")), QVariant(false));
    EXPECT_EQ(status.value(QStringLiteral("next_update")), QVariant(0));

    // The package's descriptor never comes, so the check keeps running.
    server.stall(QStringLiteral("e/x.yml"));
    // The new descriptor and both stalled paths have to be in place before the POST, because the
    // check it starts reads them right away.
    server.put(QStringLiteral("metadescriptor"),
               updatetest::metaDescriptorOf({{X, QStringLiteral("1"), QStringLiteral("e/x.yml"), QString(),
                                              QStringLiteral("1"), QStringLiteral("d/x.yml"), QString()}}));
    server.stall(QStringLiteral("d/x.yml"));
    reply = send("POST", QStringLiteral("/admin/update"), ADMIN);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, R"({"result":"Success"})");
    // The POST is answered without waiting for the check. Seeing this path requested shows that
    // the check is past the metadescriptor and held at the stalled file, so the status read next
    // cannot be too early.
    ASSERT_TRUE(testsupport::spinUntil([&] { return server.requestedPaths().contains(QStringLiteral("e/x.yml")); },
                                       20000));
    reply = send("GET", QStringLiteral("/admin/update"), READER);
    status = json(reply).toMap();
    EXPECT_EQ(status.value(QStringLiteral("update_running")), QVariant(true));
    EXPECT_GT(status.value(QStringLiteral("last_update")).toLongLong(), 0);
    // Asked again while it runs: answered the same, no second check.
    reply = send("POST", QStringLiteral("/admin/update"), ADMIN);
    EXPECT_EQ(reply.status, 200);
    tesk::update::UpdateDownloaderTestAccess::counts(*downloader);
    // One request in all: SetUp caused none and the second POST added none.
    EXPECT_EQ(server.requestedPaths().count(QStringLiteral("metadescriptor")), 1);
}

TEST_F(UpdateRoutesIT, AnUploadedArchiveThenItsDescriptorBringTheDownloadedPackage)
{
    const updatetest::SignedPackage made = package("1");
    HttpReply reply = upload(made.archive, QStringLiteral("package.zip"));
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, R"({"result":"Success"})");
    EXPECT_EQ(stored(), QStringList{"package.zip"});
    // An archive alone is kept in the registry and adds no package; it is the descriptor that sets
    // off the import.
    EXPECT_EQ(states(1), QString());

    reply = upload(made.descriptor, QStringLiteral("x_1.yml"));
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, R"({"result":"Success"})");
    // After the import both files have left the registry, the archive from the first upload
    // included.
    EXPECT_EQ(stored(), QStringList());
    reply = send("GET", QStringLiteral("/admin/packages"), READER);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QVariantList listed = json(reply).toList();
    ASSERT_EQ(listed.size(), 1) << reply.body.toStdString();
    EXPECT_EQ(listed.first().toMap().value(QStringLiteral("eng_id")), QVariant(X));
    EXPECT_EQ(listed.first().toMap().value(QStringLiteral("eng_ver")), QVariant(QStringLiteral("1")));
    EXPECT_EQ(listed.first().toMap().value(QStringLiteral("state")), QVariant(QStringLiteral("downloaded")));
}

TEST_F(UpdateRoutesIT, AnUploadThatCannotBeAppliedIsRefusedAndANameHeldAlreadyConflicts)
{
    const updatetest::SignedPackage made = package("2");
    // A descriptor whose archive never came.
    HttpReply reply = upload(made.descriptor, QStringLiteral("lone.yml"));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"err":"Update package was not applied"})");
    // Upper-case: a part, stored and not applied.
    reply = upload(made.descriptor, QStringLiteral("x.YML"));
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    // The refused descriptor stays in the registry: "lone.yml" is listed although its upload was
    // answered with 400.
    EXPECT_EQ(stored(), (QStringList{"lone.yml", "x.YML"}));
    EXPECT_EQ(states(1), QString());

    // The name is held: nothing of the second body is written.
    ASSERT_EQ(upload(made.archive, QStringLiteral("package.zip")).status, 200);
    reply = upload(made.descriptor, QStringLiteral("package.zip"));
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, R"({"err":"This update file might already in filestore"})");
    // The second upload posted the descriptor's bytes under this name, so equality with the
    // archive shows that the first content survived.
    EXPECT_EQ(backendtest::readFile(scratch.filePath(QStringLiteral("uploads/filestore/package.zip"))),
              backendtest::readFile(made.archive));
    // A name that is no plain file name is refused the same way.
    reply = upload(made.archive, QStringLiteral("../escape.zip"));
    EXPECT_EQ(reply.status, 409);
    // One level above the folder the registry keeps its files in, which is where "../" would have
    // led.
    EXPECT_FALSE(QFile::exists(scratch.filePath(QStringLiteral("uploads/escape.zip"))));
}

TEST_F(UpdateRoutesIT, OnlyCallersWithTheRightAreServedAndNothingChangesOtherwise)
{
    ASSERT_NO_FATAL_FAILURE(startWith({{1, "x_1_linux", "1", "x1", PackageState::downloaded, 100, "package.zip"}}));
    const struct
    {
        const char* method;
        const char* path;
        const char* body;
    } routes[] = {
        {"POST", "/admin/engine/x_1_linux/disable", nullptr},
        {"POST", "/admin/engine/x_1_linux/enable", nullptr},
        {"PUT", "/admin/engine/x_1_linux/pin", R"({"pinned": true})"},
        {"GET", "/admin/packages", nullptr},
        {"GET", "/admin/update", nullptr},
        {"POST", "/admin/update", nullptr},
    };
    // A key that was not added to the callers draws 401, a known key lacking the right 403. The
    // engineer is not asked for the engine routes, since a served disable or pin would break the
    // state checks after the loop.
    const struct
    {
        QString key;
        // Per route, in the order above; 0: not asked (it would be served).
        QList<int> statuses;
    } rows[] = {
        {QString(), {401, 401, 401, 401, 401, 401}},
        {READER, {403, 403, 403, 200, 200, 403}},
        {ENGINEER, {0, 0, 0, 200, 403, 403}},
    };
    for (const auto& row : rows) {
        for (qsizetype i = 0; i < qsizetype(std::size(routes)); ++i) {
            // Matched to the route by position, so a new route needs a further status in each row.
            const int expected = row.statuses[i];
            if (expected == 0)
                continue;
            SCOPED_TRACE(std::string(routes[i].method) + " " + routes[i].path + " as '" + row.key.toStdString()
                         + "'");
            const HttpReply reply = send(routes[i].method, QString::fromLatin1(routes[i].path), row.key,
                                         routes[i].body ? QByteArray(routes[i].body) : QByteArray());
            EXPECT_EQ(reply.status, expected) << reply.body.toStdString();
            if (expected == 401) {
                EXPECT_EQ(reply.body, R"({"err":"Authentication required"})");
            } else if (expected == 403) {
                EXPECT_EQ(reply.body, R"({"err":"Permission denied"})");
            }
        }
    }
    // Still downloaded and unpinned after the refused disable, enable and pin requests.
    EXPECT_EQ(states(1), QStringLiteral("x1=1"));
    EXPECT_EQ(pins(), QStringLiteral("false,false"));

    const updatetest::SignedPackage made = package("3");
    // Uploading needs the right to change updates: the reader has just the reading half and the
    // engineer none of it, so both get 403.
    for (const QString& key : {QString(), READER, ENGINEER}) {
        SCOPED_TRACE(key.toStdString());
        const HttpReply reply = upload(made.archive, QStringLiteral("package.zip"), key);
        EXPECT_EQ(reply.status, key.isEmpty() ? 401 : 403) << reply.body.toStdString();
    }
    EXPECT_EQ(stored(), QStringList());
    // No refused trigger started a check.
    tesk::update::UpdateDownloaderTestAccess::counts(*downloader);
    EXPECT_FALSE(server.requestedPaths().contains(QStringLiteral("metadescriptor")));
}

} // namespace updateroutes_it
