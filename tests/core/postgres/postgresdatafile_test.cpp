/*
 * Runs PostgresService against real files and checks how it reads, merges, guards and writes its
 * encrypted connection record. A test typically puts a record on disk with writeData(), or plain
 * bytes with writeRaw(), makes its service calls and then reads the file back. The state they
 * share is the data file, its shared twin and the one key file for both. Order matters at the
 * start: a data file whose key is gone makes the service throw instead of creating a new key. The
 * last test lets two services write at once to show that neither undoes the other's change.
 */
#include "core/postgres/postgresservice.h"

#include "postgrestestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "rest/opensslcli.h"

#include "support/qtprinters.h"
#include "support/thrown.h"

#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

using tesk::core::DB_CREDENTIAL;
using tesk::core::PostgresConfig;
using tesk::core::PostgresServiceTestAccess;
using testsupport::LogCapture;
using testsupport::storedRecord;
using testsupport::thrownMessage;

namespace {

// This is mode 0600 as QFile::permissions() reports it: Qt adds the User flags for the process
// that asks to the Owner flags, so an exact comparison needs both pairs.
const QFileDevice::Permissions ownerOnly
    = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser;

// Takes the map by value, so the caller's map stays as it is. An existing key is replaced, and
// calls can be nested to change several keys.
QVariantMap with(QVariantMap map, const QString& key, const QVariant& value)
{
    map.insert(key, value);
    return map;
}

// An empty list gives false, so an expectation that a text is absent also holds when nothing was
// logged.
bool anyLineContains(const QList<QString>& lines, const QString& text)
{
    for (const QString& line : lines)
        if (line.contains(text))
            return true;
    return false;
}

} // namespace

class PostgresDataFileTest : public testsupport::PostgresFilesTest
{ };

// The file is decrypted by a helper outside the service, so an error made alike in the service's
// encryption and decryption cannot cancel itself out.
TEST_F(PostgresDataFileTest, WrittenFileIsCompactJsonUnderTheStandardCipher)
{
    writeData(dataPath(), storedRecord());
    auto service = serviceWithStoredRecord();
    // This call makes the service write the file itself; until here the content on disk came from
    // the test helper.
    ASSERT_TRUE(service->deleteNeedMigrationMark());

    const QByteArray key = readRaw(keyPath());
    // Triple DES takes three keys of 8 bytes, hence 24.
    ASSERT_EQ(key.size(), 24);
    // The low bit of a DES key byte is its parity bit. A byte such as 0x03, with two bits set,
    // would be changed by the helper, so equality shows that the key was stored with odd parity
    // already.
    ASSERT_EQ(key, testsupport::withOddParity(key));
    const QByteArray plain = testsupport::opensslDes3Cfb8(readRaw(dataPath()), key, true);
    // The comparison is byte for byte, so white space or another key order would fail it. The
    // stored db_connection is expected as 0.
    EXPECT_EQ(plain, tesk::mapToJson(with(storedRecord(), QStringLiteral("db_connection"), 0)).toUtf8());
    // A QVariantMap is ordered by key, and '_' sorts before 'n', which puts "db_connection" ahead
    // of "dbname".
    EXPECT_TRUE(plain.startsWith("{\"core_version\":\"5.4.0\",\"db_connection\":0,\"dbname\":"));
}

TEST_F(PostgresDataFileTest, WritesAreAtomicAndPrivate)
{
    writeData(dataPath(), storedRecord());
    // Opens the file to group and others (0644) first, so the service has to narrow the mode and
    // cannot just keep that of the old file.
    ASSERT_TRUE(QFile::setPermissions(dataPath(),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                          | QFileDevice::ReadOther));
    auto service = newService();
    // The new PIN code comes first, the current one second; the call succeeds because the second
    // matches the stored record.
    ASSERT_TRUE(service->insertPinCodeToDatFile(QStringLiteral("Pin-1357"), QStringLiteral("Pin-246810")));
    EXPECT_EQ(QFile::permissions(dataPath()), ownerOnly);
    EXPECT_EQ(QFile::permissions(keyPath()), ownerOnly);
    // No temporary file is left beside them.
    EXPECT_EQ(credentialFiles(),
              (QStringList{QStringLiteral("quillon_postgres.cat"), QStringLiteral("quillon_postgres.dat")}));

    ASSERT_TRUE(QFile::remove(dataPath()));
    // With the file gone there is no earlier mode to take over, so this covers the permissions of
    // a newly created file.
    service->updateDatFile(false, QStringLiteral("5.4.1"));
    EXPECT_EQ(QFile::permissions(dataPath()), ownerOnly);
}

// A failure is told in two parts: error names the step that failed, detail the cause. The same
// variables serve all the calls, so a later call must overwrite what an earlier one left.
TEST_F(PostgresDataFileTest, LoadConfigFromDataFileReportsItsFailures)
{
    auto service = newService();
    PostgresConfig config;
    QVariantMap map;
    QString error, detail, filePath;

    // The twin is allowed here but does not exist, so the service falls back to its own data file
    // and names that path, even though the load fails.
    EXPECT_FALSE(service->loadConfigFromDataFile(config, map, error, detail, filePath, true));
    EXPECT_EQ(error, QStringLiteral("Could not read postgres's information file"));
    EXPECT_EQ(detail, dataPath());
    EXPECT_EQ(filePath, dataPath());

    // This record decrypts and parses, so the failure comes from the later check of its values.
    writeData(dataPath(), with(storedRecord(), QStringLiteral("type"), QStringLiteral("Local")));
    EXPECT_FALSE(service->loadConfigFromDataFile(config, map, error, detail, filePath, true));
    EXPECT_EQ(error, QStringLiteral("Could not load postgres's information from file"));
    EXPECT_EQ(detail, QStringLiteral("config file is invalid, type is invalid"));

    // Another key or an empty file: the reason is the key or the file, not a missing "host".
    const QString undecryptable = QStringLiteral("does not decrypt to a JSON object with the current key file");
    writeRaw(dataPath(), QByteArray("\x13\x37\x42 not encrypted under this key"));
    EXPECT_FALSE(service->loadConfigFromDataFile(config, map, error, detail, filePath, true));
    EXPECT_EQ(error, QStringLiteral("Could not load postgres's information from file"));
    EXPECT_EQ(detail, undecryptable);
    // Empty content is no JSON object either, so it ends with the same reason as bytes written
    // under another key.
    writeRaw(dataPath(), QByteArray());
    EXPECT_FALSE(service->loadConfigFromDataFile(config, map, error, detail, filePath, true));
    EXPECT_EQ(detail, undecryptable);
}

// The last argument of loadConfigFromDataFile() decides: false reads the service's own file even
// though a twin exists, true prefers the twin.
TEST_F(PostgresDataFileTest, SharedTwinIsReadOnlyWhenAsked)
{
    writeData(dataPath(), storedRecord());
    writeData(sharedPath(), with(storedRecord(), QStringLiteral("host"), QStringLiteral("shared.example")));
    auto service = newService();
    PostgresConfig config;
    QVariantMap map;
    QString error, detail, filePath;

    ASSERT_TRUE(service->loadConfigFromDataFile(config, map, error, detail, filePath, false));
    EXPECT_EQ(filePath, dataPath());
    EXPECT_EQ(config.credential.host, QStringLiteral("10.1.2.3"));
    // The config points at the caller's map and holds no copy of it, so map must outlive config,
    // and the next load into map changes what source shows.
    EXPECT_EQ(config.source, &map);

    ASSERT_TRUE(service->loadConfigFromDataFile(config, map, error, detail, filePath, true));
    EXPECT_EQ(filePath, sharedPath());
    EXPECT_EQ(config.credential.host, QStringLiteral("shared.example"));
    EXPECT_EQ(map.value(QStringLiteral("host")), QStringLiteral("shared.example"));

    // This call has no such switch: it takes the twin first, then the own file, and returns an
    // empty map when neither exists.
    EXPECT_EQ(service->getCredentialMapFromDatFile().value(QStringLiteral("host")), QStringLiteral("shared.example"));
    ASSERT_TRUE(QFile::remove(sharedPath()));
    EXPECT_EQ(service->getCredentialMapFromDatFile().value(QStringLiteral("host")), QStringLiteral("10.1.2.3"));
    ASSERT_TRUE(QFile::remove(dataPath()));
    EXPECT_TRUE(service->getCredentialMapFromDatFile().isEmpty());
}

// mergeExistingConfig() uses its argument both ways: the new settings go in, and the complete
// record comes out in the same map.
TEST_F(PostgresDataFileTest, MergeTakesOnlyTheConnectionSettings)
{
    QVariantMap stored = storedRecord();
    // This mark is in the file but not in the expected maps below, so the merge has to drop it.
    stored.insert(QStringLiteral("postgres_first_setup"), true);
    writeData(dataPath(), stored);
    auto service = newService();

    struct Case
    {
        const char* name;
        QVariantMap input;
        // Holds the differences from the stored record, not the whole result; an empty map means
        // that the input changed nothing.
        QVariantMap expectedChanges;
    };
    const Case cases[] = {
        {"empty map keeps everything", {}, {}},
        {"non-empty connection settings replace the stored ones",
         {{QStringLiteral("host"), QStringLiteral("new.example")},
          {QStringLiteral("port"), 6543},
          {QStringLiteral("user"), QStringLiteral("other")},
          {QStringLiteral("password"), QStringLiteral("New-Pass-1")},
          {QStringLiteral("dbname"), QStringLiteral("otherdb")},
          {QStringLiteral("type"), QStringLiteral("local")}},
         {{QStringLiteral("host"), QStringLiteral("new.example")},
          {QStringLiteral("port"), 6543},
          {QStringLiteral("user"), QStringLiteral("other")},
          {QStringLiteral("password"), QStringLiteral("New-Pass-1")},
          {QStringLiteral("dbname"), QStringLiteral("otherdb")},
          {QStringLiteral("type"), QStringLiteral("local")}}},
        {"empty host is ignored, a port that is no number reads 0",
         {{QStringLiteral("host"), QString()}, {QStringLiteral("port"), QStringLiteral("abc")}},
         {{QStringLiteral("port"), 0}}},
        {"port as text", {{QStringLiteral("port"), QStringLiteral("7000")}}, {{QStringLiteral("port"), 7000}}},
        {"pin code and other keys are never taken",
         {{QStringLiteral("pin_code"), QStringLiteral("Taken-Over")},
          {QStringLiteral("instance_name"), QStringLiteral("other")},
          {QStringLiteral("is_need_db_upgrade"), true},
          {QStringLiteral("private_password"), QStringLiteral("x")}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The merge writes into its argument, so it works on a copy of the constant row.
        QVariantMap map = c.input;
        ASSERT_TRUE(service->mergeExistingConfig(map));
        // The expected record is the stored one with db_connection 0, overlaid with the row's
        // changes. For the port given as the text "7000" that means the whole record with the
        // number 7000 as port.
        QVariantMap expected = with(storedRecord(), QStringLiteral("db_connection"), 0);
        for (auto it = c.expectedChanges.cbegin(); it != c.expectedChanges.cend(); ++it)
            expected.insert(it.key(), it.value());
        // Whole maps are compared, so an extra key or an altered PIN code fails as surely as a
        // wrong setting.
        EXPECT_EQ(map, expected);
    }

    // Without a data file there is nothing to merge with: the call fails and the caller's map
    // keeps its single entry.
    QVariantMap untouched{{QStringLiteral("host"), QStringLiteral("x")}};
    ASSERT_TRUE(QFile::remove(dataPath()));
    EXPECT_FALSE(service->mergeExistingConfig(untouched));
    EXPECT_EQ(untouched.size(), 1);
}

TEST_F(PostgresDataFileTest, SaveConfigIsGuardedByThePinCode)
{
    const QVariantMap newSettings{
        {QStringLiteral("host"), QStringLiteral("new.example")},
        {QStringLiteral("port"), 6543},
        {QStringLiteral("password"), QStringLiteral("New-Pass-1")},
    };
    struct Case
    {
        const char* name;
        // An invalid QVariant stands for a record without the key, which differs from a key
        // holding an empty text.
        QVariant storedPin;
        QVariantMap input;
        // Empty when the row expects no particular log line.
        QString logged;
    };
    // Two rows pair a missing or empty stored PIN code with an empty one in the input: two empty
    // values must not count as a match. The last row passes the PIN check and is refused
    // afterwards for its type.
    const Case cases[] = {
        {"empty map", QStringLiteral("Pin-246810"), {}, QString()},
        {"no stored PIN code", QVariant(), with(newSettings, QStringLiteral("pin_code"), QString()),
         QStringLiteral("Pin code verification failed")},
        {"empty stored PIN code", QString(), with(newSettings, QStringLiteral("pin_code"), QString()),
         QStringLiteral("Pin code verification failed")},
        {"wrong PIN code", QStringLiteral("Pin-246810"),
         with(newSettings, QStringLiteral("pin_code"), QStringLiteral("Pin-24681")),
         QStringLiteral("Pin code verification failed")},
        {"PIN code missing", QStringLiteral("Pin-246810"), newSettings, QStringLiteral("Pin code verification failed")},
        {"right PIN code, invalid type", QStringLiteral("Pin-246810"),
         with(with(newSettings, QStringLiteral("pin_code"), QStringLiteral("Pin-246810")), QStringLiteral("type"),
              QStringLiteral("foo")),
         QStringLiteral("Could not load postgres's information")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap stored = storedRecord();
        // QVariant(QString()) is valid, so the row with the empty PIN code stores the key, while
        // QVariant() removes it.
        if (c.storedPin.isValid())
            stored.insert(QStringLiteral("pin_code"), c.storedPin);
        else
            stored.remove(QStringLiteral("pin_code"));
        writeData(dataPath(), stored);
        const QByteArray before = readRaw(dataPath());

        LogCapture capture;
        auto service = newService(true);
        EXPECT_FALSE(service->saveConfigToDataFile(c.input));
        // A refused save must leave the file as it was, down to the encrypted bytes.
        EXPECT_EQ(readRaw(dataPath()), before);
        const QList<QString> lines = capture.sync();
        if (!c.logged.isEmpty()) {
            EXPECT_TRUE(anyLineContains(lines, c.logged)) << lines.join(QLatin1Char('\n')).toStdString();
        }
        // Neither passwords nor PIN codes may reach the log. The wrong PIN code is the stored one
        // without its last character, so one search finds both.
        for (const QString& secret :
             {QStringLiteral("New-Pass-1"), QStringLiteral("Pin-24681"), QStringLiteral("Stored-Pass-77")})
            EXPECT_FALSE(anyLineContains(lines, secret));
    }

    ASSERT_TRUE(QFile::remove(dataPath()));
    LogCapture capture;
    // With no record to merge with, the save stops before the PIN code matters, and it must not
    // create a file from the new settings alone.
    EXPECT_FALSE(
        newService(true)->saveConfigToDataFile(with(newSettings, QStringLiteral("pin_code"), QStringLiteral("x"))));
    EXPECT_TRUE(anyLineContains(capture.sync(), QStringLiteral("Merge config failed")));
    EXPECT_FALSE(QFileInfo::exists(dataPath()));
}

TEST_F(PostgresDataFileTest, SaveConfigStoresTheMergedRecord)
{
    QVariantMap stored = storedRecord();
    stored.insert(QStringLiteral("postgres_first_setup"), true);
    writeData(dataPath(), stored);
    auto service = newService();
    // A host found nowhere on disk shows which source the save uses: it must neither get into the
    // file nor be replaced by the saved host.
    PostgresServiceTestAccess::credential(*service).host = QStringLiteral("in-memory.example");

    ASSERT_TRUE(service->saveConfigToDataFile({
        {QStringLiteral("host"), QStringLiteral("new.example")},
        {QStringLiteral("port"), 6543},
        {QStringLiteral("password"), QStringLiteral("New-Pass-1")},
        {QStringLiteral("pin_code"), QStringLiteral("Pin-246810")},
    }));

    // Goes through JSON and back before the comparison, so that its values have the same types as
    // those read from the file.
    QVariantMap expected = storedRecord();
    expected.insert(QStringLiteral("host"), QStringLiteral("new.example"));
    expected.insert(QStringLiteral("port"), 6543);
    expected.insert(QStringLiteral("password"), QStringLiteral("New-Pass-1"));
    expected.insert(QStringLiteral("db_connection"), 0);
    // Written through the record: the start-up mark is not carried over.
    EXPECT_EQ(readData(dataPath()), tesk::jsonToMap(tesk::mapToJson(expected)));
    // The in-memory record is not touched.
    EXPECT_EQ(service->getCredential().host, QStringLiteral("in-memory.example"));
}

TEST_F(PostgresDataFileTest, StartUpMarksAreWrittenFromTheInMemoryRecord)
{
    writeData(dataPath(), storedRecord());
    auto service = serviceWithStoredRecord();
    // A reference into the service: the changes below alter the record that the next write uses,
    // and later writes show through it.
    DB_CREDENTIAL& credential = PostgresServiceTestAccess::credential(*service);
    credential.is_need_db_upgrade = true;
    credential.db_connection = 10;

    service->updateDatFile(false, QStringLiteral("5.4.1"));
    QVariantMap onDisk = readData(dataPath());
    EXPECT_EQ(onDisk.value(QStringLiteral("upgrade_v2_status")), false);
    EXPECT_EQ(onDisk.value(QStringLiteral("core_version")), QStringLiteral("5.4.1"));
    EXPECT_EQ(onDisk.value(QStringLiteral("is_need_db_upgrade")), true);
    EXPECT_EQ(onDisk.value(QStringLiteral("host")), QStringLiteral("10.1.2.3"));

    // An empty version means "leave it": core_version keeps the 5.4.1 of the previous call while
    // the status changes.
    service->updateDatFile(true, QString());
    onDisk = readData(dataPath());
    EXPECT_EQ(onDisk.value(QStringLiteral("upgrade_v2_status")), true);
    EXPECT_EQ(onDisk.value(QStringLiteral("core_version")), QStringLiteral("5.4.1"));

    ASSERT_TRUE(service->deleteNeedMigrationMark());
    onDisk = readData(dataPath());
    EXPECT_EQ(onDisk.value(QStringLiteral("is_need_db_upgrade")), false);
    // Reads the record after the call, so the mark must be cleared in memory as well as on disk.
    EXPECT_EQ(onDisk, tesk::jsonToMap(tesk::mapToJson(credential.toMap())));
    // Pins the number of stored keys, so a field added to or lost from the record is noticed here.
    EXPECT_EQ(onDisk.size(), 17);
}

TEST_F(PostgresDataFileTest, UnwritableDataFileIsReported)
{
    writeData(dataPath(), storedRecord());
    auto service = newService(true);
    PostgresConfig config;
    QVariantMap map;
    QString error, detail, filePath;
    // Loading works at this point, so the failures below belong to writing.
    ASSERT_TRUE(service->loadConfigFromDataFile(config, map, error, detail, filePath, true));

    // A folder in place of the file cannot be replaced by a file.
    ASSERT_TRUE(QFile::remove(dataPath()));
    ASSERT_TRUE(QDir().mkdir(dataPath()));
    LogCapture capture;
    EXPECT_FALSE(service->deleteNeedMigrationMark());
    service->updateDatFile(true, QStringLiteral("5.4.1"));
    const QList<QString> lines = capture.sync();
    // Two lines, one for each of the two calls above: both must report the failure.
    EXPECT_EQ(std::count_if(
                  lines.cbegin(), lines.cend(),
                  [](const QString& line) { return line.contains(QLatin1String("Could not open file for write")); }),
              2);
    EXPECT_TRUE(QFileInfo(dataPath()).isDir());
}

// A new key could not decrypt the existing file, so readers and writers alike must throw and leave
// both paths untouched.
TEST_F(PostgresDataFileTest, NoNewKeyFileWhileADataFileExists)
{
    for (const QString& path : {dataPath(), sharedPath()}) {
        SCOPED_TRACE(path.toStdString());
        // Also brings back the key file that the previous round removed; otherwise the removal two
        // lines below would fail.
        writeData(path, storedRecord());
        const QByteArray before = readRaw(path);
        ASSERT_TRUE(QFile::remove(keyPath()));
        auto service = newService();

        // The form of arg() with two values replaces both markers in one pass, so a percent sign
        // in the first path is not taken for a marker.
        const QString expected = QStringLiteral("Key file %1 is missing while data file %2 exists; "
                                                "a new key would not decrypt it")
                                     .arg(keyPath(), path);
        PostgresConfig config;
        QVariantMap map;
        QString error, detail, filePath;
        EXPECT_EQ(
            thrownMessage([&] { service->loadConfigFromDataFile(config, map, error, detail, filePath, true); }, 0),
            expected);
        EXPECT_EQ(thrownMessage([&] { service->insertPinCodeToDatFile(QStringLiteral("1"), QString()); }), expected);
        EXPECT_EQ(thrownMessage([&] { service->testPinCode(QStringLiteral("1")); }), expected);
        EXPECT_EQ(thrownMessage([&] { service->getCredentialMapFromDatFile(); }), expected);
        EXPECT_EQ(thrownMessage([&] { service->updateDatFile(true, QString()); }), expected);
        EXPECT_EQ(thrownMessage([&] { service->deleteNeedMigrationMark(); }), expected);
        EXPECT_FALSE(QFileInfo::exists(keyPath()));
        EXPECT_EQ(readRaw(path), before);
        // Leaves the next round with one data file, the one that its expected message names.
        ASSERT_TRUE(QFile::remove(path));
    }

    // Without any data file the first use creates the key.
    auto service = newService();
    EXPECT_TRUE(service->getCredentialMapFromDatFile().isEmpty());
    EXPECT_EQ(readRaw(keyPath()).size(), 24);
}

TEST_F(PostgresDataFileTest, ShortKeyFileIsNeverReplaced)
{
    writeData(dataPath(), storedRecord());
    // One byte short of a full key. The data file was written under the good key before, and the
    // damaged key must stay in place instead of being overwritten by a new one.
    writeRaw(keyPath(), QByteArray(23, 'k'));
    auto service = newService();
    EXPECT_EQ(thrownMessage([&] { service->checkPinCodeExists(); }, 0),
              QStringLiteral("Key file %1 is shorter than 24 bytes").arg(keyPath()));
    EXPECT_EQ(readRaw(keyPath()), QByteArray(23, 'k'));
}

TEST_F(PostgresDataFileTest, NewSharedCredentialReadsTheTwinAlone)
{
    auto service = newService();
    DB_CREDENTIAL credential;
    credential.host = QStringLiteral("untouched");
    // Starts as true so that the call has to clear it. A missing twin is no error: the result is
    // true, exists is false and the credential stays as it was, although the own data file is
    // there.
    bool exists = true;
    writeData(dataPath(), storedRecord());
    EXPECT_TRUE(service->getNewSharedCredential(credential, exists));
    EXPECT_FALSE(exists);
    EXPECT_EQ(credential.host, QStringLiteral("untouched"));

    writeData(sharedPath(), with(storedRecord(), QStringLiteral("host"), QStringLiteral("shared.example")));
    EXPECT_TRUE(service->getNewSharedCredential(credential, exists));
    EXPECT_TRUE(exists);
    EXPECT_EQ(credential.host, QStringLiteral("shared.example"));

    writeData(sharedPath(), with(storedRecord(), QStringLiteral("user"), QString()));
    // Reset, because the successful call before has changed the host. A twin with an empty user
    // exists but is refused, and the credential must not be filled halfway.
    credential.host = QStringLiteral("untouched");
    EXPECT_FALSE(service->getNewSharedCredential(credential, exists));
    EXPECT_TRUE(exists);
    EXPECT_EQ(credential.host, QStringLiteral("untouched"));
}

TEST_F(PostgresDataFileTest, WritersNeverLoseEachOthersChanges)
{
    writeData(dataPath(), storedRecord());
    constexpr int rounds = 60;
    std::atomic<bool> saverDone{false};
    std::atomic<int> failures{0};

    // One writer changes the port, the other rewrites the PIN code it read:
    // without one lock over read and write, the second would put old ports back.
    std::thread saver([&] {
        // Both threads use a service of their own, so a lock living inside one object would not
        // keep them apart.
        auto service = newService();
        for (int port = 1; port <= rounds; ++port) {
            // The ports run from 10001 to 10060; a smaller one at the end means that a stale
            // record was written over the last save.
            if (!service->saveConfigToDataFile({{QStringLiteral("port"), 10000 + port},
                                                {QStringLiteral("pin_code"), QStringLiteral("Pin-246810")}}))
                ++failures;
        }
        saverDone = true;
    });
    std::thread pinWriter([&] {
        auto service = newService();
        while (!saverDone) {
            // Old and new PIN code are the same, so the record is rewritten while the PIN code the
            // other thread sends stays valid.
            if (!service->insertPinCodeToDatFile(QStringLiteral("Pin-246810"), QStringLiteral("Pin-246810")))
                ++failures;
        }
    });
    saver.join();
    pinWriter.join();

    EXPECT_EQ(failures, 0);
    const QVariantMap onDisk = readData(dataPath());
    EXPECT_EQ(onDisk.value(QStringLiteral("port")).toInt(), 10000 + rounds);
    EXPECT_EQ(onDisk.value(QStringLiteral("pin_code")), QStringLiteral("Pin-246810"));
}
