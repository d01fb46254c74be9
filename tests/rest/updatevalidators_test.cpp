/*
 * Checks the validators of the update settings and of the update address by the message they
 * return, an empty one meaning the body is accepted. The update rows are derived from one valid
 * object, so a refusal can be put down to what the row altered. A fixture supplies a temporary
 * folder, because the pickup folder is checked against the real file system and is created when it
 * is missing. The address rows are plain JSON and need no fixture.
 */
#include "rest/updatevalidators.h"

#include "rest/entitytestsupport.h"
#include "support/settingvalidatorcases.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using testsupport::expectSettingCases;
using testsupport::jsonValue;
using testsupport::SettingCase;
using testsupport::with;
using testsupport::without;

namespace {

// Parsed on first use, once the test runner is up.
const QVariantMap& updateValid()
{
    // The empty pickupfolder is itself a valid value, so rows about other keys need no folder on
    // disk. The object is shared by the whole run and const; the helpers below return altered maps
    // of their own.
    static const QVariantMap object = testsupport::jsonMap(R"({"autoupdateperiod": 240, "source": "internet",
        "pickupfolder": "", "deleteafterimport": true, "disabledupdate": [], "skipenginedependency": false})");
    return object;
}

// The value is given as JSON text so that a row also chooses its type: "60" in JSON quotes arrives
// as a string, a bare 1 as a number, and null or a list can be sent too.
QVariantMap withUpdateValue(const QString& key, const char* json)
{
    return with(updateValid(), key, jsonValue(json));
}

// The valid object with one key set to a JSON value, refused for that key.
SettingCase refusedUpdateValue(const QString& key, const char* json)
{
    return {withUpdateValue(key, json), QStringLiteral("Invalid value: ") + key};
}

// The path comes as a string and not as JSON, since the temporary folder's path is known only at
// run time and would otherwise need escaping.
QVariantMap withPickupFolder(const QString& path)
{
    return with(updateValid(), QStringLiteral("pickupfolder"), path);
}

// Takes one window object and wraps it in a list of one. Rows that need a disabledupdate which is
// no list, or a list of something else, use withUpdateValue instead.
QVariantMap withWindow(const char* json)
{
    return with(updateValid(), QStringLiteral("disabledupdate"), QVariantList{jsonValue(json)});
}

// GoogleTest builds a new fixture for each test, so the folder that one test fills is not seen by
// another. QTemporaryDir deletes it with its contents on destruction.
class UpdateValidatorTest : public testing::Test
{
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so no path is tested against a
    // folder that could not be made. The empty file left behind gives the rows a path that exists
    // but is no directory, and "file/below", which cannot be created beneath it.
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        QFile file(folder.filePath(QStringLiteral("file")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    QTemporaryDir folder;
};

TEST_F(UpdateValidatorTest, SettingsInTheirOrderWithAWritablePickupFolderAndWellFormedWindows)
{
    const QString invalidFolder = QStringLiteral("Invalid value: pickupfolder");
    const QString invalidWindows = QStringLiteral("Invalid value: disabledupdate");
    // The limits are tested from both sides: periods 1 and 10080 pass, 0 and 10081 fail; window
    // minute 1439 passes, 1440 fails. Days run from 1 to 7 and a range may wrap, as in 6-1. The
    // days value "1-5\n" reaches the validator with a real newline, which a pattern ending in $
    // could let through. Pickup paths that are relative or hold a "." or ".." part are refused,
    // even below the temporary folder.
    QList<SettingCase> rows{
        {updateValid(), {}},
        {without(updateValid(), {QStringLiteral("skipenginedependency")}), {}},
        {withUpdateValue(QStringLiteral("autoupdateperiod"), "1"), {}},
        {withUpdateValue(QStringLiteral("autoupdateperiod"), "10080"), {}},
        {withUpdateValue(QStringLiteral("autoupdateperiod"), R"("60")"), {}},
        {withUpdateValue(QStringLiteral("source"), R"("folder")"), {}},
        {withUpdateValue(QStringLiteral("source"), R"("manual")"), {}},
        {withPickupFolder(folder.path()), {}},
        {withPickupFolder(folder.path() + QStringLiteral("/")), {}},
        {withUpdateValue(QStringLiteral("deleteafterimport"), "false"), {}},
        {withUpdateValue(QStringLiteral("skipenginedependency"), "true"), {}},
        {withWindow(R"({"days": "1-5", "from": 0, "to": 1439})"), {}},
        {withWindow(R"({"days": "7", "from": 60, "to": 120})"), {}},
        {withWindow(R"({"days": "6-1", "from": "60", "to": 1439, "comment": "weekend"})"), {}},
        refusedUpdateValue(QStringLiteral("autoupdateperiod"), "0"),
        refusedUpdateValue(QStringLiteral("autoupdateperiod"), "10081"),
        refusedUpdateValue(QStringLiteral("autoupdateperiod"), "-240"),
        refusedUpdateValue(QStringLiteral("autoupdateperiod"), R"("daily")"),
        refusedUpdateValue(QStringLiteral("source"), R"("ftp")"),
        refusedUpdateValue(QStringLiteral("source"), R"("Internet")"),
        refusedUpdateValue(QStringLiteral("source"), "[\"internet\"]"),
        {withPickupFolder(QStringLiteral("update_autoadd")), invalidFolder},
        {withPickupFolder(QStringLiteral("../update_autoadd")), invalidFolder},
        {withPickupFolder(folder.path() + QStringLiteral("/../escaped")), invalidFolder},
        {withPickupFolder(folder.path() + QStringLiteral("/./here")), invalidFolder},
        {withPickupFolder(folder.filePath(QStringLiteral("file"))), invalidFolder},
        {withPickupFolder(folder.filePath(QStringLiteral("file/below"))), invalidFolder},
        {withUpdateValue(QStringLiteral("pickupfolder"), "5"), invalidFolder},
        {withUpdateValue(QStringLiteral("pickupfolder"), "null"), invalidFolder},
        refusedUpdateValue(QStringLiteral("deleteafterimport"), R"("true")"),
        refusedUpdateValue(QStringLiteral("deleteafterimport"), "1"),
        {withUpdateValue(QStringLiteral("disabledupdate"), "{}"), invalidWindows},
        {withUpdateValue(QStringLiteral("disabledupdate"), "[1]"), invalidWindows},
        {withWindow(R"({"days": "8", "from": 0, "to": 60})"), invalidWindows},
        {withWindow(R"({"days": "0", "from": 0, "to": 60})"), invalidWindows},
        {withWindow(R"({"days": "1-x", "from": 0, "to": 60})"), invalidWindows},
        {withWindow(R"({"days": "1-8", "from": 0, "to": 60})"), invalidWindows},
        {withWindow(R"({"days": "12", "from": 0, "to": 60})"), invalidWindows},
        {withWindow(R"({"days": "1-5\n", "from": 0, "to": 60})"), invalidWindows},
        {withWindow(R"({"from": 0, "to": 60})"), invalidWindows},
        {withWindow(R"({"days": "1", "from": 1440, "to": 60})"), invalidWindows},
        {withWindow(R"({"days": "1", "from": 0, "to": -1})"), invalidWindows},
        {withWindow(R"({"days": "1", "from": 0})"), invalidWindows},
        {withWindow(R"({"days": "1", "from": "noon", "to": 60})"), invalidWindows},
        refusedUpdateValue(QStringLiteral("skipenginedependency"), R"("false")"),
        refusedUpdateValue(QStringLiteral("skipenginedependency"), "0"),
        // The checks run in order: the source is refused before the folder is missed.
        {without(withUpdateValue(QStringLiteral("source"), R"("ftp")"), {QStringLiteral("pickupfolder")}),
         QStringLiteral("Invalid value: source")},
    };
    // skipenginedependency is left out of this list because a body without it is accepted, as the
    // second row above shows.
    for (const char* key : {"autoupdateperiod", "source", "pickupfolder", "deleteafterimport", "disabledupdate"}) {
        const QString name = QString::fromLatin1(key);
        rows.append({without(updateValid(), {name}), QStringLiteral("Missing key: ") + name});
    }
    expectSettingCases(QStringLiteral("/admin/config/update"), std::make_unique<tesk::rest::UpdateValidator>(), rows);
}

// Nothing but the core's account may drop packages into the folder it
// creates, whatever the process's umask lets through.
TEST_F(UpdateValidatorTest, AMissingPickupFolderIsCreatedOwnerOnly)
{
    // Neither "update" nor "autoadd" exists yet, so the validator has to create the parent as
    // well, and both levels are checked below.
    const QString path = folder.filePath(QStringLiteral("update/autoadd"));
    tesk::rest::UpdateValidator validator;

    EXPECT_EQ(validator.validate(withPickupFolder(path)), QString());

    for (const QString& created : {folder.filePath(QStringLiteral("update")), path}) {
        // Built only after validate() has run, because QFileInfo may cache what it reads about a
        // path.
        const QFileInfo info(created);
        EXPECT_TRUE(info.isDir()) << created.toStdString();
        // Qt reports the current user's rights in the User bits next to the Owner bits, so the
        // User bits are masked out first. What remains must be exactly the three owner rights: a
        // folder of mode 0755 would leave group and other bits over and fail.
        EXPECT_EQ(info.permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
            << created.toStdString();
    }
    // A second write of the same settings finds the folder there.
    EXPECT_EQ(validator.validate(withPickupFolder(path)), QString());
}

TEST(UpdateUrlValidatorTest, AddressIsEmptyOrOfASchemeWithoutBlanksAndTheModeOnlineOrOffline)
{
    const QString invalidUrl = QStringLiteral("Invalid update source info");
    const QString invalidMode = QStringLiteral("Invalid update mode info");
    // The last row has both values wrong and gets the address message, so the address is checked
    // before the mode. The mode may be missing, but when sent it must match in lower case and not
    // be empty. Schemes of three letters (ftp) and five (HTTPS, in capitals) pass, while two (ht)
    // and ten (abcdefghij) are refused. An unknown key is tolerated.
    expectSettingCases(QStringLiteral("/admin/config/updateurl"), std::make_unique<tesk::rest::UpdateUrlValidator>(),
                       {
                           {R"({"updateurl": ""})", {}},
                           {R"({"updateurl": "https://update.example.com/packages?x=1"})", {}},
                           {R"({"updateurl": "ftp://a", "updatemode": "online"})", {}},
                           {R"({"updateurl": "HTTPS://a", "updatemode": "offline"})", {}},
                           {R"({"updateurl": "", "other": [1]})", {}},
                           {"{}", QStringLiteral("Missing update source info")},
                           {R"({"updatemode": "online"})", QStringLiteral("Missing update source info")},
                           {R"({"updateurl": "http:/x"})", invalidUrl},
                           {R"({"updateurl": "ftp://a b"})", invalidUrl},
                           {R"({"updateurl": "ht://x"})", invalidUrl},
                           {R"({"updateurl": "abcdefghij://x"})", invalidUrl},
                           {R"({"updateurl": "http://"})", invalidUrl},
                           {R"({"updateurl": " http://x"})", invalidUrl},
                           {R"({"updateurl": "http://x\n"})", invalidUrl},
                           {R"({"updateurl": 5})", invalidUrl},
                           {R"({"updateurl": []})", invalidUrl},
                           {R"({"updateurl": null})", invalidUrl},
                           {R"({"updateurl": "", "updatemode": "Online"})", invalidMode},
                           {R"({"updateurl": "", "updatemode": ""})", invalidMode},
                           {R"({"updateurl": "", "updatemode": 1})", invalidMode},
                           {R"({"updateurl": "http:/x", "updatemode": "Online"})", invalidUrl},
                       });
}

} // namespace
