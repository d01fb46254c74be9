#include "rest/skiplistvalidator.h"

#include "support/settingvalidatorcases.h"

#include <gtest/gtest.h>

#include <memory>

using testsupport::expectSettingCases;
using testsupport::SettingCase;

namespace {

const QString MD5 = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
const QString SHA1_UPPER = QStringLiteral("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
const QString SHA256 = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

// The three lists as JSON object texts; {} where none is given.
SettingCase lists(const QString& skip, const QString& blacklist, const QString& whitelist, const QString& error)
{
    return {QStringLiteral(R"({"skip": %1, "blacklist": %2, "whitelist": %3})").arg(skip, blacklist, whitelist), error};
}

QString entry(const QString& hash, const QString& fields)
{
    return QStringLiteral("{\"%1\": %2}").arg(hash, fields);
}

const QString NONE = QStringLiteral("{}");

TEST(SkiplistValidatorTest, ListsOfValidUniqueHashesWithTheirFieldsAreAccepted)
{
    const QString invalidSkip = QStringLiteral("Invalid value: skip");
    const QString invalidBlacklist = QStringLiteral("Invalid value: blacklist");
    const QString invalidWhitelist = QStringLiteral("Invalid value: whitelist");
    const QString engines = QStringLiteral(R"({"comment": "c", "engines": ["clamav"]})");
    const QVariantMap repeatedEngines{
        {QStringLiteral("skip"),
         QVariantMap{{MD5, QVariantMap{{QStringLiteral("comment"), QStringLiteral("c")},
                                       {QStringLiteral("engines"), QStringList{QStringLiteral("clamav"),
                                                                               QStringLiteral("clamav")}}}}}},
        {QStringLiteral("blacklist"), QVariantMap()},
        {QStringLiteral("whitelist"), QVariantMap()},
    };
    const QVariantMap distinctEngines = testsupport::with(
        repeatedEngines, QStringLiteral("skip"),
        QVariantMap{{MD5, QVariantMap{{QStringLiteral("comment"), QStringLiteral("c")},
                                      {QStringLiteral("engines"), QStringList{QStringLiteral("clamav"),
                                                                              QStringLiteral("yara")}}}}});
    expectSettingCases(
        QStringLiteral("/admin/config/skip"), std::make_unique<tesk::rest::SkiplistValidator>(nullptr),
        {
            lists(NONE, NONE, NONE, {}),
            {"{}", QStringLiteral("Missing key: skip")},
            {R"({"skip": {}, "blacklist": {}, "other": {}})", QStringLiteral("Missing key: whitelist")},
            {R"({"skip": {}, "whitelist": {}})", QStringLiteral("Missing key: blacklist")},
            {R"({"skip": {}, "blacklist": {}, "whitelist": {}, "other": {}})", QStringLiteral("skip")},
            lists(NONE, NONE, entry(SHA1_UPPER, R"({"comment": "upper case"})"), {}),
            lists(entry(SHA256, R"({"comment": "c", "engines": ["clamav", "yara"]})"),
                  entry(MD5, R"({"comment": "c"})"), NONE, {}),
            lists(NONE, entry(SHA1_UPPER.left(39), R"({"comment": "c"})"), NONE, invalidBlacklist),
            lists(NONE, entry(MD5 + QLatin1Char('0'), R"({"comment": "c"})"), NONE, invalidBlacklist),
            lists(NONE, NONE, entry(QStringLiteral("not a hash"), R"({"comment": "c"})"), invalidWhitelist),
            lists(entry(MD5, engines), NONE, entry(MD5, R"({"comment": "c"})"),
                  QStringLiteral("Duplicated hash value: ") + MD5),
            // The skip list folds hashes to lower case: two spellings are one
            // entry, which must not be on two lists.
            lists(NONE, entry(SHA1_UPPER.toLower(), R"({"comment": "c"})"), entry(SHA1_UPPER, R"({"comment": "c"})"),
                  QStringLiteral("Duplicated hash value: ") + SHA1_UPPER),
            lists(entry(MD5, engines), NONE, entry(MD5.toUpper(), R"({"comment": "c"})"),
                  QStringLiteral("Duplicated hash value: ") + MD5.toUpper()),
            // Upper case sorts first, so the lower-case spelling is the repeat.
            {QStringLiteral(R"({"skip": {}, "blacklist": {"%1": {"comment": "c"}, "%2": {"comment": "c"}},
                                "whitelist": {}})")
                 .arg(SHA256, SHA256.toUpper()),
             QStringLiteral("Duplicated hash value: ") + SHA256},
            lists(entry(MD5, R"({"comment": "only"})"), NONE, NONE, invalidSkip),
            lists(entry(MD5, R"({"engines": []})"), NONE, NONE, invalidSkip),
            lists(NONE, entry(MD5, R"({"comment": "c", "engines": []})"), NONE, invalidBlacklist),
            lists(NONE, NONE, entry(MD5, R"({"comment": 5})"), {}),
            lists(NONE, NONE, entry(MD5, R"({"comment": true})"), {}),
            lists(NONE, NONE, entry(MD5, R"({"comment": {"text": "c"}})"), invalidWhitelist),
            lists(NONE, NONE, entry(MD5, R"({"comment": ["c"]})"), invalidWhitelist),
            lists(NONE, NONE, entry(MD5, "null"), invalidWhitelist),
            lists(NONE, NONE, entry(MD5, R"("c")"), invalidWhitelist),
            lists(entry(MD5, R"({"comment": "c", "engines": []})"), NONE, NONE, {}),
            lists(entry(MD5, R"({"comment": "c", "engines": ["clamav", "clamav"]})"), NONE, NONE, {}),
            lists(entry(MD5, R"({"comment": "c", "engines": {"clamav": 1}})"), NONE, NONE, invalidSkip),
            {distinctEngines, {}},
            {repeatedEngines, invalidSkip},
            {R"({"skip": [], "blacklist": {}, "whitelist": {}})", invalidSkip},
            {R"({"skip": {}, "blacklist": "none", "whitelist": {}})", invalidBlacklist},
            // The first failure in list order wins over a later one.
            lists(entry(MD5, R"({"comment": "only"})"), QStringLiteral("[]"), NONE, invalidSkip),
        });
}

} // namespace
