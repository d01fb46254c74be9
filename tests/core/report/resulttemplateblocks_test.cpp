// "SaveResultTemplateLog" with the core configuration loader naming a key
// file of the test's, its clock set by the test, and the lines the real
// logger writes.

#include "resulttemplatetestaccess.h"

#include "../coreblockrun.h"
#include "core/dbadmin/pinattemptguardtestaccess.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/totpgenerator.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QFile>

#include <gtest/gtest.h>

namespace resulttemplateblocks_test {

using tesk::core::SaveResultTemplateLogBlockTestAccess;
using testsupport::LogCapture;

// The first second of a 30-second step, so one second earlier is the step before.
constexpr qint64 NOW = 1111111110;

// Gives the code of the 30-second step that unixSeconds falls in, so codeAt(NOW) and codeAt(NOW +
// 29) are the same text, while codeAt(NOW - 1) and codeAt(NOW + 30) belong to the neighbouring
// steps. The key is the one SetUp writes to the key file, which is why these codes pass in the
// block.
QString codeAt(qint64 unixSeconds)
{
    return QString::fromStdString(tesk::TotpGenerator::generateTotp(reporttest::TOTP_KEY, unixSeconds));
}

const QVariantMap INPUT{{"template_hash", "ab12"}, {"template", "Verdict: %v"}, {"log", "unknown verdict 77"}};

// Each test gets its own key file, loader, registry and context, but the passcodes' guard, the
// logger and the block's clock are shared by the whole process and have to be put back afterwards.
// Members are destroyed in reverse order, so the clock goes first and the loader outlives the
// registry that points to it.
class SaveResultTemplateLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Written first because the loader's configuration names this path. The key is accepted
        // with the trailing newline here and without it in
        // AKeyFileThatCannotBeReadRefusesEveryPasscode.
        keyFile = files.write(QStringLiteral("totp.key"), QByteArray(reporttest::TOTP_KEY) + '\n');
        loader = reporttest::totpLoader(files, keyFile);
        services.add(loader.get());
        context.m_services = &services;
        resetGuard();
    }

    void TearDown() override
    {
        Log::Logger::getInstance()->setLogOverride({});
        // Drops a clock the test may have given the guard:
        // WrongPasscodesLockTheirClientOutForAWhile passes a lambda that refers to its local
        // variable ms, which is gone once the test body returns.
        resetGuard();
    }

    // Resets the passcodes' guard, a different one from the PinAttemptGuard::instance() of the PIN
    // codes. Without an argument the guard gets an empty clock function; a given one has to return
    // milliseconds.
    static void resetGuard(std::function<qint64()> clock = {})
    {
        tesk::core::PinAttemptGuardTestAccess::reset(std::move(clock), tesk::core::PinAttemptGuard::passcodes());
    }

    // The block's run on a fresh context with the values as the variables
    // its options name; the run's variables afterwards.
    QVariantMap save(const QVariantMap& values, bool withErrorOutput = true)
    {
        context.m_variables = values;
        // An option that begins with & is read from the variable of that name, so a test leaves
        // out a value by leaving out the variable while the option stays. The output options hold
        // plain variable names.
        QVariantMap options{{"passcode", "&pc"}, {"logLevel", "&level"}, {"input", "&in"}, {"output", "saved"}};
        if (withErrorOutput)
            options.insert(QStringLiteral("errorOutput"), QStringLiteral("refused"));
        EXPECT_TRUE(coretest::startBlock(QStringLiteral("SaveResultTemplateLog"), options, context));
        // Takes the given values out of a copy, which leaves what the block wrote. Comparing this
        // whole map with saved() or refused() therefore also proves that the other output was not
        // written.
        QVariantMap after = context.m_variables;
        for (const QString& given : values.keys())
            after.remove(given);
        return after;
    }

    static QVariantMap saved() { return {{"saved", QVariantMap{{"status", "Save log successfully!"}}}}; }
    static QVariantMap refused(const char* text) { return {{"refused", QString::fromLatin1(text)}}; }

    testsupport::IniFiles files;
    QString keyFile;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
    SaveResultTemplateLogBlockTestAccess::ScopedClock clock{NOW};
};

// Each level selector's record: level, id, text, category and the three
// parameters in order.
TEST_F(SaveResultTemplateLogTest, TheLevelSelectorChoosesLevelIdAndText)
{
    // Levels 0 to 4 select the ids 5129 to 5133 in step, and other numbers fall to 5134 at DEBUG.
    // A double is accepted if it is whole: 2.0 gives 5131, while 2.5 is neither cut nor rounded
    // and gives 5134.
    const struct
    {
        const char* name;
        QVariant level;
        const char* tag;
        quint64 id;
        const char* text;
    } cases[] = {
        {"absent", QVariant(), "[DUMP   ]", 5129, "Scanned result preference log"},
        {"0", 0, "[DUMP   ]", 5129, "Scanned result preference log"},
        {"1", 1, "[DEBUG  ]", 5130, "Scanned result preference log"},
        {"2", 2.0, "[INFO   ]", 5131, "Scanned result preference log"},
        {"3", 3, "[WARNING]", 5132, "Found a warning after scanning result preference log"},
        {"4", 4, "[ERROR  ]", 5133, "Found an error after scanning result preference log"},
        {"7", 7, "[DEBUG  ]", 5134, "Scanned result preference log"},
        {"-1", -1, "[DEBUG  ]", 5134, "Scanned result preference log"},
        {"a fraction", 2.5, "[DEBUG  ]", 5134, "Scanned result preference log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        QVariantMap values{{"pc", codeAt(NOW)}, {"in", INPUT}};
        if (c.level.isValid())
            values.insert(QStringLiteral("level"), c.level);
        EXPECT_EQ(save(values), saved());
        const QList<QString> lines = capture.sync();
        QList<QString> records;
        // Gathers the lines of all six ids, so a size of 1 shows that the record was written once
        // and under no second id.
        for (const quint64 id : {5129, 5130, 5131, 5132, 5133, 5134})
            records += testsupport::linesOf(lines, id);
        ASSERT_EQ(records.size(), 1);
        EXPECT_TRUE(records[0].startsWith(QLatin1String(c.tag))) << records[0].toStdString();
        EXPECT_TRUE(records[0].endsWith(QStringLiteral("(core.result_preference) %1, templateHash='ab12', "
                                                       "template='Verdict: %v', log='unknown verdict 77' [msgid: %2]")
                                            .arg(QLatin1String(c.text))
                                            .arg(c.id)))
            << records[0].toStdString();
        // The passcode is never logged, neither by the block nor by its option reads.
        EXPECT_EQ(testsupport::linesGivingAway(lines, {codeAt(NOW)}), QList<QString>());
    }
}

// Whether the line is written is the logger's business; the caller hears
// of success either way.
TEST_F(SaveResultTemplateLogTest, ALineTheLoggerSuppressesIsStillASuccess)
{
    // An override such as 5132:debug makes the logger treat that id as another level. The warning
    // then lies below an INFO output and is dropped, but it is still above a DUMP output and is
    // written there.
    const struct
    {
        const char* name;
        Log::Level threshold;
        const char* override;
        QVariant level;
        quint64 id;
        bool written;
    } cases[] = {
        {"DUMP below an INFO output", Log::INFO, "", QVariant(), 5129, false},
        {"DUMP raised by its id", Log::INFO, "5129:info", QVariant(), 5129, true},
        {"WARNING", Log::INFO, "", 3, 5132, true},
        {"WARNING lowered by its id", Log::INFO, "5132:debug", 3, 5132, false},
        {"WARNING lowered below a DUMP output", Log::DUMP, "5132:debug", 3, 5132, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture(c.threshold);
        Log::Logger::getInstance()->setLogOverride(Log::LogOverride::parse(QString::fromLatin1(c.override)));
        QVariantMap values{{"pc", codeAt(NOW)}, {"in", INPUT}};
        if (c.level.isValid())
            values.insert(QStringLiteral("level"), c.level);
        EXPECT_EQ(save(values), saved());
        EXPECT_EQ(capture.countId(c.id), c.written ? 1 : 0);
        Log::Logger::getInstance()->setLogOverride({});
    }
}

// Only the code of the current step, exactly, passes; the passcode is
// checked before the input, and nothing is logged on a refusal.
TEST_F(SaveResultTemplateLogTest, RefusalsComeInTheirOrderAndLogNothing)
{
    const QString now = codeAt(NOW);
    // RFC 6238's vector for the second before.
    ASSERT_EQ(codeAt(NOW - 1), QStringLiteral("084774"));
    const QVariantMap noLog{{"template_hash", "ab12"}, {"template", "t"}, {"log", ""}};
    // The rows fix the order passcode, template hash, log: a wrong code with an empty log reports
    // the passcode, and an empty hash with an empty log reports the hash. The code is compared as
    // it stands, so neither blanks around it nor its first five digits pass.
    const struct
    {
        const char* name;
        QVariant passcode;
        QVariantMap input;
        const char* text;
    } cases[] = {
        {"the previous step's code", codeAt(NOW - 1), INPUT, "Passcode is mismatch!"},
        {"the next step's code", codeAt(NOW + 30), INPUT, "Passcode is mismatch!"},
        {"surrounded by blanks", QString(u' ' + now + u' '), INPUT, "Passcode is mismatch!"},
        {"one digit short", now.left(5), INPUT, "Passcode is mismatch!"},
        {"a wrong code with an empty log", codeAt(NOW - 1), noLog, "Passcode is mismatch!"},
        {"no template hash", now, {{"template", "t"}, {"log", "l"}}, "Template hash for logging is empty!"},
        {"an empty template hash", now, {{"template_hash", ""}, {"log", ""}}, "Template hash for logging is empty!"},
        {"no log", now, {{"template_hash", "ab12"}}, "Log is empty!"},
        {"an empty log", now, noLog, "Log is empty!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first five rows are refused for their passcode and set no source, so they would
        // count against one and the same client. Without the reset they could lock it out, and the
        // later rows would get the mismatch text instead of their own.
        resetGuard();
        LogCapture capture;
        EXPECT_EQ(save({{"pc", c.passcode}, {"level", 4}, {"in", c.input}}), refused(c.text));
        EXPECT_EQ(capture.countId(5133), 0);
    }
}

// Wrong passcodes count against the client's address: the fifth locks it
// out (the right code then refused too, nothing logged) for 15 minutes, while
// another client and the PIN codes' guard are untouched; a right code clears
// the count, and a key file that cannot be read counts no guess.
TEST_F(SaveResultTemplateLogTest, WrongPasscodesLockTheirClientOutForAWhile)
{
    qint64 ms = NOW * 1000;
    // The lambda holds a reference, so adding to ms later moves the guard's time at once. The
    // block's own clock stays at NOW, which keeps the right code valid even after the guard's
    // window has passed.
    resetGuard([&ms] { return ms; });
    const QString right = codeAt(NOW);
    const QString wrong = codeAt(NOW - 1);
    const auto from = [&](const char* source, const QString& code) {
        return save({{"source", QString::fromLatin1(source)}, {"pc", code}, {"level", 4}, {"in", INPUT}});
    };

    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(from("192.0.2.1", wrong), refused("Passcode is mismatch!"));
    EXPECT_EQ(from("192.0.2.1", right), saved()) << "a right code clears the count";
    // Four more refusals stay below the limit only because the count was cleared. Otherwise the
    // first of them would be the fifth, and the lockout's record 5136 would come before the
    // capture that expects it.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(from("192.0.2.1", wrong), refused("Passcode is mismatch!"));
    {
        LogCapture capture;
        EXPECT_EQ(from("192.0.2.1", wrong), refused("Passcode is mismatch!"));
        EXPECT_EQ(capture.countId(5136), 1);
    }
    {
        LogCapture capture;
        // A locked-out client gets the same text as after a wrong code, so the answer does not
        // reveal that the code was right.
        EXPECT_EQ(from("192.0.2.1", right), refused("Passcode is mismatch!"));
        EXPECT_EQ(capture.countId(5133), 0);
    }
    EXPECT_EQ(from("192.0.2.2", right), saved());
    // A successful reserve shows that the same address is not locked in the PIN codes' guard.
    // Settling it as NoGuess completes the reservation without counting an attempt there.
    ASSERT_TRUE(tesk::core::PinAttemptGuard::instance().reserve(QStringLiteral("192.0.2.1")));
    tesk::core::PinAttemptGuard::instance().settle(QStringLiteral("192.0.2.1"),
                                                   tesk::core::PinAttemptGuard::Outcome::NoGuess);

    // The guard's time has stood still since the lockout, so this lands exactly on the end of the
    // window, where the client must already be let in again.
    ms += tesk::core::PinAttemptGuard::WindowMs;
    EXPECT_EQ(from("192.0.2.1", right), saved());

    ASSERT_TRUE(QFile::remove(keyFile));
    // Six refusals are more than the five that lock a client, so the success once the file is back
    // shows that none of them was counted.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(from("192.0.2.3", right), refused("Passcode is mismatch!"));
    ASSERT_EQ(files.write(QStringLiteral("totp.key"), QByteArray(reporttest::TOTP_KEY) + "\n"), keyFile);
    EXPECT_EQ(from("192.0.2.3", right), saved()) << "an unreadable key file counts no guess";
}

// One loader serves all rows while the file under it changes, so each run has to go by the file's
// present content. The code is the right one throughout, which leaves the key file as the only
// reason for a refusal.
TEST_F(SaveResultTemplateLogTest, AKeyFileThatCannotBeReadRefusesEveryPasscode)
{
    const QString code = codeAt(NOW);
    const struct
    {
        const char* name;
        std::function<void()> breakKey;
    } cases[] = {
        {"missing", [&] { ASSERT_TRUE(QFile::remove(keyFile)); }},
        {"empty", [&] { files.write(QStringLiteral("totp.key"), "\n"); }},
        {"not Base32", [&] { files.write(QStringLiteral("totp.key"), "GEZD-GNBV\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files.write(QStringLiteral("totp.key"), QByteArray(reporttest::TOTP_KEY));
        // Shows that the restored key works before it is broken, so the refusal that follows comes
        // from the break.
        ASSERT_EQ(save({{"pc", code}, {"level", 4}, {"in", INPUT}}), saved());
        c.breakKey();
        LogCapture capture;
        EXPECT_EQ(save({{"pc", code}, {"level", 4}, {"in", INPUT}}), refused("Passcode is mismatch!"));
        EXPECT_EQ(capture.countId(5133), 0);
    }

    // Without the configuration loader there is no key at all.
    files.write(QStringLiteral("totp.key"), QByteArray(reporttest::TOTP_KEY));
    tesk::ServiceRegistry bare;
    context.m_services = &bare;
    EXPECT_EQ(save({{"pc", code}, {"in", INPUT}}), refused("Passcode is mismatch!"));
}

TEST_F(SaveResultTemplateLogTest, AMissingTemplateIsLoggedEmptyAndARefusalWithoutErrorOutputGoesUnderNoName)
{
    LogCapture capture;
    EXPECT_EQ(save({{"pc", codeAt(NOW)}, {"level", 3}, {"in", QVariantMap{{"template_hash", "ab12"}, {"log", "l"}}}}),
              saved());
    const QList<QString> lines = capture.linesWithId(5132);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(QLatin1String("templateHash='ab12', template='', log='l' [msgid: 5132]")))
        << lines[0].toStdString();

    EXPECT_EQ(save({{"pc", codeAt(NOW - 1)}, {"in", INPUT}}, false), (QVariantMap{{"", "Passcode is mismatch!"}}));
}

// A missing or wrong-typed option ends the run before anything is
// compared: no variable is written.
TEST_F(SaveResultTemplateLogTest, BadOptionsFailTheRunAndWriteNothing)
{
    const QVariantMap good{{"pc", codeAt(NOW)}, {"level", 1}, {"in", INPUT}};
    // An empty passcode belongs here and not with the refusals: it fails as an option, whereas a
    // code one digit short is compared and refused with a text. These runs are started directly
    // because save() expects startBlock to succeed.
    const struct
    {
        const char* name;
        QVariantMap values;
    } cases[] = {
        {"no passcode", {{"level", 1}, {"in", INPUT}}},
        {"an empty passcode", {{"pc", ""}, {"in", INPUT}}},
        {"a level that is no number", {{"pc", codeAt(NOW)}, {"level", "high"}, {"in", INPUT}}},
        {"no input", {{"pc", codeAt(NOW)}}},
        {"a text input", {{"pc", codeAt(NOW)}, {"in", "log"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        context.m_variables = c.values;
        EXPECT_FALSE(coretest::startBlock(QStringLiteral("SaveResultTemplateLog"),
                                          {{"passcode", "&pc"}, {"logLevel", "&level"}, {"input", "&in"},
                                           {"output", "saved"}, {"errorOutput", "refused"}},
                                          context));
        EXPECT_FALSE(context.m_variables.contains(QStringLiteral("saved")));
        EXPECT_FALSE(context.m_variables.contains(QStringLiteral("refused")));
    }
}

} // namespace resulttemplateblocks_test
