// The database administration blocks on credentials data files in a
// temporary folder: connection settings, passwords, PIN codes, the core's
// information blocks and the service restart with recording programs.

#include "dbadmintestsupport.h"

#include "core/postgres/postgrestestsupport.h"
#include "core/postgres/postgresservice.h"

#include "common/foundation/logtestsupport.h"

#include "support/manualclock.h"
#include "support/qtprinters.h"

#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

using dbadmintest::BlockRunner;
using testsupport::LogCapture;
using testsupport::storedRecord;

namespace {

const QString CONFIGS = QStringLiteral("configs");
// The "&" makes this a reference to the context variable "request", which runWith fills before
// each run.
const QString REQUEST = QStringLiteral("&request");

// The stored record with another PIN code. No value removes the key, while an empty text keeps it
// with an empty PIN, which is how the PIN tests write a file with no PIN set.
QVariantMap withPin(const std::optional<QString>& pin)
{
    QVariantMap record = storedRecord();
    if (pin)
        record.insert(QStringLiteral("pin_code"), *pin);
    else
        record.remove(QStringLiteral("pin_code"));
    return record;
}

class DbAdminBlocksTest : public testsupport::PostgresFilesTest
{
protected:
    void SetUp() override
    {
        PostgresFilesTest::SetUp();
        blocks.useLoader(loader.get());
    }

    // A new INI file with the [global] lines added (the settings library
    // caches files by path).
    void reconfigure(const QByteArray& globalLines)
    {
        // The counter gives each call a path of its own, first quillon-1.conf, then
        // quillon-2.conf, so the cached content of an earlier case cannot answer for the new one.
        const QString path = dir.filePath(QStringLiteral("quillon-%1.conf").arg(++m_inis));
        QFile ini(path);
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        // The added lines stand between the two section headers and so belong to [global]. Each of
        // them must end with a newline, as "dbmode=1\n" does, or it would run into the [internal]
        // header.
        ini.write("[global]\nrestaddress=127.0.0.1\nrestport=8008\n" + globalLines + "[internal]\ndb_credential_path="
                  + QFile::encodeName(dir.filePath(QStringLiteral("credentials"))) + "\n");
        ini.close();
        // The assignment drops the fixture's previous loader while the runner was given a plain
        // pointer to it, so the runner must get the new one before the next block runs.
        loader = tesk::config::ConfigLoader::create<tesk::core::CoreConfigLoader>(path);
        blocks.useLoader(loader.get());
    }

    // Runs a block whose "configs" refers to the request map.
    bool runWith(const QString& type, const QVariantMap& request, QVariantMap options = {})
    {
        blocks.context.insert(QStringLiteral("request"), request);
        // Inserted last, so it replaces any "configs" the caller passed. Other variables from
        // earlier runs stay in the context, and a test that minds them removes them itself.
        options.insert(CONFIGS, REQUEST);
        return blocks.run(type, options);
    }

    // A missing key and an empty PIN both come back as an empty text, and a PIN stored as a number
    // comes back as its digits.
    QString storedPin() { return readData(dataPath()).value(QStringLiteral("pin_code")).toString(); }

    BlockRunner blocks;
    int m_inis = 0;
};

TEST_F(DbAdminBlocksTest, GetPgConnectionGivesFiveKeysAndNeverTheSecrets)
{
    // No data file exists yet. The block fails but still writes its output, with "local", port -1
    // and empty texts as the defaults.
    ASSERT_TRUE(blocks.run(QStringLiteral("GetPgConnection"), {{"output", "pg"}}) == false);
    EXPECT_EQ(blocks.variable(QStringLiteral("pg")),
              QVariant(QVariantMap{{"type", "local"}, {"host", ""}, {"port", -1}, {"user", ""}, {"dbname", ""}}));

    writeData(dataPath(), storedRecord());
    // The shared twin is never read by this block.
    writeData(sharedPath(), QVariantMap{{"host", "shared.example"}, {"type", "remote"}});
    EXPECT_TRUE(blocks.run(QStringLiteral("GetPgConnection"), {{"output", "pg"}}));
    // The comparison covers the whole map, so a password or PIN code slipping into the output
    // would fail it as an extra key.
    EXPECT_EQ(blocks.variable(QStringLiteral("pg")),
              QVariant(QVariantMap{{"type", "remote"},
                                   {"host", "10.1.2.3"},
                                   {"port", 5433},
                                   {"user", "quillon"},
                                   {"dbname", "corvane_core_abc123"}}));
}

TEST_F(DbAdminBlocksTest, ValidatePgConfigsReportsTheFirstUnusableField)
{
    const QVariantMap good{{"host", "db.example"}, {"port", 5432}, {"user", "quillon"}, {"password", "pw"}};
    struct Case
    {
        const char* name;
        QString field;
        std::optional<QVariant> value; // none: the field is removed
        QString error;                 // empty: accepted
    };
    const QString badPort = QStringLiteral("Cannot convert port field value!");
    // Each case changes one field of the good request. Port 0, 70000 and the text "5432" pass,
    // while -1, "-5" and "abc" share one message. A host of 42 passes and a map does not: QVariant
    // turns the number into the text "42" but gives an empty text for a map.
    const Case cases[] = {
        {"all usable", {}, {}, {}},
        {"port 0", "port", 0, {}},
        {"port text 0", "port", "0", {}},
        {"port text 5432", "port", "5432", {}},
        {"no upper bound", "port", 70000, {}},
        {"negative port", "port", -1, badPort},
        {"negative port text", "port", "-5", badPort},
        {"port of letters", "port", "abc", badPort},
        {"missing user", "user", std::nullopt, "Missing user field!"},
        {"empty host", "host", "", "Missing host field!"},
        {"password spelled as the missing mark", "password", "Missing field", "Missing password field!"},
        {"host as a number", "host", 42, {}},
        {"host as a map", "host", QVariantMap{{"a", 1}}, "Missing host field!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap request = good;
        if (!c.field.isEmpty()) {
            if (c.value)
                request.insert(c.field, *c.value);
            else
                request.remove(c.field);
        }
        // An accepted request is expected to leave "err" unset, so the message of the case before
        // must be gone first.
        blocks.context.m_variables.remove(QStringLiteral("err"));
        EXPECT_EQ(runWith(QStringLiteral("ValidatePgConfigs"), request, {{"output_err", "err"}}), c.error.isEmpty());
        EXPECT_EQ(blocks.variable(QStringLiteral("err")), c.error.isEmpty() ? QVariant() : QVariant(c.error));
    }

    // Only the first failing field is named.
    QVariantMap request = good;
    // Host and port are both missing and only the host is reported: the host is checked before the
    // port.
    request.remove(QStringLiteral("host"));
    request.remove(QStringLiteral("port"));
    EXPECT_FALSE(runWith(QStringLiteral("ValidatePgConfigs"), request, {{"output_err", "err"}}));
    EXPECT_EQ(blocks.variable(QStringLiteral("err")), QVariant(QStringLiteral("Missing host field!")));
}

TEST_F(DbAdminBlocksTest, SavePgConnectionFollowsTheCoreMode)
{
    // This PIN code has to be the one in storedRecord(), since a save passes only with the stored
    // PIN. wrongPin differs from this map in nothing else.
    const QVariantMap change{{"host", "db2.example"}, {"pin_code", "Pin-246810"}};
    struct Case
    {
        const char* name;
        tesk::CoreMode mode;
        QVariantMap request;
        bool saved;
        bool restart;
        int signals;
    };
    const QVariantMap wrongPin{{"host", "db2.example"}, {"pin_code", "Pin-000000"}};
    // A successful save has one of three results: NORMAL sets the restart variable, NO_DATABASE
    // emits the signal instead, and MIGRATION does neither. A refused save does neither in any
    // mode.
    const Case cases[] = {
        {"normal mode asks for a restart", tesk::NORMAL, change, true, true, 0},
        {"migration changes the file only", tesk::MIGRATION, change, true, false, 0},
        {"no database ends that mode", tesk::NO_DATABASE, change, true, false, 1},
        {"wrong PIN", tesk::NO_DATABASE, wrongPin, false, false, 0},
        {"no PIN", tesk::NORMAL, {{"host", "db2.example"}}, false, false, 0},
        {"empty settings", tesk::NORMAL, {}, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, because a successful save before it has changed the host.
        writeData(dataPath(), storedRecord());
        const QByteArray before = readRaw(dataPath());
        blocks.asset.setCoreMode(c.mode);
        int emitted = 0;
        // A signal with true adds 1 and one with false adds 100. The expected 1 therefore stands
        // for exactly one signal carrying true: a second would give 2, and a false one 100.
        const auto connection = QObject::connect(&blocks.asset, &tesk::GlobalAsset::savePgConfigurationDone_signal,
                                                 [&emitted](bool changed) { emitted += changed ? 1 : 100; });
        EXPECT_EQ(runWith(QStringLiteral("SavePgConnection"), c.request, {{"do_restart", "restart"}}), c.saved);
        // The lambda refers to this round's "emitted". Left connected, it would write to a
        // variable that no longer exists when a later case emits the signal.
        QObject::disconnect(connection);
        // The variable is written on failure too: a refused save leaves false there, not an absent
        // value.
        EXPECT_EQ(blocks.variable(QStringLiteral("restart")), QVariant(c.restart));
        EXPECT_EQ(emitted, c.signals);
        if (c.saved) {
            const QVariantMap stored = readData(dataPath());
            EXPECT_EQ(stored.value("host"), QVariant("db2.example"));
            EXPECT_EQ(stored.value("pin_code"), QVariant("Pin-246810"));
            // The request has no password, so the stored one must survive: the save merges the
            // request into the record and does not replace the record.
            EXPECT_EQ(stored.value("password"), QVariant("Stored-Pass-77"));
        } else {
            EXPECT_EQ(readRaw(dataPath()), before);
        }
    }
}

TEST_F(DbAdminBlocksTest, VerifyPasswdPgConnectionDecidesTheServerChange)
{
    struct Case
    {
        const char* name;
        QByteArray globalLines;
        // No value leaves the flag out of the request, which counts as a wish to change the
        // password on the server.
        std::optional<QVariant> flag;
        bool changeOnServer;
    };
    // The flag can only turn the server change off. With dbmode 1 the texts "false" and "0" count
    // as false, as in QVariant's conversion to bool; with dbmode 2 or 4 even a true flag gives
    // false.
    const Case cases[] = {
        {"standalone by default", "", std::nullopt, true},
        {"standalone, asked", "dbmode=1\n", true, true},
        {"standalone, text false", "dbmode=1\n", "false", false},
        {"standalone, text 0", "dbmode=1\n", "0", false},
        {"pelion", "dbmode=0\n", std::nullopt, true},
        {"instance never", "dbmode=2\n", true, false},
        {"shared never", "dbmode=4\n", true, false},
    };
    // Written once for all cases. Each round expects the stored record with its old fields again,
    // so the block must build its map without touching the file.
    writeData(dataPath(), storedRecord());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reconfigure(c.globalLines);
        QVariantMap request{{"new_password", "New-Pass-1"}};
        if (c.flag)
            request.insert(QStringLiteral("is_changed_pg_password"), *c.flag);
        // The option's value does not move the flag's variable.
        EXPECT_TRUE(runWith(QStringLiteral("VerifyPasswdPgConnection"), request,
                            {{"new_passwd_configs", "next"}, {"is_changed_pg_password", "elsewhere"}}));
        EXPECT_EQ(blocks.variable(QStringLiteral("is_changed_pg_password")), QVariant(c.changeOnServer));
        EXPECT_FALSE(blocks.context.m_variables.contains(QStringLiteral("elsewhere")));
        // The output is the whole stored record with only the password replaced. It thus carries
        // the stored PIN code along, which the later save asks for.
        QVariantMap expected = storedRecord();
        expected.insert(QStringLiteral("password"), QStringLiteral("New-Pass-1"));
        EXPECT_EQ(blocks.variable(QStringLiteral("next")), QVariant(expected));
    }
}

TEST_F(DbAdminBlocksTest, VerifyPasswdPgConnectionEdgeCases)
{
    LogCapture capture;
    // "password" is not the key the block reads. Without "new_password" the run fails before
    // either output variable is written, and leaves one warning.
    EXPECT_FALSE(runWith(QStringLiteral("VerifyPasswdPgConnection"), {{"password", "x"}}, {{"new_passwd_configs", "next"}}));
    EXPECT_FALSE(blocks.context.m_variables.contains(QStringLiteral("next")));
    EXPECT_FALSE(blocks.context.m_variables.contains(QStringLiteral("is_changed_pg_password")));
    const QList<QString> lines = testsupport::linesOf(capture.sync(), 4454);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QLatin1String("WARNING"))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QLatin1String("core.workflow"))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QLatin1String("Verify password failed"))) << lines.first().toStdString();

    // No readable data file: the map holds the new password alone; an empty one is accepted.
    EXPECT_TRUE(runWith(QStringLiteral("VerifyPasswdPgConnection"), {{"new_password", ""}}, {{"new_passwd_configs", "next"}}));
    EXPECT_EQ(blocks.variable(QStringLiteral("next")), QVariant(QVariantMap{{"password", ""}}));
}

TEST_F(DbAdminBlocksTest, VerifiedPasswordMapPassesTheSave)
{
    writeData(dataPath(), storedRecord());
    blocks.asset.setCoreMode(tesk::NORMAL);
    ASSERT_TRUE(runWith(QStringLiteral("VerifyPasswdPgConnection"), {{"new_password", "New-Pass-1"}},
                        {{"new_passwd_configs", "next"}}));
    // The save takes the map from "next", not the request. The request held no PIN code, so the
    // save can pass only with the one that the verify step copied from the data file.
    ASSERT_TRUE(blocks.run(QStringLiteral("SavePgConnection"), {{"configs", "&next"}, {"do_restart", "restart"}}));
    EXPECT_EQ(blocks.variable(QStringLiteral("restart")), QVariant(true));
    EXPECT_EQ(readData(dataPath()).value(QStringLiteral("password")), QVariant("New-Pass-1"));
}

// Chooses the block a case runs: Set is SetPinCode, Test is TestPinCode, CheckExists is
// CheckPinCode, which gets no request, and CheckConnection is CheckPinCodePgConnection.
enum class Pin { Set, Test, CheckExists, CheckConnection };

TEST_F(DbAdminBlocksTest, PinCodeBlocks)
{
    struct Case
    {
        const char* name;
        // An empty text differs from no file: it is a data file with no PIN set. TestPinCode
        // accepts "zzzzzz" in the first case and fails in the second.
        std::optional<QString> stored; // none: no data file
        Pin block;
        QVariantMap request;
        bool result;
        int logId; // 0: none of the blocks' own
        // The PIN in the file after the run; it is not compared for cases without a data file.
        QString pinAfter;
    };
    const QString pin = QStringLiteral("Ab12cd");
    // SetPinCode wants exactly six characters and TestPinCode refuses five, with 4462 and 4463 as
    // their log ids. CheckPinCodePgConnection takes any length but only text: the number 123456
    // fails against a stored "123456" with 4460, whereas SetPinCode accepts the number 654321. For
    // the connection a missing or empty PIN gives 4458, and having none set is a refusal, not a
    // pass.
    const Case cases[] = {
        {"first PIN needs no old one", QString(), Pin::Set, {{"new_pin_code", "654321"}}, true, 0, "654321"},
        {"six letters are a PIN", QString(), Pin::Set, {{"new_pin_code", "abcdef"}}, true, 0, "abcdef"},
        {"six-digit number", QString(), Pin::Set, {{"new_pin_code", 654321}}, true, 0, "654321"},
        {"five characters", QString(), Pin::Set, {{"new_pin_code", "12345"}}, false, 4462, ""},
        {"seven characters", QString(), Pin::Set, {{"new_pin_code", "1234567"}}, false, 4462, ""},
        {"change with the old PIN", pin, Pin::Set, {{"new_pin_code", "999999"}, {"old_pin_code", pin}}, true, 0,
         "999999"},
        {"change with a wrong old PIN", pin, Pin::Set, {{"new_pin_code", "999999"}, {"old_pin_code", "ab12cd"}},
         false, 0, pin},
        {"change without the old PIN", pin, Pin::Set, {{"new_pin_code", "999999"}}, false, 0, pin},
        {"no file: nothing set", std::nullopt, Pin::Set, {{"new_pin_code", "654321"}}, false, 0, ""},
        {"exists", pin, Pin::CheckExists, {}, true, 0, pin},
        {"none set", QString(), Pin::CheckExists, {}, false, 0, ""},
        {"no file: none", std::nullopt, Pin::CheckExists, {}, false, 0, ""},
        {"test with none set", QString(), Pin::Test, {{"pin_code", "zzzzzz"}}, true, 0, ""},
        {"test the right PIN", pin, Pin::Test, {{"pin_code", pin}}, true, 0, pin},
        {"test in other letter case", pin, Pin::Test, {{"pin_code", "AB12CD"}}, false, 0, pin},
        {"test five characters", pin, Pin::Test, {{"pin_code", "Ab12c"}}, false, 4463, pin},
        {"test without a PIN", pin, Pin::Test, {}, false, 4463, pin},
        {"test with no file", std::nullopt, Pin::Test, {{"pin_code", "zzzzzz"}}, false, 0, ""},
        {"connection PIN as text", pin, Pin::CheckConnection, {{"pin_code", pin}}, true, 0, pin},
        {"connection PIN of any length", "1234567890", Pin::CheckConnection, {{"pin_code", "1234567890"}}, true, 0,
         "1234567890"},
        {"connection PIN as a number", "123456", Pin::CheckConnection, {{"pin_code", 123456}}, false, 4460,
         "123456"},
        {"numeric PIN refused for the connection", "654321", Pin::CheckConnection, {{"pin_code", 654321}}, false,
         4460, "654321"},
        {"connection PIN wrong", pin, Pin::CheckConnection, {{"pin_code", "Ab12ce"}}, false, 4460, pin},
        {"connection PIN with none set", QString(), Pin::CheckConnection, {{"pin_code", "Ab12cd"}}, false, 4460, ""},
        {"connection PIN missing", pin, Pin::CheckConnection, {}, false, 4458, pin},
        {"connection PIN empty", pin, Pin::CheckConnection, {{"pin_code", ""}}, false, 4458, pin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Wrong PIN codes are counted per address, and all cases come from the same one. Without
        // the reset the failures of earlier cases could lock out a later case that expects
        // success.
        tesk::core::PinAttemptGuardTestAccess::reset();
        QFile::remove(dataPath());
        if (c.stored)
            writeData(dataPath(), withPin(*c.stored));
        const QByteArray before = readRaw(dataPath());
        LogCapture capture;
        switch (c.block) {
        case Pin::Set:
            EXPECT_EQ(runWith(QStringLiteral("SetPinCode"), c.request), c.result);
            break;
        case Pin::Test:
            EXPECT_EQ(runWith(QStringLiteral("TestPinCode"), c.request), c.result);
            break;
        case Pin::CheckExists:
            EXPECT_EQ(blocks.run(QStringLiteral("CheckPinCode"), {}), c.result);
            break;
        case Pin::CheckConnection:
            EXPECT_EQ(runWith(QStringLiteral("CheckPinCodePgConnection"), c.request), c.result);
            break;
        }
        const QList<QString> lines = capture.sync();
        // All four ids are checked in every case: the expected one must appear once and the others
        // not at all. A logId of 0 thus asks for silence on all four.
        for (const int id : {4458, 4460, 4462, 4463}) {
            const QList<QString> found = testsupport::linesOf(lines, id);
            EXPECT_EQ(found.size(), id == c.logId ? 1 : 0) << id;
            for (const QString& line : found) {
                EXPECT_TRUE(line.contains(QLatin1String("WARNING"))) << line.toStdString();
                EXPECT_TRUE(line.contains(QLatin1String("core.workflow"))) << line.toStdString();
            }
        }
        if (c.logId == 4458) {
            EXPECT_EQ(testsupport::linesOf(lines, 4458, QStringLiteral("Invalid/Missing PIN code")).size(), 1);
        }
        // Neither PIN may show up in any line, whoever wrote it and whether the run passed or was
        // refused.
        for (const QString& line : lines)
            EXPECT_FALSE(line.contains(pin) || line.contains(QLatin1String("654321"))) << line.toStdString();
        if (!c.stored) {
            // A block that finds no data file must not create one.
            EXPECT_FALSE(QFileInfo::exists(dataPath()));
        } else {
            EXPECT_EQ(storedPin(), c.pinAfter);
            // Only a successful SetPinCode may change the file. After any other run it has to be
            // the same byte for byte, not just hold the same PIN.
            if (!c.result || c.block != Pin::Set) {
                EXPECT_EQ(readRaw(dataPath()), before);
            }
        }
    }
}

// Five wrong PIN codes from one address refuse its PIN checks for 15
// minutes, whichever PIN block saw them; other addresses are not affected.
TEST_F(DbAdminBlocksTest, WrongPinCodesLockTheAddressOut)
{
    std::function<qint64()> clock;
    const auto time = testsupport::installManualClock(clock, 1'000'000);
    // The guard now reads the manual clock, which starts at 1'000'000. Time stands still until the
    // test adds to the value behind "time".
    tesk::core::PinAttemptGuardTestAccess::reset(clock);
    const QString pin = QStringLiteral("Ab12cd");
    writeData(dataPath(), withPin(pin));

    LogCapture capture;
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(runWith(QStringLiteral("TestPinCode"), {{"pin_code", "Xq9_01"}}));
    EXPECT_FALSE(runWith(QStringLiteral("CheckPinCodePgConnection"), {{"pin_code", "Xq9_02"}}));
    // The fourth failure: two from TestPinCode, one from the connection check and this wrong old
    // PIN. All three blocks add to one count, which is now one below the limit of five.
    EXPECT_FALSE(runWith(QStringLiteral("SetPinCode"), {{"new_pin_code", "999999"}, {"old_pin_code", "Xq9_03"}}));
    // Malformed requests compare nothing and count nothing.
    EXPECT_FALSE(runWith(QStringLiteral("TestPinCode"), {{"pin_code", "short"}}));
    EXPECT_EQ(capture.countId(4459), 0);
    EXPECT_TRUE(runWith(QStringLiteral("TestPinCode"), {{"pin_code", pin}}));

    // The right PIN cleared the count: four more failures stay below the limit.
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(runWith(QStringLiteral("TestPinCode"), {{"pin_code", "Xq9_04"}}));
    // The right PIN clears the count through this block as well, so the five failures that follow
    // start from zero.
    EXPECT_TRUE(runWith(QStringLiteral("CheckPinCodePgConnection"), {{"pin_code", pin}}));
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(runWith(QStringLiteral("CheckPinCodePgConnection"), {{"pin_code", "Xq9_05"}}));
    const QList<QString> locked = capture.linesWithId(4459);
    // The fifth failure in a row locks the address and writes the one 4459 line, which names the
    // address.
    ASSERT_EQ(locked.size(), 1);
    EXPECT_TRUE(locked.first().contains(QLatin1String("WARNING"))) << locked.first().toStdString();
    EXPECT_TRUE(locked.first().contains(dbadmintest::SOURCE)) << locked.first().toStdString();

    // Locked out: even the right PIN is refused, by every PIN block.
    const QByteArray before = readRaw(dataPath());
    EXPECT_FALSE(runWith(QStringLiteral("TestPinCode"), {{"pin_code", pin}}));
    EXPECT_FALSE(runWith(QStringLiteral("CheckPinCodePgConnection"), {{"pin_code", pin}}));
    EXPECT_FALSE(runWith(QStringLiteral("SetPinCode"), {{"new_pin_code", "999999"}, {"old_pin_code", pin}}));
    EXPECT_EQ(readRaw(dataPath()), before);
    // Another address is judged on its own.
    blocks.context.insert(QStringLiteral("source"), QStringLiteral("192.0.2.8"));
    EXPECT_TRUE(runWith(QStringLiteral("TestPinCode"), {{"pin_code", pin}}));
    // Back to the locked address, whose lock must not have been touched by the success from the
    // other one.
    blocks.context.insert(QStringLiteral("source"), dbadmintest::SOURCE);

    // The clock has not moved since the lock at 1'000'000. With a window of 15 minutes, or 900'000
    // ms, the right PIN is still refused at 1'899'999 and accepted one millisecond later, at
    // 1'900'000.
    time->fetch_add(tesk::core::PinAttemptGuard::WindowMs - 1);
    EXPECT_FALSE(runWith(QStringLiteral("TestPinCode"), {{"pin_code", pin}}));
    time->fetch_add(1);
    EXPECT_TRUE(runWith(QStringLiteral("TestPinCode"), {{"pin_code", pin}}));
    // The refusals during the lock added no second line: it is logged when the address is locked,
    // not at each refused attempt.
    EXPECT_EQ(capture.countId(4459), 1);
    // "Xq9_0" is the common start of all the wrong codes sent above, so one search covers them
    // all.
    for (const QString& line : capture.sync())
        EXPECT_FALSE(line.contains(pin) || line.contains(QLatin1String("Xq9_0"))) << line.toStdString();
}

TEST_F(DbAdminBlocksTest, FailuresOutsideTheWindowDoNotAddUp)
{
    std::function<qint64()> clock;
    const auto time = testsupport::installManualClock(clock, 1'000'000);
    tesk::core::PinAttemptGuardTestAccess::reset(clock);
    const QString pin = QStringLiteral("Ab12cd");
    writeData(dataPath(), withPin(pin));
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(runWith(QStringLiteral("TestPinCode"), {{"pin_code", "Xq9_01"}}));
    // A whole window passes after the four failures, so they have expired when the fifth comes.
    // That one counts as the first of a new series, and the right PIN after it is accepted; had
    // they added up to five, it would be refused.
    time->fetch_add(tesk::core::PinAttemptGuard::WindowMs);
    EXPECT_FALSE(runWith(QStringLiteral("TestPinCode"), {{"pin_code", "Xq9_01"}}));
    EXPECT_TRUE(runWith(QStringLiteral("TestPinCode"), {{"pin_code", pin}}));
}

// Sent at once, wrong PIN codes from one address get no more comparisons
// than sent one after another: five, the last of which locks the address.
TEST_F(DbAdminBlocksTest, ConcurrentWrongPinCodesFromOneAddressGetFiveComparisons)
{
    const QString pin = QStringLiteral("Ab12cd");
    writeData(dataPath(), withPin(pin));
    constexpr int attempts = 20;
    // Each run has a context of its own, as parallel requests have.
    std::vector<std::unique_ptr<BlockRunner>> runners;
    for (int i = 0; i < attempts; ++i) {
        runners.push_back(std::make_unique<BlockRunner>());
        runners.back()->useLoader(loader.get());
        // Set directly in each runner's context, because runWith would use the fixture's one
        // shared runner.
        runners.back()->context.insert(QStringLiteral("request"), QVariantMap{{"pin_code", "Xq9_01"}});
    }
    LogCapture capture;
    // A starting gate: each thread counts itself in and then waits until the number is 0. Without
    // it the first threads could be done before the last ones start, and the attempts would run
    // one after another.
    std::atomic<int> waiting{attempts};
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (const auto& runner : runners) {
        // The capture takes the plain pointer by value, so a thread does not depend on the loop
        // variable. The runners stay owned by the vector until after the join.
        threads.emplace_back([&waiting, &passed, runner = runner.get()] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield();
            // The threads only count; the expectations are checked after all of them have ended.
            if (runner->run(QStringLiteral("CheckPinCodePgConnection"), {{CONFIGS, REQUEST}}))
                passed.fetch_add(1);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(passed.load(), 0);
    // Of the 20 attempts just five are compared and logged as wrong. The other 15 find the address
    // locked and are refused without a 4460 line. More than five would mean that threads could
    // compare before earlier failures were counted.
    EXPECT_EQ(capture.countId(4460), tesk::core::PinAttemptGuard::MaxFailures);
    EXPECT_EQ(capture.countId(4459), 1);
    // The fixture's own runner took no part in the attempts, yet it is refused with the right PIN:
    // the lock belongs to the address and is shared by all contexts.
    EXPECT_FALSE(runWith(QStringLiteral("CheckPinCodePgConnection"), {{"pin_code", pin}}));
}

// One client usually holds a whole IPv6 /64: its addresses share one count.
TEST_F(DbAdminBlocksTest, WrongPinCodesFromAddressesOfOneSlash64AddUp)
{
    const QString pin = QStringLiteral("Ab12cd");
    writeData(dataPath(), withPin(pin));
    // Runs TestPinCode as a client at the given address, which the block takes from the context
    // variable "source".
    const auto from = [&](const char* address, const QString& given) {
        blocks.context.insert(QStringLiteral("source"), QString::fromLatin1(address));
        return runWith(QStringLiteral("TestPinCode"), {{"pin_code", given}});
    };
    LogCapture capture;
    // Five failures from four different addresses, none of which reaches the limit alone. They
    // share the first 64 bits, 2001:db8:7:1, and the upper-case spelling counts as the same
    // prefix.
    for (const char* address : {"2001:db8:7:1::10", "2001:db8:7:1::11", "2001:db8:7:1:ffff:1:2:3",
                                "2001:db8:7:1::10", "2001:DB8:7:1::12"})
        EXPECT_FALSE(from(address, QStringLiteral("Xq9_01"))) << address;
    EXPECT_EQ(capture.countId(4459), 1);
    const QList<QString> locked = capture.linesWithId(4459);
    ASSERT_EQ(locked.size(), 1);
    // The line names the locked prefix and not the address that sent the last code.
    EXPECT_TRUE(locked.first().contains(QLatin1String("2001:db8:7:1::/64"))) << locked.first().toStdString();
    // This address has sent nothing so far and has the right PIN, but it lies in the locked
    // prefix.
    EXPECT_FALSE(from("2001:db8:7:1::99", pin));
    // The next /64 and an IPv4 client are judged on their own.
    EXPECT_TRUE(from("2001:db8:7:2::10", pin));
    EXPECT_TRUE(from("192.0.2.9", pin));
}

TEST_F(DbAdminBlocksTest, CoreInfoAndModeReplies)
{
    struct Case
    {
        const char* name;
        QByteArray globalLines;
        QVariantMap info;
    };
    // A missing dbmode counts as standalone and a missing instance_name gives an empty id. An
    // unknown number such as 7 is no failure: the block succeeds and answers "unknown".
    const Case cases[] = {
        {"no mode is standalone", "instance_name=core-a\n", {{"id", "core-a"}, {"mode", "standalone"}}},
        {"pelion", "dbmode=0\ninstance_name=core-b\n", {{"id", "core-b"}, {"mode", "pelion"}}},
        {"instance", "dbmode=2\ninstance_name=core-c\n", {{"id", "core-c"}, {"mode", "instance"}}},
        {"impersistent", "dbmode=3\n", {{"id", ""}, {"mode", "impersistent"}}},
        {"shared", "dbmode=4\n", {{"id", ""}, {"mode", "shared"}}},
        {"unknown", "dbmode=7\n", {{"id", ""}, {"mode", "unknown"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reconfigure(c.globalLines);
        EXPECT_TRUE(blocks.run(QStringLiteral("GetCoreInfo"), {{"output", "info"}}));
        EXPECT_EQ(blocks.variable(QStringLiteral("info")), QVariant(c.info));
    }

    for (const tesk::CoreMode mode : {tesk::NORMAL, tesk::MIGRATION, tesk::NO_DATABASE}) {
        blocks.asset.setCoreMode(mode);
        // The option is a literal: "&mode" is the variable's name itself.
        EXPECT_TRUE(blocks.run(QStringLiteral("GetCoreMode"), {{"output", "&mode"}}));
        EXPECT_EQ(blocks.variable(QStringLiteral("&mode")), QVariant(QVariantMap{{"core_mode", qint32(mode)}}));
    }

    // Without their services both fail and write nothing.
    tesk::ServiceRegistry none;
    // The registry is empty, so the lookups of the blocks find no service. The variables of the
    // earlier runs are cleared next, or the final check for an empty context could not hold.
    blocks.context.m_services = &none;
    blocks.context.m_variables.clear();
    EXPECT_FALSE(blocks.run(QStringLiteral("GetCoreInfo"), {{"output", "info"}}));
    EXPECT_FALSE(blocks.run(QStringLiteral("GetCoreMode"), {{"output", "mode"}}));
    EXPECT_TRUE(blocks.context.m_variables.isEmpty());
}

// Stands recording programs in for the service managers: "systemctl"
// (when present) answers "status" with the given exit code.
class RestartCoreServiceTest : public testing::Test
{
protected:
    // The skip comes before the program folders are changed, so nothing is redirected when the
    // tests do not run as root.
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the service managers run as root: run the tests as root";
        ASSERT_TRUE(folder.isValid());
        // From here on the service finds its programs in this folder alone. A test therefore
        // cannot restart a real service on the machine it runs on.
        tesk::core::PostgresServiceTestAccess::setSystemProgramFolders({folder.path()});
    }
    // The folder setting does not belong to the fixture and would outlast it, so it is put back
    // for the tests that follow.
    void TearDown() override { tesk::core::PostgresServiceTestAccess::setSystemProgramFolders({}); }

    void writeProgram(const QString& name, const QString& body)
    {
        const QString path = folder.filePath(name);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The script first appends its own name and arguments to the calls file and then runs the
        // body. Called as "systemctl restart quillon", it adds just that line, even if the body
        // then exits with an error.
        file.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"%1 $*\" >> '%2'\n%3\n")
                       .arg(name, calls(), body)
                       .toUtf8());
        // Closed before anyone runs it: buffered text has to reach the file, and Linux refuses to
        // execute a file that is still open for writing.
        file.close();
        ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    QString calls() const { return folder.filePath(QStringLiteral("calls")); }
    // One entry per program call, in the order the calls were made. A missing file gives an empty
    // list, meaning that no program has run.
    QStringList recorded() const
    {
        QFile file(calls());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QTemporaryDir folder;
    BlockRunner blocks;
};

TEST_F(RestartCoreServiceTest, ChoosesTheServiceManagerAndAlwaysSucceeds)
{
    struct Case
    {
        const char* name;
        std::optional<int> statusExit; // none: no systemctl
        int restartExit;
        QStringList calls;
    };
    // A present systemctl is asked for its status first. Exit code 0 sends the restart to it; any
    // other code used here, such as 3, sends it to "service", as does a missing systemctl. The
    // exit code of the restart itself does not alter the block's result.
    const Case cases[] = {
        {"no systemctl", std::nullopt, 0, {"service quillon restart"}},
        {"systemd in charge", 0, 0, {"systemctl status", "systemctl restart quillon"}},
        {"systemctl without systemd", 3, 0, {"systemctl status", "service quillon restart"}},
        {"a failing restart still succeeds", 0, 1, {"systemctl status", "systemctl restart quillon"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The programs append to this file, so the calls of the case before would otherwise be
        // counted in.
        QFile::remove(calls());
        // An absent file is how a case says that there is no systemctl, so the one left by an
        // earlier case has to go.
        QFile::remove(folder.filePath(QStringLiteral("systemctl")));
        if (c.statusExit) {
            // One script answers two kinds of call. With a statusExit of 3 and a restartExit of 0,
            // "systemctl status" exits with 3, and any other argument falls through to the second
            // line and exits with 0.
            writeProgram(QStringLiteral("systemctl"),
                         QStringLiteral("[ \"$1\" = status ] && exit %1\nexit %2").arg(*c.statusExit).arg(c.restartExit));
        }
        writeProgram(QStringLiteral("service"), QStringLiteral("exit %1").arg(c.restartExit));
        LogCapture capture;
        EXPECT_TRUE(blocks.run(QStringLiteral("RestartCoreService"), {}));
        EXPECT_EQ(recorded(), c.calls);
        const QList<QString> lines = capture.linesWithId(4719);
        // The announcement is written once per run, whichever manager is chosen and however the
        // restart ends.
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines.first().contains(QLatin1String("INFO"))) << lines.first().toStdString();
        EXPECT_TRUE(lines.first().contains(QLatin1String("core.postgres"))) << lines.first().toStdString();
        EXPECT_TRUE(lines.first().contains(QLatin1String("Restarting quillon service..."))) << lines.first().toStdString();
    }
}

TEST_F(RestartCoreServiceTest, ProgramsRunAsRootNeverComeFromTheSearchPath)
{
    writeProgram(QStringLiteral("quillon-test-manager"), QStringLiteral("exit 0"));
    // A first check that the program can be found at all while its folder is set. Without it the
    // empty result below could simply come from a badly written file.
    EXPECT_EQ(tesk::core::PostgresService::systemProgram(QStringLiteral("quillon-test-manager")),
              folder.filePath(QStringLiteral("quillon-test-manager")));
    tesk::core::PostgresServiceTestAccess::setSystemProgramFolders({});
    const QByteArray path = qgetenv("PATH");
    // The folder now stands first in PATH, so a lookup through PATH would surely find the program.
    // The empty result shows that PATH is not consulted.
    qputenv("PATH", QFile::encodeName(folder.path()) + ':' + path);
    EXPECT_EQ(tesk::core::PostgresService::systemProgram(QStringLiteral("quillon-test-manager")), QString());
    // PATH belongs to the whole process and is restored for later tests. The check above is an
    // EXPECT, which does not leave the function on failure, so this line is still reached.
    qputenv("PATH", path);
}

} // namespace
