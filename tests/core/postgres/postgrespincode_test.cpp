#include "core/postgres/postgresservice.h"

#include "postgrestestsupport.h"

#include "common/foundation/logtestsupport.h"

#include "support/qtprinters.h"

#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using testsupport::LogCapture;
using testsupport::storedRecord;

namespace {

enum class Operation { Exists, Test, Insert };

QVariantMap recordWithPin(const std::optional<QString>& pin)
{
    QVariantMap record = storedRecord();
    record.insert(QStringLiteral("postgres_first_setup"), true);
    if (pin)
        record.insert(QStringLiteral("pin_code"), *pin);
    else
        record.remove(QStringLiteral("pin_code"));
    return record;
}

} // namespace

class PostgresPinCodeTest : public testsupport::PostgresFilesTest
{ };

TEST_F(PostgresPinCodeTest, PinCodeRules)
{
    struct Case
    {
        const char* name;
        std::optional<QString> storedPin;
        Operation operation;
        QString first; // Test: the PIN tested; Insert: the new PIN
        QString second; // Insert: the current PIN given
        bool result;
        std::optional<QString> pinAfter;
    };
    const std::optional<QString> none;
    const QString stored = QStringLiteral("abc123");
    const Case cases[] = {
        {"no PIN key: none exists", none, Operation::Exists, {}, {}, false, none},
        {"no PIN key: any PIN passes", none, Operation::Test, QStringLiteral("whatever"), {}, true, none},
        {"no PIN key: first set without current",
         none,
         Operation::Insert,
         QStringLiteral("654321"),
         {},
         true,
         QStringLiteral("654321")},
        {"no PIN key: first set ignores the current", none, Operation::Insert, QStringLiteral("654321"),
         QStringLiteral("bogus"), true, QStringLiteral("654321")},
        {"empty PIN: none exists", QString(), Operation::Exists, {}, {}, false, QString()},
        {"empty PIN: first set",
         QString(),
         Operation::Insert,
         QStringLiteral("654321"),
         {},
         true,
         QStringLiteral("654321")},
        {"stored PIN exists", stored, Operation::Exists, {}, {}, true, stored},
        {"stored PIN passes", stored, Operation::Test, stored, {}, true, stored},
        {"other letter case fails", stored, Operation::Test, QStringLiteral("ABC123"), {}, false, stored},
        {"empty test fails", stored, Operation::Test, QString(), {}, false, stored},
        {"change with the current PIN", stored, Operation::Insert, QStringLiteral("999999"), stored, true,
         QStringLiteral("999999")},
        {"change with a prefix of it", stored, Operation::Insert, QStringLiteral("999999"), QStringLiteral("abc12"),
         false, stored},
        {"change without trimming", stored, Operation::Insert, QStringLiteral("999999"), QStringLiteral(" abc123"),
         false, stored},
        {"change in other letter case", stored, Operation::Insert, QStringLiteral("999999"), QStringLiteral("ABC123"),
         false, stored},
        {"change without current", stored, Operation::Insert, QStringLiteral("999999"), QString(), false, stored},
        {"empty new PIN removes it", stored, Operation::Insert, QString(), stored, true, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeData(dataPath(), recordWithPin(c.storedPin));
        const QByteArray before = readRaw(dataPath());

        LogCapture capture;
        auto service = newService(true);
        bool result = false;
        switch (c.operation) {
        case Operation::Exists:
            result = service->checkPinCodeExists();
            break;
        case Operation::Test:
            result = service->testPinCode(c.first);
            break;
        case Operation::Insert:
            result = service->insertPinCodeToDatFile(c.first, c.second);
            break;
        }
        EXPECT_EQ(result, c.result);

        const QVariantMap onDisk = readData(dataPath());
        if (c.operation == Operation::Insert && c.result) {
            // Only the PIN changes; keys the record does not know stay.
            EXPECT_EQ(onDisk, tesk::jsonToMap(tesk::mapToJson(recordWithPin(c.pinAfter))));
        } else {
            EXPECT_EQ(readRaw(dataPath()), before);
        }

        const QList<QString> lines = capture.sync();
        bool refused = false;
        for (const QString& line : lines) {
            refused = refused || line.contains(QLatin1String("Pin code verification failed"));
            for (const QString& pin : {stored, c.first, c.second}) {
                if (!pin.isEmpty()) {
                    EXPECT_FALSE(line.contains(pin)) << line.toStdString();
                }
            }
        }
        EXPECT_EQ(refused, !c.result && c.operation != Operation::Exists);
    }
}

TEST_F(PostgresPinCodeTest, RemovedPinCodeAcceptsAnyCurrentAgain)
{
    writeData(dataPath(), recordWithPin(QStringLiteral("abc123")));
    auto service = newService();
    ASSERT_TRUE(service->insertPinCodeToDatFile(QString(), QStringLiteral("abc123")));
    EXPECT_FALSE(service->checkPinCodeExists());
    EXPECT_TRUE(service->testPinCode(QStringLiteral("anything")));
    EXPECT_TRUE(service->insertPinCodeToDatFile(QStringLiteral("111111"), QStringLiteral("anything")));
    EXPECT_TRUE(service->testPinCode(QStringLiteral("111111")));
    EXPECT_FALSE(service->testPinCode(QStringLiteral("anything")));
}

TEST_F(PostgresPinCodeTest, SharedTwinIsPreferred)
{
    writeData(dataPath(), recordWithPin(QStringLiteral("private1")));
    writeData(sharedPath(), recordWithPin(QStringLiteral("shared1")));
    const QByteArray privateBefore = readRaw(dataPath());
    auto service = newService();

    EXPECT_TRUE(service->testPinCode(QStringLiteral("shared1")));
    EXPECT_FALSE(service->testPinCode(QStringLiteral("private1")));
    EXPECT_FALSE(service->insertPinCodeToDatFile(QStringLiteral("new1"), QStringLiteral("private1")));
    ASSERT_TRUE(service->insertPinCodeToDatFile(QStringLiteral("new1"), QStringLiteral("shared1")));

    EXPECT_EQ(readData(sharedPath()).value(QStringLiteral("pin_code")), QStringLiteral("new1"));
    // An existing private file keeps its own value.
    EXPECT_EQ(readRaw(dataPath()), privateBefore);
}

TEST_F(PostgresPinCodeTest, SharedTwinSeedsAMissingPrivateFile)
{
    writeData(sharedPath(), recordWithPin(std::nullopt));
    auto service = newService();
    ASSERT_TRUE(service->insertPinCodeToDatFile(QStringLiteral("new1"), QString()));
    EXPECT_EQ(readRaw(dataPath()), readRaw(sharedPath()));
    EXPECT_EQ(readData(dataPath()).value(QStringLiteral("pin_code")), QStringLiteral("new1"));
    EXPECT_EQ(QFile::permissions(dataPath()),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
}

TEST_F(PostgresPinCodeTest, UnreadableOrDamagedFileFailsAndIsNeverWritten)
{
    struct Case
    {
        const char* name;
        std::optional<QByteArray> plain; // encrypted under the key; none: raw bytes below
        QByteArray raw;
    };
    const Case cases[] = {
        {"missing file", std::nullopt, QByteArray()},
        {"other key", std::nullopt, QByteArray::fromHex("8f1e22a05b7cd9e4410b6a3372c5e80d9a")},
        {"empty file", QByteArray(), QByteArray()},
        {"JSON array", QByteArray("[1,2,3]"), QByteArray()},
        {"truncated JSON", QByteArray("{\"pin_code\":\"abc"), QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(dataPath());
        if (c.plain)
            writeRaw(dataPath(), encrypter().encrypt(*c.plain));
        else if (!c.raw.isEmpty())
            writeRaw(dataPath(), c.raw);
        const bool existed = QFileInfo::exists(dataPath());
        const QByteArray before = readRaw(dataPath());

        LogCapture capture;
        auto service = newService(true);
        EXPECT_FALSE(service->checkPinCodeExists());
        EXPECT_FALSE(service->testPinCode(QStringLiteral("abc123")));
        EXPECT_FALSE(service->insertPinCodeToDatFile(QStringLiteral("abc123"), QString()));
        EXPECT_EQ(QFileInfo::exists(dataPath()), existed);
        EXPECT_EQ(readRaw(dataPath()), before);
        const QList<QString> lines = capture.sync();
        EXPECT_EQ(std::count_if(lines.cbegin(), lines.cend(),
                                [](const QString& line) {
                                    return line.contains(QLatin1String("Could not read postgres's information file"));
                                }),
                  3);
    }
}
