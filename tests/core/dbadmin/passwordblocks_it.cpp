// The password policy and password reset blocks, run directly on the real
// configuration and user stores of a database on the test cluster.

#include "dbadmintestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/hashutils.h"
#include "rest/configdb.h"
#include "rest/passwordsettings.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/userfeatures.h"
#include "users/userfeature.h"
#include "users/usermanager.h"
#include "users/usersettingkeys.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using tesk::rest::User;
namespace passwordsetting = tesk::rest::passwordsetting;
namespace usersetting = tesk::rest::usersetting;

namespace {

// In milliseconds (24 × 3600 × 1000), the unit of currentMSecsSinceEpoch, so it can be added
// directly to the clock readings the tests take.
constexpr qint64 TWENTY_FOUR_HOURS = 86400000;
// 72 × 3600 × 1000 milliseconds, the distance the tests expect between a temporary password's
// change time and its expiry.
constexpr qint64 SEVENTY_TWO_HOURS = 259200000;
// The address is expected back as the mail's "email_from". The password is a marker that the log
// check of the forgotten-password test searches for.
const QVariantMap EMAIL_CONFIG{{"email", "core@example.org"}, {"password", "mail-secret"}};

// Text that is not a JSON object turns into an empty map without any error, so a typing mistake in
// a row would look like the row {}.
QVariantMap parsed(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).toVariant().toMap();
}

// Ends nothing itself: notes whose sessions it was asked to end, and refuses
// while told to.
class RecordingSessionHandler : public testsupport::InertSessionHandler
{
public:
    using InertSessionHandler::InertSessionHandler;

    // The id is noted before the refusal is decided, so endedFor lists what was asked for, not
    // what succeeded. A refusal returns false and fills the error text; otherwise the error is
    // left as it was.
    bool removeSessionsByUser(const User& user, QString& error) override
    {
        endedFor.append(user.id());
        if (refuse)
            error = QStringLiteral("session store unavailable");
        return !refuse;
    }

    // In call order with repeats kept, so comparing it with a one-element list also proves that
    // the handler was asked exactly once.
    QList<quint64> endedFor;
    // Set by a test before it runs a block, to make the step that ends sessions fail.
    bool refuse = false;
};

// A fresh first start for every test, plus the local users "ann" (with an
// e-mail address) and "t<o>m", the LDAP directory SALES with "jdoe", and
// the disabled LDAP directory CORP with "kim". The policy path has its
// validator, as the core registers it.
class PasswordBlocksIT : public testsupport::DbpgSuite<PasswordBlocksIT>
{
public:
    static constexpr const char* database = "passwordblocks_it";
    static constexpr const char* instance = "passwordblocks-it";
    static constexpr bool requireCluster = true;

protected:
    // The order matters: the tables are emptied before the new store is set up, the user features
    // need the initialized store, and the rows must be inserted before the ids are looked up. A
    // fatal assertion here makes gtest skip the test body, so the tests can use the pointers
    // without checking them.
    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        testsupport::clearUserTables(setup);
        store = std::make_unique<tesk::rest::ConfigDb>();
        store->init(manager);
        users = testsupport::addUserFeatures(*store, blocks.services, dataFolder.path());
        ASSERT_NE(users, nullptr);
        // The user rows give their directories as plain numbers: 1 for ann and t<o>m, who are
        // found under LOCAL below, 3 for jdoe and 4 for kim. SALES and CORP must therefore receive
        // the ids 3 and 4 in this order. Inserting another directory ahead of them, or swapping
        // the two, would put the users in the wrong place. The last statement gives all four users
        // role 1.
        testsupport::runSql(
            setup, QStringLiteral("INSERT INTO setup.shared_directory (name, type, enabled) VALUES ('SALES', 'LDAP', 1), "
                                  "('CORP', 'LDAP', 0);"
                                  "INSERT INTO setup.shared_user (name, display_name, directory_id, api_key, settings) "
                                  "VALUES ('ann', 'Ann', 1, '', '{\"email\": \"ann@example.org\"}'), "
                                  "('t<o>m', 'Tom', 1, '', '{}'), ('jdoe', 'J', 3, '', '{}'), "
                                  "('kim', 'K', 4, '', '{}');"
                                  "INSERT INTO setup.shared_user_role (user_id, role_id) SELECT user_id, 1 "
                                  "FROM setup.shared_user WHERE name IN ('ann', 't<o>m', 'jdoe', 'kim')"));
        userManager = std::make_unique<tesk::rest::UserManager>(dataFolder.path());
        // The fixture keeps this pointer so that a test can set refuse and read endedFor while the
        // user manager works with the same object.
        sessions = new RecordingSessionHandler(users);
        userManager->init(store.get(), sessions);
        // The blocks find the user manager through the services, so it has to be added before a
        // test runs one.
        blocks.services.add<tesk::rest::UserManager>(userManager.get());
        ann = users->getUserIdByName(QStringLiteral("LOCAL/ann"));
        tom = users->getUserIdByName(QStringLiteral("LOCAL/t<o>m"));
        jdoe = users->getUserIdByName(QStringLiteral("SALES/jdoe"));
        // One check for three lookups: the product is 0 as soon as one id is 0. kim is not looked
        // up, as no test needs the id.
        ASSERT_NE(ann * tom * jdoe, 0u);
    }

    // The user manager was initialized with the store's bare pointer, so it has to go before the
    // store does.
    void TearDown() override
    {
        userManager.reset();
        store.reset();
    }

    // Writes to the store directly and not through the block, so a test can start from an object
    // the block itself would have adjusted, such as a length of 2 with complexity on. The
    // assertion leaves only this helper when it fails; the calling test goes on.
    void storePolicy(const QVariantMap& policy)
    {
        QString error;
        ASSERT_TRUE(store->setConfiguration(passwordsetting::PATH, policy, QString(), error)) << error.toStdString();
    }

    // Reads from the store, not from the block's variables, so it shows what was really kept.
    QVariantMap policy() { return store->getConfiguration(passwordsetting::PATH); }

    // The inputs are put into the context first because the block's "&request" and "&mail" refer
    // to variables by name. The result is the block's own success. Variables of an earlier run
    // stay in the context, so a test that expects no mail after several runs must clear them
    // before each one.
    bool forgotten(const QVariantMap& userInfo, const QVariantMap& emailConfig = EMAIL_CONFIG)
    {
        blocks.context.insert(QStringLiteral("request"), userInfo);
        blocks.context.insert(QStringLiteral("mail"), emailConfig);
        return blocks.run(QStringLiteral("HandleForgotPassword"),
                          {{"user_info", "&request"}, {"output_email_data", "mail.out"}, {"email_config", "&mail"}});
    }

    // The id is passed as text, as the block receives it, which lets a test send something that is
    // not a number. The new password travels inside a map under "new_password", and the resetting
    // user is LOCAL/root in each call.
    bool reset(const QString& userId, const QVariant& newPassword)
    {
        blocks.context.insert(QStringLiteral("admin"), QStringLiteral("LOCAL/root"));
        blocks.context.insert(QStringLiteral("id"), userId);
        blocks.context.insert(QStringLiteral("change"), QVariantMap{{"new_password", newPassword}});
        blocks.context.insert(QStringLiteral("mail"), EMAIL_CONFIG);
        return blocks.run(QStringLiteral("ResetPassword"), {{"resetting_user_name", "&admin"},
                                                            {"user_id", "&id"},
                                                            {"modification", "&change"},
                                                            {"output_email_data", "mail.out"},
                                                            {"email_config", "&mail"}});
    }

    // "mail.out" is read as one variable name, dot included. toMap gives an empty map for anything
    // that is not a map, so tests that expect no mail look for the name in m_variables instead.
    QVariantMap mail() const { return blocks.variable(QStringLiteral("mail.out")).toMap(); }

    // The lines of the id at the level ("INFO", "WARNING", ...), each checked
    // to carry "(category) message".
    static int logged(testsupport::LogCapture& capture, quint64 id, const QString& level, const QString& category,
                      const QString& message)
    {
        // The count is the real result: with no line for the id the loop checks nothing, so
        // callers must compare the returned number with what they expect.
        const QList<QString> lines = capture.linesWithId(id);
        for (const QString& line : lines) {
            // The closing bracket is left out of the prefix because the level is padded with
            // blanks in the line, as in "[INFO   ]".
            EXPECT_TRUE(line.startsWith(QStringLiteral("[%1").arg(level))) << line.toStdString();
            // Both texts go into one arg call, so a percent sign with a number inside the message
            // would not be taken for a placeholder.
            EXPECT_TRUE(line.contains(QStringLiteral("(%1) %2").arg(category, message))) << line.toStdString();
        }
        return int(lines.size());
    }

    // Declared first and so destroyed last: the user features and the user manager were given its
    // path, and the folder stays until the other members are gone.
    QTemporaryDir dataFolder;
    dbadmintest::BlockRunner blocks;
    std::unique_ptr<tesk::rest::ConfigDb> store;
    std::unique_ptr<tesk::rest::UserManager> userManager;
    // Comes from addUserFeatures, which works on the store, so it must not be used once TearDown
    // has reset the store.
    tesk::rest::UserFeature* users = nullptr;
    RecordingSessionHandler* sessions = nullptr;
    quint64 ann = 0;
    quint64 tom = 0;
    quint64 jdoe = 0;
};

// Each row stores an object, runs the block with an input and compares three things: the block's
// success, the flag it leaves in the context and the object then in the store. For a refused row
// the last must equal the starting object.
TEST_F(PasswordBlocksIT, ThePolicyTakesItsThreeKeysInRangeAndStoresTheMergedObject)
{
    struct Row
    {
        const char* stored;
        const char* input;
        // Expected value of "_isInvalidConfig" and, negated, of the block's result. In these rows
        // the two go together; the next test has a case where they do not.
        bool invalid;
        const char* after; // the stored object after the run
    };
    // The limits are tested from both sides: length 128 is taken and 129 refused, history 24 is
    // taken and 25 and -1 refused. Turning complexity on lifts a stored length of 2 to 4 but
    // leaves 6 alone, and with complexity off a length of 0 is accepted. Key names are
    // case-sensitive, so "Password_complexity" counts as unknown. The number 8.0 is accepted and
    // stored as 8, while "8" in quotes is not.
    const Row rows[] = {
        {R"({})", R"({"minimum_password_length": 8})", false, R"({"minimum_password_length": 8})"},
        {R"({})", R"({"minimum_password_length": 128})", false, R"({"minimum_password_length": 128})"},
        {R"({})", R"({"minimum_password_length": 129})", true, R"({})"},
        {R"({"password_history_range": 3})", R"({"password_history_range": 24})", false,
         R"({"password_history_range": 24})"},
        {R"({"password_history_range": 3})", R"({"password_history_range": 25})", true, R"({"password_history_range": 3})"},
        {R"({})", R"({"password_history_range": -1})", true, R"({})"},
        {R"({})", R"({"password_history_range": "ten"})", true, R"({})"},
        // A number sent as text is refused, so the store holds numbers only.
        {R"({})", R"({"password_history_range": "3"})", true, R"({})"},
        {R"({"minimum_password_length": 6})", R"({"minimum_password_length": "8"})", true,
         R"({"minimum_password_length": 6})"},
        {R"({})", R"({"minimum_password_length": 8.0})", false, R"({"minimum_password_length": 8})"},
        {R"({})", R"({"password_complexity": "true"})", true, R"({})"},
        {R"({})", R"({"password_complexity": 1})", true, R"({})"},
        {R"({"minimum_password_length": 2})", R"({"password_complexity": true})", false,
         R"({"minimum_password_length": 4, "password_complexity": true})"},
        {R"({"minimum_password_length": 6})", R"({"password_complexity": true})", false,
         R"({"minimum_password_length": 6, "password_complexity": true})"},
        {R"({"minimum_password_length": 6, "password_complexity": true})",
         R"({"minimum_password_length": 0, "password_complexity": false})", false,
         R"({"minimum_password_length": 0, "password_complexity": false})"},
        // The valid key before the unknown one is not stored either.
        {R"({"minimum_password_length": 6})", R"({"minimum_password_length": 7, "other": 1})", true,
         R"({"minimum_password_length": 6})"},
        {R"({"minimum_password_length": 6})", R"({"Password_complexity": true})", true, R"({"minimum_password_length": 6})"},
        // An empty input stores the current object again, the length rule applied.
        {R"({"minimum_password_length": 2, "password_complexity": true, "password_history_range": 5})", R"({})", false,
         R"({"minimum_password_length": 4, "password_complexity": true, "password_history_range": 5})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.stored) + " + " + row.input);
        storePolicy(parsed(row.stored));
        // Without this the flag of the previous row would still be there and could pass for the
        // result of this one.
        blocks.context.m_variables.clear();
        blocks.context.insert(QStringLiteral("body"), parsed(row.input));
        const bool stored = blocks.run(QStringLiteral("SetPasswordConfig"),
                                       {{"config", "/admin/config/password"}, {"input", "&body"}, {"user", "LOCAL/root"}});
        EXPECT_EQ(stored, !row.invalid);
        EXPECT_EQ(blocks.variable(QStringLiteral("_isInvalidConfig")), QVariant(row.invalid));
        // Both sides are turned into JSON documents, so the comparison is about the JSON the
        // objects make and not about which C++ number type a QVariant happens to hold.
        EXPECT_EQ(QJsonDocument::fromVariant(policy()), QJsonDocument::fromVariant(parsed(row.after)));
    }
}

// The input passes the block's own checks and the failure comes from storing it. The block returns
// false while the flag stays false, so the two together tell a refused input from a failed store.
TEST_F(PasswordBlocksIT, APathWithoutAValidatorStoresNothingButTheInputWasValid)
{
    const QString path = QStringLiteral("/admin/config/unguarded");
    blocks.context.insert(QStringLiteral("body"), parsed(R"({"minimum_password_length": 8})"));
    EXPECT_FALSE(blocks.run(QStringLiteral("SetPasswordConfig"), {{"config", path}, {"input", "&body"}}));
    EXPECT_EQ(blocks.variable(QStringLiteral("_isInvalidConfig")), QVariant(false));
    EXPECT_TRUE(store->getConfiguration(path).isEmpty());
}

// Follows one request from the mail's link to the stored settings, then makes a second one to show
// that only the newest token is accepted. The token is known solely from the mail body, so the
// link has to be parsed before anything else can be checked.
TEST_F(PasswordBlocksIT, AForgottenPasswordStoresTheDigestOfTheMailedTokenFor24HoursAndEndsNoSession)
{
    testsupport::LogCapture capture;
    // The block reads the clock somewhere between this and the second reading, so the expiry is
    // checked against a range and not against an exact value.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // The domain is used unchanged, its slash included.
    ASSERT_TRUE(forgotten({{"username", "ann"}, {"domain", "https://web.example/"}}));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    const QVariantMap message = mail();
    const QString body = message.value(QStringLiteral("message")).toString();
    // The domain given ends with a slash and the block adds "/#/rspw", which is why two slashes
    // are expected. The u parameter is ann's id and the captured t parameter is a token of 32
    // lowercase hexadecimal digits.
    const QRegularExpressionMatch link =
        QRegularExpression(QStringLiteral("https://web\\.example//#/rspw\\?u=%1&t=([0-9a-f]{32}) <br>").arg(ann))
            .match(body);
    ASSERT_TRUE(link.hasMatch()) << body.toStdString();
    const QString token = link.captured(1);
    // The whole text is compared, with the captured token put back in, so any change of wording or
    // markup in the mail has to be made here too. The name appears with its directory, LOCAL/ann,
    // although the request said just "ann".
    const QString expected =
        QStringLiteral("Hi, <br>You're receiving this email because you requested a password reset for your Corvane "
                       "Core's user account: <b>LOCAL/ann</b> <br>If you did not request this change, you can safely "
                       "ignore this email, your password will not be changed.<br><br>To choose a new password and "
                       "complete your request, please follow the link below:<br>https://web.example//#/rspw?u=%1&t=%2 "
                       "<br>If it is not clickable, please copy and paste the URL into your browser's address "
                       "bar.<br><br> For any questions or concerns, please contact your Corvane Core's local "
                       "administrator. <br>The Corvane Core Team.")
            .arg(QString::number(ann), token);
    EXPECT_EQ(body, expected);
    // Comparing the complete map also fails on an additional key. The recipient is the address in
    // ann's settings, the sender the one in the e-mail settings, and both names are empty strings.
    EXPECT_EQ(message, (QVariantMap{{"email_from", "core@example.org"},
                                    {"subject", "Corvane Core Password Reset"},
                                    {"name", ""},
                                    {"to", "ann@example.org"},
                                    {"message", expected},
                                    {"name_from", ""}}));

    // Read again after the run, as the block changes the stored user and not a copy held by the
    // test.
    const QVariantMap settings = users->getUserById(ann).settings;
    // The settings hold the MD5 digest of the token, while the mail holds the token itself; a
    // lookup must hash what the link brings before it compares.
    EXPECT_EQ(settings.value(usersetting::RESET_TOKEN).toString(), tesk::hashString(token, QCryptographicHash::Md5));
    const qint64 expiry = settings.value(usersetting::RESET_TOKEN_EXPIRY).toLongLong();
    EXPECT_GE(expiry, before + TWENTY_FOUR_HOURS);
    EXPECT_LE(expiry, after + TWENTY_FOUR_HOURS);
    EXPECT_TRUE(sessions->endedFor.isEmpty()) << "sessions end when the reset completes";
    // Filled by the validation calls because they need somewhere to put it; its content is not
    // checked here.
    QString fullName;
    EXPECT_TRUE(userManager->validateUserByLoginToken(ann, token, fullName));

    // A second request replaces the first token.
    ASSERT_TRUE(forgotten({{"username", "LOCAL/ann"}, {"domain", "https://web.example"}}));
    // This request names the user as "LOCAL/ann" where the first said "ann". Both reach the same
    // account, which the refused old token below confirms.
    const QRegularExpressionMatch second =
        QRegularExpression(QStringLiteral("t=([0-9a-f]{32}) <br>")).match(mail().value(QStringLiteral("message")).toString());
    ASSERT_TRUE(second.hasMatch());
    EXPECT_NE(second.captured(1), token);
    EXPECT_FALSE(userManager->validateUserByLoginToken(ann, token, fullName));
    EXPECT_TRUE(userManager->validateUserByLoginToken(ann, second.captured(1), fullName));

    // Searches every captured line, whatever its id, for the first token and for the mail
    // password.
    const QList<QString> lines = capture.sync();
    EXPECT_FALSE(lines.join(QLatin1Char('\n')).contains(token)) << "the token reached a log line";
    EXPECT_FALSE(lines.join(QLatin1Char('\n')).contains(QLatin1String("mail-secret")));
    // None of these ids may be logged by a request that succeeds. The next test expects 4663 for a
    // missing username and 4664 for a missing domain.
    for (quint64 id : {4663, 4664, 4665, 4666})
        EXPECT_EQ(capture.countId(id), 0) << id;
}

// An absent key and an empty one are treated alike, and the username is checked first: the row
// with both values empty reports only the username.
TEST_F(PasswordBlocksIT, AForgottenPasswordRefusesMissingInputWithoutChangingAnything)
{
    struct Row
    {
        QVariantMap userInfo;
        QString description;
        quint64 warning; // 0: nothing logged
        QString warningText;
    };
    const Row rows[] = {
        {{{"username", ""}, {"domain", ""}}, QStringLiteral("Invalid input: Missing username"), 4663,
         QStringLiteral("Missing username")},
        {{{"domain", "https://web.example"}}, QStringLiteral("Invalid input: Missing username"), 4663,
         QStringLiteral("Missing username")},
        {{{"username", "ann"}}, QStringLiteral("Invalid input: Missing domain"), 4664, QStringLiteral("Missing domain")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description.toStdString());
        // Created anew for each row, so the counts below include only the lines of this run.
        testsupport::LogCapture capture;
        blocks.context.m_variables.clear();
        EXPECT_FALSE(forgotten(row.userInfo));
        // Missing input is reported through err_code and err_desc in the context, together with
        // the false result, and no mail variable is left behind.
        EXPECT_EQ(blocks.variable(QStringLiteral("err_code")), QVariant(2000006));
        EXPECT_EQ(blocks.variable(QStringLiteral("err_desc")).toString(), row.description);
        EXPECT_FALSE(blocks.context.m_variables.contains(QStringLiteral("mail.out")));
        // Exactly one of the four ids may appear, once. For the row without a domain that is 4664,
        // so the expected counts are 0, 1, 0, 0. The text is compared only for lines that exist,
        // which makes one warningText enough for all four calls.
        for (quint64 id : {4663, 4664, 4665, 4666})
            EXPECT_EQ(logged(capture, id, QStringLiteral("WARNING"), QStringLiteral("core.workflow"), row.warningText),
                      id == row.warning ? 1 : 0)
                << id;
    }
    // Checked once after the loop, which covers all rows, since neither the session list nor ann's
    // settings are reset between them.
    EXPECT_TRUE(sessions->endedFor.isEmpty());
    EXPECT_FALSE(users->getUserById(ann).settings.contains(usersetting::RESET_TOKEN));
}

TEST_F(PasswordBlocksIT, AForgottenPasswordMailsTheStoredNameEscaped)
{
    // Neither the account nor the e-mail settings have an address.
    EXPECT_TRUE(forgotten({{"username", "t<o>m"}, {"domain", "https://web.example"}}, {}));
    // A token digest is stored even though no address is known: 32 is the length of an MD5 digest
    // in hexadecimal. The missing addresses then show up as empty strings in the mail and do not
    // make the block fail.
    EXPECT_EQ(users->getUserById(tom).settings.value(usersetting::RESET_TOKEN).toString().size(), 32);
    EXPECT_EQ(mail().value(QStringLiteral("to")), QVariant(QString()));
    EXPECT_EQ(mail().value(QStringLiteral("email_from")), QVariant(QString()));
    // The angle brackets of the name must arrive as entities, because the body is HTML and would
    // otherwise treat <o> as a tag.
    EXPECT_TRUE(mail().value(QStringLiteral("message")).toString().contains(QLatin1String("<b>LOCAL/t&lt;o&gt;m</b> <br>")));
}

// The answer must not tell whether a name has an account with a local
// password: an unknown name, one of a disabled directory and a directory
// account succeed as ann's request does, with no mail and nothing changed.
TEST_F(PasswordBlocksIT, AForgottenPasswordAnswersTheSameForAccountsWithoutALocalPassword)
{
    // One name for each reason: no such user, a user whose LDAP directory is disabled, and a user
    // of an enabled LDAP directory.
    for (const char* name : {"nobody", "corp/kim", "sales/jdoe"}) {
        SCOPED_TRACE(name);
        blocks.context.m_variables.clear();
        EXPECT_TRUE(forgotten({{"username", name}, {"domain", "https://web.example"}}));
        // Both variables must be absent, not merely empty, since a caller could tell the cases
        // apart by either one.
        EXPECT_FALSE(blocks.context.m_variables.contains(QStringLiteral("mail.out")));
        EXPECT_FALSE(blocks.context.m_variables.contains(QStringLiteral("err_code")));
    }
    EXPECT_FALSE(users->getUserById(jdoe).settings.contains(usersetting::RESET_TOKEN));
    EXPECT_TRUE(sessions->endedFor.isEmpty());
}

// Checks the reset from four sides: the stored hash and times, the ended sessions, the mail and
// the log.
TEST_F(PasswordBlocksIT, AnAdministratorResetStoresATemporaryPasswordAndMailsItEscaped)
{
    testsupport::LogCapture capture;
    // Contains characters that HTML escapes, so the stored password and the mailed text differ:
    // verification must succeed with the raw text, while the mail must show Tmp&lt;b&gt;&amp;7x.
    const QString temporary = QStringLiteral("Tmp<b>&7x");
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(reset(QString::number(tom), temporary));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    const QVariantMap settings = users->getUserById(tom).settings;
    // The password is stored hashed with a salt, so it cannot be compared directly; verifyPassword
    // takes the plain text, the salt and the stored hash.
    EXPECT_TRUE(tesk::rest::UserFeature::verifyPassword(temporary, settings.value(usersetting::SALT).toString(),
                                                        settings.value(usersetting::PASSWORD).toString()));
    const qint64 changed = settings.value(usersetting::PASSWORD_CHANGED).toLongLong();
    EXPECT_GE(changed, before);
    EXPECT_LE(changed, after);
    // An exact comparison, unlike the range above: the expiry must be derived from the same clock
    // reading that was stored as the change time.
    EXPECT_EQ(settings.value(usersetting::PASSWORD_EXPIRY).toLongLong(), changed + SEVENTY_TWO_HOURS);
    EXPECT_EQ(sessions->endedFor, QList<quint64>{tom});

    // Here the user appears without the directory, unlike in the forgotten-password mail, which
    // says LOCAL/t<o>m for the same account.
    const QString body =
        QStringLiteral("Hi, <br>You're receiving this email because your administrator just reset password on your "
                       "Corvane Core's user account: <b>t&lt;o&gt;m</b>.<br><br>Here is your temporary password: "
                       "<b>Tmp&lt;b&gt;&amp;7x</b><br><br>At the first time you log in back with this temporary "
                       "password under your account, you will be asked to change this password for security "
                       "reasons.<br><br>For any questions or concerns, please contact your Corvane Core's local "
                       "administrator.<br>The Corvane Core Team.");
    // tom's settings have no address, so "to" is empty; the mail is still produced and the reset
    // still succeeds.
    EXPECT_EQ(mail(), (QVariantMap{{"email_from", "core@example.org"},
                                   {"subject", "Corvane Core Password Reset"},
                                   {"name", ""},
                                   {"to", ""},
                                   {"message", body},
                                   {"name_from", ""}}));

    EXPECT_EQ(logged(capture, 3509, QStringLiteral("INFO"), QStringLiteral("common.workflow"),
                     QStringLiteral("Update password successfully")),
              1);
    // value(0) gives an empty string when there is no such line, so a missing log entry fails the
    // check instead of reading past the end of the list.
    EXPECT_TRUE(capture.linesWithId(3509).value(0).contains(QLatin1String("block='ResetPasswordBlock'")));
    EXPECT_FALSE(capture.sync().join(QLatin1Char('\n')).contains(temporary)) << "the password reached a log line";
}

// Two failures in one run: the session store refuses, which is only a warning, and then the policy
// refuses the password, which fails the block. It shows the order of the steps, as ann's sessions
// were already asked to end when the password was turned down.
TEST_F(PasswordBlocksIT, AResetThePolicyRefusesStillEndsTheSessionsAndLeavesThePassword)
{
    storePolicy({{passwordsetting::MINIMUM_LENGTH, 20}});
    // ann was inserted with nothing but an e-mail address, so this is an empty string, and the
    // comparison below shows that the refused reset did not add a password.
    const QString storedBefore = users->getUserById(ann).settings.value(usersetting::PASSWORD).toString();
    testsupport::LogCapture capture;
    sessions->refuse = true;

    // The password has 19 characters, one fewer than the policy just stored asks for.
    EXPECT_FALSE(reset(QString::number(ann), QStringLiteral("Nineteen-chars-long")));
    // A policy refusal is reported as text in "_error", unlike the refusals of the next test,
    // which set err_code and err_desc.
    EXPECT_EQ(blocks.variable(QStringLiteral("_error")).toString(),
              QStringLiteral("Password must have at least 20 characters."));
    EXPECT_EQ(users->getUserById(ann).settings.value(usersetting::PASSWORD).toString(), storedBefore);
    EXPECT_EQ(sessions->endedFor, QList<quint64>{ann});
    EXPECT_FALSE(blocks.context.m_variables.contains(QStringLiteral("mail.out")));
    EXPECT_EQ(logged(capture, 4589, QStringLiteral("WARNING"), QStringLiteral("common.workflow"),
                     QStringLiteral("Cannot clear session id")),
              1);
    EXPECT_EQ(logged(capture, 3510, QStringLiteral("ERROR"), QStringLiteral("common.workflow"),
                     QStringLiteral("Update password fail")),
              1);
    EXPECT_TRUE(capture.linesWithId(3510).value(0).contains(QLatin1String("block='ResetPasswordBlock'")));
    // The success line must not appear next to the failure line.
    EXPECT_EQ(capture.countId(3509), 0);
}

// Finding the account and checking that it is local come before the step that ends sessions, so a
// refused id leaves the session handler unasked.
TEST_F(PasswordBlocksIT, AResetRefusesUnknownAndNonLocalAccountsBeforeChangingAnything)
{
    // The first three ids give the same answer for different reasons: not a number, zero, and a
    // number without a user. jdoe exists, but in the LDAP directory SALES, and gets a code of its
    // own.
    const QList<std::tuple<QString, int, QString>> rows{
        {QStringLiteral("abc"), 2000006, QStringLiteral("User not found")},
        {QStringLiteral("0"), 2000006, QStringLiteral("User not found")},
        {QStringLiteral("999"), 2000006, QStringLiteral("User not found")},
        {QString::number(jdoe), 2000007, QStringLiteral("Non-local user password reset is not supported")},
    };
    for (const auto& [userId, code, description] : rows) {
        SCOPED_TRACE(userId.toStdString());
        blocks.context.m_variables.clear();
        EXPECT_FALSE(reset(userId, QStringLiteral("Another1!")));
        EXPECT_EQ(blocks.variable(QStringLiteral("err_code")), QVariant(code));
        EXPECT_EQ(blocks.variable(QStringLiteral("err_desc")).toString(), description);
    }
    EXPECT_TRUE(sessions->endedFor.isEmpty());
}

} // namespace
