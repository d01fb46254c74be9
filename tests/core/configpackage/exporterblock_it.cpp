// The configuration export block on the core's own configuration store on
// the test cluster, the schema configuration of the test's policy store and
// a data directory of the test's own; the package is read back with unzip.

#include "core/config/coreconfigcallers.h"
#include "core/configpackage/exportpackagesupport.h"
#include "core/recordingdownload.h"

#include "common/foundation/logtestsupport.h"
#include "core/config/coreconfigpaths.h"
#include "core/configpackage/configpackage.h"
#include "core/configpackage/exporterblock.h"
#include "core/configpackage/packagesecrets.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/scopedmount.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace exporterblock_it {

using tesk::core::EMAIL_CONFIG_PATH;
using tesk::core::PROXY_CONFIG_PATH;
using namespace tesk::core::configpackage;

namespace {

// Encrypts each export that is not given another password, opens the package again, and is looked
// for in the log lines.
const QString PASSWORD = QStringLiteral("Long-package-passw0rd");

// The block with its pieces kept instead of sent.
class RecordingExporter : public coretest::RecordingDownload<tesk::core::ExporterBlock>
{
public:
    using RecordingDownload::RecordingDownload;

    // The block removes its work folder before go() returns, so the modes can be read only from
    // inside this call. The piece is recorded first, as for any other export.
    void sendChunk(const QByteArray& data, const bool& last, const QString& fileName, qint64 size,
                   const QString& contentType) override
    {
        RecordingDownload::sendChunk(data, last, fileName, size, contentType);
        // Runs at the first piece only, as the map is filled from then on, and not at all while no
        // folder is set.
        if (!inspected.isEmpty() && modes.isEmpty()) {
            // Takes in hidden entries and goes down into subfolders, so that a stray file in the
            // export folder would be noted as well.
            QDirIterator walk(inspected, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                              QDirIterator::Subdirectories);
            // The iterator does not return the folder it starts from, so that one is added by hand
            // under the name ".".
            modes.insert(QStringLiteral("."), int(QFileInfo(inspected).permissions()));
            while (walk.hasNext()) {
                walk.next();
                // Keyed by the path below the inspected folder: the export folder has a plain
                // name, its files have a slash in theirs.
                modes.insert(QDir(inspected).relativeFilePath(walk.filePath()), int(walk.fileInfo().permissions()));
            }
        }
    }

    QByteArray archive() const { return whole(); }

    // A folder whose entries' modes the first piece notes (relative path to
    // permission bits), while the work folder still stands.
    QString inspected;
    QMap<QString, int> modes;
};

// Random letters and digits, which deflate cannot shrink much: a setting
// of them makes the archive as large as the test needs.
QString filler(qsizetype size, qsizetype offset = 0)
{
    // There are 62 characters, close to 6 bits of content in each 8-bit letter, so four letters
    // take about three bytes once deflated. The streaming test uses this ratio to steer the size
    // of the archive.
    static const QString characters = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    static const QString drawn = [] {
        // A fixed seed gives the same text on each run. It is drawn once, on the first call, and
        // later calls cut from it.
        QRandomGenerator random(212);
        QString text;
        for (int i = 0; i < 3 * 1048576; ++i)
            text.append(characters.at(int(random.bounded(quint32(characters.size())))));
        return text;
    }();
    // mid() returns less than asked when the text runs out, so offset and size together must stay
    // within 3145728 characters. The largest user needs about 1.4 million.
    return drawn.mid(offset, size);
}

// The database is shared by the tests of this suite, while the folder, the services, the context
// and the block are new for each test.
class ExporterBlockIT : public testsupport::DbpgSuite<ExporterBlockIT>
{
public:
    static constexpr const char* database = "exporterblock_it";
    static constexpr const char* instance = "exporter-block";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        // The manager comes from the suite; without it nothing below could run.
        ASSERT_NE(manager, nullptr);
        // Returns an error text, which is empty on success, so a failure prints its reason.
        ASSERT_EQ(core.start(manager, setup, services), QString());
        // Rows of an earlier test would spoil the comparisons of whole inventory tables below.
        // Their numbering starts again too.
        testsupport::runSql(setup, QStringLiteral("TRUNCATE setup.shared_external_scanner, "
                                                  "setup.shared_external_action RESTART IDENTITY"));
        // Makes the data directory but not "imex", which the block has to create itself. Some
        // tests check that it did not.
        ASSERT_TRUE(QDir().mkdir(dataDirectory()));
        // Points the data directory known to the block at the test's own folder. The registry is
        // given a plain pointer, so the loader is kept as a member.
        loader = coretest::dataDirectoryLoader(core.iniFiles, dataDirectory());
        services.add(loader.get());
        context.m_services = &services;
    }

    QString dataDirectory() const { return work.filePath(QStringLiteral("data")); }
    // The block makes one folder for each export in here and removes it again when it is done.
    QString imex() const { return QDir(dataDirectory()).filePath(QStringLiteral("imex")); }
    // What is left under "imex".
    QStringList leftInImex() const { return QDir(imex()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot); }

    // Runs a fresh block with the password and the selection text (none
    // when not valid); its pieces stay in `exporter`.
    bool exportWith(const QVariant& selection = QVariant(), const QString& password = PASSWORD,
                    const QVariantMap& more = {})
    {
        // Drops what an earlier export left, such as "_errorCode" or "backup", which would
        // otherwise pass for a result of this one.
        context.m_variables.clear();
        // A caller who may manage the accounts, whose package carries their credentials.
        QVariantMap options{{"errorMessage", "export.error"}, {"password", "&export.password"},
                            {"rights", "&export.rights"}};
        // An option written as "&export.password" names a variable of the context, so the value is
        // put there and not into the options.
        context.insert(QStringLiteral("export.password"), password);
        context.insert(QStringLiteral("export.rights"),
                       QVariantMap{{"users", QStringList{QStringLiteral("read"), QStringLiteral("write")}}});
        // Leaves the option itself out, which is not the same as passing an empty or unreadable
        // selection.
        if (selection.isValid()) {
            context.insert(QStringLiteral("export.setting"), selection);
            options.insert(QStringLiteral("setting"), QStringLiteral("&export.setting"));
        }
        // Comes last, so a test can add options, such as those of the context mode, or replace the
        // ones above.
        for (auto it = more.cbegin(); it != more.cend(); ++it)
            options.insert(it.key(), it.value());
        // Replaces the block of the previous call together with its pieces, so each export is
        // judged by its own output.
        exporter = std::make_unique<RecordingExporter>(context);
        return exporter->go(options);
    }

    // The two documents of the package just sent, read with the password,
    // the secrets opened.
    std::pair<QVariantMap, QByteArray> documents() const
    {
        // Joins the pieces back into one archive before unzip reads it.
        const exporttest::Package package(exporter->archive());
        const exporttest::Unzipped workflows = package.entry(WF_SETTING_NAME, PASSWORD);
        // The settings come back as a map, the workflows as raw bytes, because a workflow part
        // that is switched off has to be exactly "{}".
        QVariantMap settings = package.document(GENERAL_SETTING_NAME, PASSWORD);
        // Checked before the secrets are opened: openSecrets() works on the map in place, and the
        // top-level keys compared by the tests no longer contain this entry.
        EXPECT_TRUE(settings.contains(SEALING_KEY));
        EXPECT_TRUE(openSecrets(settings, PASSWORD));
        return {settings, workflows.output};
    }

    // The size of the content decides how large the settings document and the archive become. An
    // ASSERT leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    void storeEmailSettings(const QString& content)
    {
        QString error;
        ASSERT_TRUE(core.store().setConfiguration(EMAIL_CONFIG_PATH, {{"server", "mail.quillon.test"}, {"port", 25},
                                                                      {"filler", content}},
                                                  QString(), error))
            << error.toStdString();
    }

    // Eleven users, so that row numbers reach two digits, where order by number and order by text
    // part ways. Each gets directory 1 and role 1, and there is one scanner and one action to fill
    // the inventory tables.
    void seedUsersAndItems()
    {
        testsupport::runSql(
            setup,
            QStringLiteral("INSERT INTO setup.shared_user (name, display_name, directory_id, api_key, settings) "
                           "SELECT 'user' || n, 'User ' || n, 1, '', '{}' FROM generate_series(1, 11) n;"
                           "INSERT INTO setup.shared_user_role (user_id, role_id) SELECT user_id, 1 "
                           "FROM setup.shared_user WHERE name LIKE 'user%';"
                           "INSERT INTO setup.shared_external_scanner (name, command, cmd_hash) "
                           "VALUES ('scanner', '/usr/bin/scan', 'h1');"
                           "INSERT INTO setup.shared_external_action (name, command, cmd_hash) "
                           "VALUES ('action', '/usr/bin/act', 'h2')"));
    }

    // The order of these members counts: they are destroyed from the bottom up, so the block goes
    // before the context it works on, and the loader before the core whose ini files it was made
    // from.
    QTemporaryDir work;
    tesk::ServiceRegistry services;
    coretest::CoreConfigCallers core;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    tesk::workflow::WorkflowContext context;
    std::unique_ptr<RecordingExporter> exporter;
};

} // namespace

TEST_F(ExporterBlockIT, WithoutASelectionEverythingIsPackedEncryptedAndStreamed)
{
    seedUsersAndItems();
    ASSERT_NO_FATAL_FAILURE(storeEmailSettings(QStringLiteral("x")));
    // Just these two paths get a secret, so the loop over the records can check that "sec_key"
    // appears there and nowhere else.
    ASSERT_TRUE(core.store().setSecret(EMAIL_CONFIG_PATH, QStringLiteral("email-key")));
    ASSERT_TRUE(core.store().setSecret(PROXY_CONFIG_PATH, QStringLiteral("proxy-key")));
    testsupport::LogCapture capture;
    ASSERT_TRUE(exportWith());

    // The content is far below 1 MiB, so one piece carries the whole archive, is marked last, and
    // its size equals that of its data.
    ASSERT_EQ(exporter->pieces.size(), 1u);
    const RecordingExporter::Piece& piece = exporter->pieces.front();
    EXPECT_TRUE(piece.last);
    EXPECT_EQ(piece.fileName, QStringLiteral("settings_export_package.zip"));
    EXPECT_EQ(piece.contentType, QStringLiteral("application/zip"));
    EXPECT_EQ(piece.size, piece.data.size());
    // The work folder is removed on success too; "imex" itself may stay.
    EXPECT_EQ(leftInImex(), QStringList());
    EXPECT_EQ(capture.countId(4512), 1);
    EXPECT_EQ(capture.countId(4514), 2);
    // Goes through the whole log of the export, whatever the level or id of the line.
    for (const QString& line : capture.sync())
        EXPECT_FALSE(line.contains(PASSWORD) || line.contains(QStringLiteral("email-key"))) << line.toStdString();

    const exporttest::Package package(piece.data);
    EXPECT_EQ(package.entries(), (QStringList{GENERAL_SETTING_NAME, WF_SETTING_NAME}));
    // unzip must fail with another password. This shows that the entry is really encrypted, which
    // reading it with the right one would not.
    EXPECT_NE(package.entry(GENERAL_SETTING_NAME, QStringLiteral("wrong")).exitCode, 0);
    const auto [settings, workflows] = documents();
    // Compared as maps, so the layout of the JSON text does not matter. The next check rules out
    // that both sides are empty.
    EXPECT_EQ(tesk::jsonToMap(QString::fromUtf8(workflows)), core.policy.store.exportConfig());
    EXPECT_FALSE(tesk::jsonToMap(QString::fromUtf8(workflows)).isEmpty());

    EXPECT_EQ(settings.value("version"), QVariant(1));
    const QVariantMap groups = settings.value("settings").toMap();
    // The groups are looked up by key below, and a missing one would give an empty map. The count
    // also finds a group too many.
    ASSERT_EQ(groups.size(), 7);
    for (const SettingGroup& group : settingGroups()) {
        SCOPED_TRACE(group.key.toStdString());
        const QVariantMap object = groups.value(group.key).toMap();
        EXPECT_EQ(object.value("name").toString(), group.name);
        EXPECT_EQ(object.value("parent_id").toString(), QStringLiteral("/admin/config"));
        const QVariantList records = object.value("values").toList();
        // Has to hold before the loop, which reads both lists at the same index.
        ASSERT_EQ(records.size(), group.records.size());
        for (qsizetype i = 0; i < records.size(); ++i) {
            const QVariantMap record = records.at(i).toMap();
            EXPECT_EQ(record.value("key").toString(), group.records.at(i).key);
            EXPECT_EQ(record.value("name").toString(), group.records.at(i).name);
            // A record holds just the last part of its path; the store knows it under
            // /admin/config/.
            const QString path = QStringLiteral("/admin/config/") + group.records.at(i).key;
            EXPECT_EQ(record.value("value").toMap(), core.store().getConfiguration(path)) << path.toStdString();
            // A record without a secret has no "sec_key" at all, not an empty one.
            EXPECT_EQ(record.contains("sec_key"), path == EMAIL_CONFIG_PATH || path == PROXY_CONFIG_PATH);
        }
    }
    // The e-mail record is the first of this group and the proxy record the second; the order is
    // that of settingGroups().
    const QVariantList server = groups.value("server_setting").toMap().value("values").toList();
    EXPECT_EQ(server.value(0).toMap().value("sec_key").toString(), QStringLiteral("email-key"));
    EXPECT_EQ(server.value(1).toMap().value("sec_key").toString(), QStringLiteral("proxy-key"));
    EXPECT_EQ(server.value(0).toMap().value("value").toMap().value("filler").toString(), QStringLiteral("x"));

    const QVariantMap users = settings.value("users").toMap();
    const QVariantMap userTable = users.value("shared_user").toMap();
    EXPECT_EQ(userTable.value("full_name").toString(), QStringLiteral("setup.shared_user"));
    EXPECT_EQ(userTable.value("schema").toString(), QStringLiteral("setup"));
    EXPECT_EQ(userTable.value("name").toString(), QStringLiteral("Users"));
    // The rows form a map keyed by their number as text, from "0" upwards, and not a list.
    const QVariantMap rows = userTable.value("values").toMap();
    // Counted in the database, since the table may hold users besides the eleven seeded ones.
    const QString count = testsupport::runSql(setup, QStringLiteral("SELECT count(*) FROM setup.shared_user")).trimmed();
    EXPECT_EQ(QString::number(rows.size()), count);
    // Rows in key order: the eleventh user is row "10" at the least.
    ASSERT_GE(rows.size(), 11);
    EXPECT_TRUE(rows.contains("10"));
    // Found by number and not as the last key of the map: as text, "9" sorts after "10". With 12
    // rows this reads row "11".
    const QVariantMap last = rows.value(QString::number(rows.size() - 1)).toMap();
    EXPECT_EQ(last.value("name").toString(), QStringLiteral("user11"));
    // The column user_id is not among the exported ones. The keys come sorted by name, as the map
    // keeps them.
    EXPECT_EQ(QStringList(last.keys()), QStringList({"active", "api_key", "directory_id", "display_name", "name",
                                                     "settings", "ui_settings"}));
    EXPECT_EQ(users.value("shared_directory").toMap().value("values").toMap().value("0").toMap().keys(),
              (QStringList{"active", "enabled", "name", "settings", "type"}));
    EXPECT_FALSE(users.value("shared_role").toMap().value("values").toMap().isEmpty());
    EXPECT_FALSE(users.value("shared_user_role").toMap().value("values").toMap().isEmpty());
    // The secret stands beside the tables of the users part, under the name by which the store
    // knows it.
    EXPECT_EQ(users.value("sec_key").toMap().value("key").toString(), QStringLiteral("setup_info_key"));
    EXPECT_EQ(users.value("sec_key").toMap().value("value").toString(),
              core.store().getSecret(QStringLiteral("setup_info_key")));
    const QVariantMap order = users.value("user_dir_order").toMap();
    EXPECT_EQ(order.value("key").toString(), QStringLiteral("/admin/userdirectory"));
    // The order of the directories is exported as the stored text and not parsed into a map, so it
    // is compared with fetch().
    EXPECT_EQ(order.value("value").typeId(), QMetaType::QString);
    EXPECT_EQ(order.value("value").toString(), core.store().fetch(QStringLiteral("/admin/userdirectory")));

    const QVariantMap inventory = settings.value("inventory").toMap();
    // Exact rows can be compared because SetUp emptied the table: the one scanner is row "0", and
    // its id is left out.
    EXPECT_EQ(inventory.value("shared_external_scanner").toMap().value("values").toMap(),
              (QVariantMap{{"0", QVariantMap{{"name", "scanner"}, {"command", "/usr/bin/scan"}, {"cmd_hash", "h1"}}}}));
    EXPECT_EQ(inventory.value("shared_external_action").toMap().value("name").toString(), QStringLiteral("Postaction"));
}

// Only an object holding "value": false switches something off. A missing entry, a bare false or
// text that is not JSON leaves it on. A part switched off loses its key in the document, while a
// settings group switched off stays as an empty object. The workflow document is then "{}", still
// an entry of the package.
TEST_F(ExporterBlockIT, TheSelectionChoosesPartsGroupsAndTables)
{
    seedUsersAndItems();
    // In alphabetical order, the order in which a map returns its keys, so the lists can be
    // compared directly.
    const QStringList everyGroup{"data_retention",      "healthcheck_setting", "reporting_setting", "security_setting",
                                 "server_setting",      "skiplist_setting",    "update_setting"};
    const struct
    {
        const char* name;
        // Text as a client would send it, or an invalid value for an export without the option.
        QVariant selection;
        // Top-level keys of the settings document.
        QStringList parts;
        // Settings groups that hold records (the others are empty objects).
        QStringList filledGroups;
        // Empty when the inventory part is off, as the missing part then reads as an empty map.
        QStringList inventoryTables;
        // True for the whole schema configuration, false for an empty document.
        bool workflows;
    } cases[] = {
        {"no selection", QVariant(), {"inventory", "settings", "users", "version"}, everyGroup,
         {"shared_external_action", "shared_external_scanner"}, true},
        {"not JSON", QStringLiteral("{settings"), {"inventory", "settings", "users", "version"}, everyGroup,
         {"shared_external_action", "shared_external_scanner"}, true},
        {"every group off, the part on",
         QStringLiteral(R"({"settings": {"values": {"data_retention": {"value": false}, "update_setting": {"value": false},
            "skiplist_setting": {"value": false}, "healthcheck_setting": {"value": false},
            "security_setting": {"value": false}, "reporting_setting": {"value": false},
            "server_setting": {"value": false}}}})"),
         {"inventory", "settings", "users", "version"}, {},
         {"shared_external_action", "shared_external_scanner"}, true},
        {"bare false still selects", QStringLiteral(R"({"users": false, "settings": {"values": {"server_setting": false}}})"),
         {"inventory", "settings", "users", "version"}, everyGroup,
         {"shared_external_action", "shared_external_scanner"}, true},
        {"workflow configuration off", QStringLiteral(R"({"wf_config": {"value": false}})"),
         {"inventory", "settings", "users", "version"}, everyGroup,
         {"shared_external_action", "shared_external_scanner"}, false},
        {"inventory off", QStringLiteral(R"({"inventory": {"value": false}, "users": {"value": false}})"),
         {"settings", "version"}, everyGroup, {}, true},
        {"actions off", QStringLiteral(R"({"inventory": {"values": {"external_action_setting": {"value": false}}},
            "settings": {"value": false}})"),
         {"inventory", "users", "version"}, {}, {"shared_external_scanner"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(exportWith(c.selection));
        const auto [settings, workflows] = documents();
        EXPECT_EQ(QStringList(settings.keys()), c.parts);
        const QVariantMap groups = settings.value("settings").toMap();
        // With the part off there are no groups to compare. When it is on, all seven keys must be
        // there, filled or not.
        if (c.parts.contains("settings")) {
            EXPECT_EQ(QStringList(groups.keys()), everyGroup);
            QStringList filled;
            for (auto it = groups.cbegin(); it != groups.cend(); ++it) {
                // A group that is switched off is an empty map, so what is left here are the
                // groups with content.
                if (!it->toMap().isEmpty())
                    filled.append(it.key());
            }
            EXPECT_EQ(filled, c.filledGroups);
        }
        EXPECT_EQ(QStringList(settings.value("inventory").toMap().keys()), c.inventoryTables);
        if (c.workflows)
            EXPECT_EQ(tesk::jsonToMap(QString::fromUtf8(workflows)), core.policy.store.exportConfig());
        else
            EXPECT_EQ(workflows, QByteArray("{}"));
        // Checked after each case, as the next export would otherwise run beside leftovers of this
        // one.
        EXPECT_EQ(leftInImex(), QStringList());
    }
}

TEST_F(ExporterBlockIT, WithoutAPasswordNothingIsWrittenOrSentInEitherMode)
{
    // The first mode sends an archive, the second leaves an object in the context. Both have to
    // refuse before they do any work.
    for (const QVariantMap& mode : {QVariantMap(), QVariantMap{{"is_json", "true"}, {"bkJSON", "backup"}}}) {
        ASSERT_FALSE(exportWith(QVariant(), QString(), mode));
        // Marks a mistake of the caller. The failures of the export itself, tested further below,
        // leave no such code.
        EXPECT_EQ(context.m_variables.value("_errorCode"), QVariant(400));
        EXPECT_EQ(context.m_variables.value("export.error").toString(), QStringLiteral("Password is missing"));
        EXPECT_FALSE(context.m_variables.contains("backup"));
        EXPECT_TRUE(exporter->pieces.empty());
        // The folder was not even created, so the password is checked before the work folder is
        // made.
        EXPECT_FALSE(QFileInfo::exists(imex()));
    }
}

TEST_F(ExporterBlockIT, TheContextModeLeavesThePackageObjectAndWritesNothing)
{
    seedUsersAndItems();
    // The selection works in this mode as well: with the inventory off, its key is missing from
    // the object below.
    ASSERT_TRUE(exportWith(QStringLiteral(R"({"inventory": {"value": false}})"), PASSWORD,
                           {{"is_json", "true"}, {"bkJSON", "backup"}}));
    EXPECT_TRUE(exporter->pieces.empty());
    EXPECT_FALSE(QFileInfo::exists(imex()));
    const QVariantMap backup = context.m_variables.value("backup").toMap();
    // Exactly these keys: the object has no sealing entry, unlike the settings document of a
    // package.
    EXPECT_EQ(QStringList(backup.keys()), (QStringList{"settings", "users", "version"}));
    EXPECT_EQ(backup.value("settings").toMap().size(), 7);
    // At least the eleven seeded users; others may be in the table.
    EXPECT_GE(backup.value("users").toMap().value("shared_user").toMap().value("values").toMap().size(), 11);
}

// The archive goes out in pieces of 1 MiB: one of exactly that size is one
// piece marked last, one byte more makes a second piece of that byte. Every
// piece names the whole archive's size.
TEST_F(ExporterBlockIT, TheArchiveIsStreamedInPiecesOfOneMebibyte)
{
    for (const qint64 target : {qint64(1048576), qint64(1048577)}) {
        SCOPED_TRACE(target);
        // Deflate makes the size a near-linear function of the filler's
        // length, which the loop walks until it hits the target.
        // A length tried before means the size steps over the target: other
        // text of the same kind is tried from there.
        qsizetype length = qsizetype(target * 4 / 3);
        // Where in the random text the filler starts. Moving it by one gives other letters of the
        // same kind, and with them a slightly different archive size.
        qsizetype offset = 0;
        // Lengths already used with the current offset; meeting one again means that the search
        // runs in a circle.
        QSet<qsizetype> tried;
        qint64 size = 0;
        // A bound, so a size that cannot be hit ends in the failed check below and not in an
        // endless loop.
        for (int attempt = 0; attempt < 200; ++attempt) {
            tried.insert(length);
            ASSERT_NO_FATAL_FAILURE(storeEmailSettings(filler(length, offset)));
            // With the other parts off, the settings are the only large content, and the size
            // follows the filler closely.
            ASSERT_TRUE(exportWith(QStringLiteral(R"({"users": {"value": false}, "inventory": {"value": false},
                                                      "wf_config": {"value": false}})")));
            size = exporter->archive().size();
            if (size == target)
                break;
            const qint64 missing = target - size;
            // Four letters make about three bytes, so 300 missing bytes add 400 letters, and 300
            // too many take 400 away. Within 8 bytes the estimate is too coarse and the length
            // moves by one letter: 6 missing bytes add one, 6 too many remove one.
            length += qsizetype(std::abs(missing) > 8 ? missing * 4 / 3 : (missing > 0 ? 1 : -1));
            if (tried.contains(length)) {
                ++offset;
                // The old lengths give new sizes with the shifted text, so they may be used again.
                tried.clear();
            }
        }
        // Also fails when the attempts ran out without a hit, before the pieces are judged by a
        // wrong size.
        ASSERT_EQ(size, target);
        const std::vector<RecordingExporter::Piece>& pieces = exporter->pieces;
        ASSERT_EQ(pieces.size(), target == 1048576 ? 1u : 2u);
        EXPECT_EQ(pieces.front().data.size(), 1048576);
        // For 1048577 bytes the second piece is the single byte left over. For 1048576 front and
        // back are the same piece, and no empty one follows it.
        EXPECT_EQ(pieces.back().data.size(), target == 1048576 ? 1048576 : 1);
        for (size_t i = 0; i < pieces.size(); ++i) {
            // Only the final piece may be marked last, as a receiver would stop there.
            EXPECT_EQ(pieces[i].last, i + 1 == pieces.size());
            EXPECT_EQ(pieces[i].size, target);
            EXPECT_EQ(pieces[i].fileName, QStringLiteral("settings_export_package.zip"));
            EXPECT_EQ(pieces[i].contentType, QStringLiteral("application/zip"));
        }
        // The pieces joined together still unpack, and the filler has its full length, so nothing
        // was lost or doubled at the border between them.
        EXPECT_EQ(documents().first.value("settings").toMap().value("server_setting").toMap().value("values")
                      .toList().value(0).toMap().value("value").toMap().value("filler").toString().size(),
                  length);
    }
}

// A table whose rows cannot be read fails the export: a package without its
// rows would empty that table on the server that imports it. A table without
// rows is exported with empty "values".
TEST_F(ExporterBlockIT, ATableThatCannotBeReadFailsTheExportAndAnEmptyOneDoesNot)
{
    // SetUp emptied both inventory tables and nothing was seeded, so this is the export with empty
    // tables.
    ASSERT_TRUE(exportWith());
    const QVariantMap inventory = documents().first.value("inventory").toMap();
    EXPECT_EQ(inventory.value("shared_external_action").toMap().value("values").toMap(), QVariantMap());
    // The table's entry keeps its description even without rows; just its "values" are empty.
    EXPECT_EQ(inventory.value("shared_external_action").toMap().value("table").toString(),
              QStringLiteral("shared_external_action"));

    // Renaming makes the query fail while the rest of the database works. The second statement
    // undoes it when the test leaves, on a failed check too, so later tests find the table again.
    const testsupport::ScopedSql renamed(
        setup, QStringLiteral("ALTER TABLE setup.shared_external_action RENAME TO shared_external_action_away"),
        QStringLiteral("ALTER TABLE setup.shared_external_action_away RENAME TO shared_external_action"));
    // The context mode reads the same tables, so it must fail as well and leave no partial object
    // behind.
    for (const QVariantMap& mode : {QVariantMap(), QVariantMap{{"is_json", "true"}, {"bkJSON", "backup"}}}) {
        testsupport::LogCapture capture;
        EXPECT_FALSE(exportWith(QVariant(), PASSWORD, mode));
        EXPECT_TRUE(exporter->pieces.empty());
        EXPECT_FALSE(context.m_variables.contains("backup"));
        // A failure of the server and not of the caller, so no code of a bad request is set.
        EXPECT_FALSE(context.m_variables.contains("_errorCode"));
        EXPECT_EQ(leftInImex(), QStringList());
        // One line for each failed export, not one for each table read after it.
        EXPECT_EQ(capture.countId(4639), 1);
    }
}

// A link naming a row that is not exported would point at another row after
// the import: it fails the export with its text instead.
TEST_F(ExporterBlockIT, ALinkToARowNotExportedFailsTheExport)
{
    // Gives the second case a user to hang its link on: user1.
    seedUsersAndItems();
    struct Case
    {
        const char* what;
        // Run before the export; it puts in one row whose link has no target, with 65000 as an id
        // that the target table does not have.
        QString change;
        // Takes out just that row, so the next case starts from intact tables.
        QString undo;
        // The whole text, which names the table, the column, the id and the table it points to, so
        // an administrator can find the row.
        QString error;
    };
    const QList<Case> cases = {
        {"a user in a missing directory",
         QStringLiteral("INSERT INTO setup.shared_user (name, directory_id) VALUES ('astray', 65000)"),
         QStringLiteral("DELETE FROM setup.shared_user WHERE name = 'astray'"),
         QStringLiteral("Cannot export table 'shared_user': its column 'directory_id' names row '65000' of table "
                        "'shared_directory', which is not exported")},
        {"a link to a missing role",
         QStringLiteral("INSERT INTO setup.shared_user_role (user_id, role_id) "
                        "SELECT user_id, 65000 FROM setup.shared_user WHERE name = 'user1'"),
         QStringLiteral("DELETE FROM setup.shared_user_role WHERE role_id = 65000"),
         QStringLiteral("Cannot export table 'shared_user_role': its column 'role_id' names row '65000' of table "
                        "'shared_role', which is not exported")},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop: the undo runs before the next case breaks something
        // else.
        const testsupport::ScopedSql broken(setup, c.change, c.undo);
        testsupport::LogCapture capture;
        EXPECT_FALSE(exportWith()) << c.what;
        EXPECT_EQ(context.m_variables.value("export.error").toString(), c.error) << c.what;
        EXPECT_FALSE(context.m_variables.contains("_errorCode")) << c.what;
        EXPECT_TRUE(exporter->pieces.empty()) << c.what;
        EXPECT_EQ(leftInImex(), QStringList()) << c.what;
        EXPECT_EQ(capture.countId(4639), 1) << c.what;
    }
    // With both rows gone the same export works, so the failures above came from the broken links
    // and not from the seeded data.
    EXPECT_TRUE(exportWith());
}

// The failures of the work folder and the archive, each with its log line;
// none leaves an export folder behind. Made with mounts, as root is not
// stopped by file modes.
TEST_F(ExporterBlockIT, EveryFailureOfTheWorkFolderIsLoggedAndLeavesNothing)
{
    const QString data = dataDirectory();
    // Expects exactly one line with the id. value(0) gives an empty text if there is none, so the
    // checks that follow fail instead of reading past the end.
    const auto line = [](testsupport::LogCapture& capture, int id) {
        const QList<QString> lines = capture.linesWithId(id);
        EXPECT_EQ(lines.size(), 1) << id;
        return lines.value(0);
    };
    {
        // "imex" does not exist yet, and on a read-only data directory the block cannot create it:
        // the first step fails.
        const testsupport::ScopedMount readOnly = testsupport::ScopedMount::readOnly(data);
        // The first mount decides whether the test can run at all. The later ones are asserted,
        // since mounting has worked once by then.
        if (!readOnly.mounted())
            GTEST_SKIP() << "cannot mount here (the test needs root)";
        testsupport::LogCapture capture;
        EXPECT_FALSE(exportWith());
        const QString logged = line(capture, 4507);
        EXPECT_TRUE(logged.startsWith(QStringLiteral("[INFO"))) << logged.toStdString();
        EXPECT_TRUE(logged.contains(QStringLiteral("Could not create resource directory to generate exported config")));
        EXPECT_TRUE(logged.contains(imex())) << logged.toStdString();
        EXPECT_TRUE(logged.contains(QStringLiteral("core.workflow")));
    }
    // Made beforehand, so that the block gets past its first step and fails at the next, the
    // folder for this export.
    ASSERT_TRUE(QDir().mkdir(imex()));
    {
        const testsupport::ScopedMount readOnly = testsupport::ScopedMount::readOnly(imex());
        ASSERT_TRUE(readOnly.mounted());
        testsupport::LogCapture capture;
        EXPECT_FALSE(exportWith());
        const QString logged = line(capture, 4508);
        EXPECT_TRUE(logged.startsWith(QStringLiteral("[INFO"))) << logged.toStdString();
        EXPECT_TRUE(logged.contains(imex())) << logged.toStdString();
    }
    ASSERT_TRUE(QDir(imex()).removeRecursively());
    // A disk of few files: its root, "imex" and the export folder, then one
    // file more each time. A file that cannot be made fails its step.
    const struct
    {
        // The root, "imex" and the export folder take three. With 3 the settings document cannot
        // be made, with 4 it can but the workflow document cannot, and with 5 both stand and the
        // archive fails.
        int inodes;
        int id;
        // The start of the log line. A file of the work folder is logged as information, a failed
        // archive as a warning.
        const char* level;
        QString message;
        QString path;
    } disks[] = {
        {3, 4509, "[INFO", "Could not open file for generate exported config", GENERAL_SETTING_NAME},
        {4, 4510, "[INFO", "Could not open file for generate exported config", WF_SETTING_NAME},
        {5, 4513, "[WARNING", "Error creating exported config archive", OUT_ARCHIVE_NAME},
    };
    for (const auto& disk : disks) {
        SCOPED_TRACE(disk.id);
        // Lies over the data directory for one pass, so each case starts on an empty disk of its
        // own size.
        const testsupport::ScopedMount small =
            testsupport::ScopedMount::tmpfs(data, "size=1m,mode=0700,nr_inodes=" + QByteArray::number(disk.inodes));
        ASSERT_TRUE(small.mounted());
        testsupport::LogCapture capture;
        EXPECT_FALSE(exportWith());
        const QString logged = line(capture, disk.id);
        EXPECT_TRUE(logged.startsWith(QLatin1String(disk.level))) << logged.toStdString();
        EXPECT_TRUE(logged.contains(disk.message)) << logged.toStdString();
        EXPECT_TRUE(logged.contains(QStringLiteral("/") + disk.path)) << logged.toStdString();
        // The export folder did exist in these three cases, so the block has to remove it on the
        // way out of a failure.
        EXPECT_EQ(leftInImex(), QStringList());
        EXPECT_TRUE(exporter->pieces.empty());
    }

    // A full disk: the documents fit, the archive does not.
    ASSERT_NO_FATAL_FAILURE(storeEmailSettings(filler(400000)));
    // 600k are 614400 bytes. The settings document takes more than 400000 of them and leaves under
    // 214400, while the archive needs about 300000, as the random text shrinks by just a quarter.
    const testsupport::ScopedMount full = testsupport::ScopedMount::tmpfs(data, "size=600k,mode=0700");
    ASSERT_TRUE(full.mounted());
    testsupport::LogCapture capture;
    // Without users and inventory the documents stay little larger than the filler, so the space
    // runs out at the archive and not before.
    EXPECT_FALSE(exportWith(QStringLiteral(R"({"users": {"value": false}, "inventory": {"value": false}})")));
    const QString written = line(capture, 4517);
    EXPECT_TRUE(written.startsWith(QStringLiteral("[WARNING"))) << written.toStdString();
    EXPECT_TRUE(written.contains(QStringLiteral("Error writing archive")));
    EXPECT_TRUE(written.contains(OUT_ARCHIVE_NAME));
    // The second line of the same failure: the first tells that writing failed, this one that the
    // archive was given up as incomplete.
    const QString incomplete = line(capture, 4518);
    EXPECT_TRUE(incomplete.startsWith(QStringLiteral("[DEBUG"))) << incomplete.toStdString();
    EXPECT_TRUE(incomplete.contains(QStringLiteral("Archive generation incomplete due to error")));
    EXPECT_EQ(leftInImex(), QStringList());
    EXPECT_TRUE(exporter->pieces.empty());
}

// The work folder and its files are the owner's alone while they stand (the
// settings document holds the secrets in clear), and its name carries a
// random part beside the time, so that two exports never share one.
TEST_F(ExporterBlockIT, TheWorkFolderIsPrivateAndItsNameUnique)
{
    context.m_variables.clear();
    context.insert(QStringLiteral("export.password"), PASSWORD);
    // Built here and not through exportWith(), because the folder to inspect has to be set before
    // go() runs.
    RecordingExporter block(context);
    block.inspected = imex();
    ASSERT_TRUE(block.go({{"errorMessage", "export.error"}, {"password", "&export.password"}}));
    // The expected modes are 0700 for folders and 0600 for files.
    const QFile::Permissions folder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    const QFile::Permissions file = QFile::ReadOwner | QFile::WriteOwner;
    QStringList names;
    for (auto it = block.modes.cbegin(); it != block.modes.cend(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        const QFile::Permissions mode(it.value());
        // Keys are relative to "imex": "." and the export folder's name have no slash, while a
        // file's key has one between folder and name.
        const bool isFolder = !it.key().contains(QLatin1Char('/'));
        // Qt's user bits follow the owner's for root; compare the owner's and the others'.
        const QFile::Permissions owner = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
        // The group's and the others' bits are part of the comparison, so a mode opened to anyone
        // but the owner fails.
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                          | QFile::WriteOther | QFile::ExeOther;
        EXPECT_EQ(mode & (owner | others), isFolder ? folder : file);
        // "imex" itself is left out, as its name is fixed and just the export folder's name is
        // checked below.
        if (isFolder && it.key() != QStringLiteral("."))
            names.append(it.key());
    }
    // Also guards first() below, which needs a list that is not empty.
    ASSERT_EQ(names.size(), 1);
    // Thirteen digits for the time, then sixteen hexadecimal digits for the random part. The
    // anchors at both ends allow nothing more.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^export_\\d{13}_[0-9a-f]{16}$")).match(names.first()).hasMatch())
        << names.first().toStdString();
    EXPECT_EQ(block.modes.size(), 5) << "imex, the export folder, the two documents and the archive";
    EXPECT_EQ(leftInImex(), QStringList());
}

} // namespace exporterblock_it
