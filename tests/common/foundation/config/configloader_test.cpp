/*
 * Tests a loader over an INI file from three sides: reading keys, writing one key without
 * disturbing the rest of the file, and refusing unacceptable files. How a test gets its loader
 * matters. Building it directly from QSettings skips the checks of create(), so such a file can
 * hold undeclared keys or values that create() would refuse; tests of those checks call create()
 * itself. Helpers find the current file through lastName(), so the order of writes counts. A
 * loader sees outside changes after updateConfiguration(), but its own writes at once.
 */
#include "common/foundation/config/configloader.h"

#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/log/logger.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

using tesk::config::ConfigLoader;
using testsupport::expectThrown;
using testsupport::IniFiles;
using testsupport::TestConfigLoader;
using testsupport::Thrown;

namespace {

class ConfigLoaderTest : public testing::Test
{
protected:
    void SetUp() override { Log::Logger::init(); }
    // A fresh logger for whatever runs next in this process.
    void TearDown() override
    {
        Log::Logger::destroy();
        Log::Logger::init();
    }

    // A loader on the file with the given content, as create() opens it.
    std::unique_ptr<ConfigLoader> loaderOn(const QByteArray& content)
    {
        // These settings are gone by the time the loader is used, so it must not depend on a
        // reference to them. Nothing is validated here, which lets tests use keys such as
        // global/name.
        const QSettings settings(files.writeNew(content), QSettings::IniFormat);
        return std::make_unique<ConfigLoader>(settings);
    }

    IniFiles files;
};

// Takes any key and lets the tests write: they are about the file, not about
// the keys of a product.
class PlainLoader : public ConfigLoader
{
public:
    // create() builds a loader from settings and a QString, so the second parameter has to be
    // there although it is not used.
    PlainLoader(const QSettings& settings, const QString&)
        : ConfigLoader(settings)
    {
    }
    // Replaces the key check that create() runs. Encoded values are still refused for this class,
    // so that check does not depend on this function.
    static void validateConfig(const QSettings&) {}

    using ConfigLoader::setValue;
    using ConfigLoader::text;
    using ConfigLoader::value;
};

class ConfigWriterTest : public ConfigLoaderTest
{
protected:
    // Built directly: create() refuses '#' comment lines, which the settings
    // take for malformed, yet a writer must keep them.
    std::unique_ptr<PlainLoader> writerOn(const QString& path)
    {
        return std::make_unique<PlainLoader>(QSettings(path, QSettings::IniFormat), path);
    }

    std::unique_ptr<PlainLoader> writerOn(const QByteArray& content) { return writerOn(files.writeNew(content)); }

    // Reads from disk and not through the loader, so that comments and blanks can be compared as
    // well.
    QByteArray written() const { return files.read(files.lastName()); }
};

using ConfigCheckTest = ConfigLoaderTest;

struct ValueCase
{
    const char* stored;
    Thrown thrown;
    const char* message;
};

struct PlacementCase
{
    const char* name;
    // Null for a missing file.
    const char* before;
    // Group and key with a slash between, or a bare key for one outside any group.
    const char* key;
    const char* after;
};

struct EncodedCase
{
    const char* name;
    const char* content;
    // The key named in the refusal; null when the file is accepted.
    const char* refusedKey;
};

QString encodedMessage(const QString& key, const QString& path)
{
    // Both values go in with one arg() call, so a percent sign and digit inside the key would not
    // be taken for the second placeholder.
    return QStringLiteral("Invalid value of key \"%1\" in file \"%2\": encoded values are not accepted").arg(key, path);
}

} // namespace

TEST_F(ConfigLoaderTest, GetOrThrowReturnsThePresentValue)
{
    const auto loader = loaderOn("[global]\nname=value\n");
    EXPECT_EQ(loader->getOrThrow(QStringLiteral("global/name")).toString(), QStringLiteral("value"));
}

TEST_F(ConfigLoaderTest, GetOrThrowRefusesAbsentAndValuelessKeys)
{
    // QSettings reads @Invalid() as a variant without a value, so two spellings of a valueless key
    // are covered. create() would refuse this file.
    const auto loader = loaderOn("[global]\nempty=\ninvalid=@Invalid()\n");
    expectThrown([&] { loader->getOrThrow(QStringLiteral("global/absent")); }, Thrown::MissingKey,
                 QStringLiteral("Trying to access the following key 'global/absent', but it does not exist"));
    expectThrown([&] { loader->getOrThrow(QStringLiteral("global/empty")); }, Thrown::InvalidValue,
                 QStringLiteral("The following key 'global/empty' exists, but has no value"));
    expectThrown([&] { loader->getOrThrow(QStringLiteral("global/invalid")); }, Thrown::InvalidValue,
                 QStringLiteral("The following key 'global/invalid' exists, but has no value"));
}

TEST_F(ConfigLoaderTest, CommentedKeysAreHiddenButStayInTheFile)
{
    const QByteArray content = "[logger]\n#logfile=/tmp/x.log\nloglevel=info\n";
    {
        // The loader is gone before the file is compared, so anything written on its destruction
        // would show.
        const auto loader = loaderOn(content);
        // QSettings itself holds this key, as it takes # for a normal character; the loader has to
        // filter it out.
        expectThrown([&] { loader->getOrThrow(QStringLiteral("logger/#logfile")); }, Thrown::MissingKey,
                     QStringLiteral("Trying to access the following key 'logger/#logfile', but it does not exist"));
        EXPECT_EQ(loader->getOrThrow(QStringLiteral("logger/loglevel")).toString(), QStringLiteral("info"));
        // Reading the file again must filter again, not bring the commented key back.
        loader->updateConfiguration();
        expectThrown([&] { loader->getOrThrow(QStringLiteral("logger/#logfile")); }, Thrown::MissingKey,
                     QStringLiteral("Trying to access the following key 'logger/#logfile', but it does not exist"));
    }
    EXPECT_EQ(files.read(files.lastName()), content);
}

TEST_F(ConfigLoaderTest, PortValues)
{
    // The range is 1 to 65535 with both ends included, and the text must be a number as a whole:
    // 80x is refused, not read as 80.
    const ValueCase cases[] = {
        {"1", Thrown::Nothing, ""},
        {"65535", Thrown::Nothing, ""},
        {"0", Thrown::InvalidValue, "Invalid port value: 0"},
        {"65536", Thrown::InvalidValue, "Invalid port value: 65536"},
        {"80x", Thrown::InvalidValue, "Invalid port value: 80x"},
        {"-1", Thrown::InvalidValue, "Invalid port value: -1"},
    };
    for (const ValueCase& row : cases) {
        SCOPED_TRACE(row.stored);
        const auto loader = loaderOn(QByteArray("[global]\nport=") + row.stored + '\n');
        if (row.thrown == Thrown::Nothing)
            EXPECT_EQ(loader->getPortValue(QStringLiteral("global/port")), QByteArray(row.stored).toInt());
        else
            expectThrown([&] { loader->getPortValue(QStringLiteral("global/port")); }, row.thrown,
                         QString::fromLatin1(row.message));
    }
}

TEST_F(ConfigLoaderTest, AddressValues)
{
    // An asterisk stands for QHostAddress::Any; otherwise the text must be a literal address.
    // Names are not looked up, so even localhost is invalid.
    const auto loader = loaderOn("[a]\nany=*\nv4=127.0.0.1\nv6=::1\nname=localhost\n");
    EXPECT_EQ(loader->getAddressValue(QStringLiteral("a/any")), QHostAddress(QHostAddress::Any));
    EXPECT_EQ(loader->getAddressValue(QStringLiteral("a/v4")), QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(loader->getAddressValue(QStringLiteral("a/v6")), QHostAddress(QHostAddress::LocalHostIPv6));
    expectThrown([&] { loader->getAddressValue(QStringLiteral("a/name")); }, Thrown::InvalidValue,
                 QStringLiteral("Invalid address: localhost"));
    expectThrown([&] { loader->getAddressValue(QStringLiteral("a/none")); }, Thrown::MissingKey,
                 QStringLiteral("Trying to access the following key 'a/none', but it does not exist"));
}

TEST_F(ConfigLoaderTest, FileChangesAreSeenOnlyAfterUpdateConfiguration)
{
    const auto loader = loaderOn("[global]\nname=first\n");
    // The new content also differs in length, so QSettings can tell that the file has changed even
    // if both writes get the same time stamp.
    files.write(files.lastName(), "[global]\nname=second value\n");
    EXPECT_EQ(loader->getOrThrow(QStringLiteral("global/name")).toString(), QStringLiteral("first"));
    loader->updateConfiguration();
    EXPECT_EQ(loader->getOrThrow(QStringLiteral("global/name")).toString(), QStringLiteral("second value"));
}

TEST_F(ConfigLoaderTest, CreateRefusesAnUnreadableOrUnparsableFile)
{
    // A folder exists but cannot be read as a file, also by root.
    QDir(files.folder()).mkdir(QStringLiteral("folder.conf"));
    const QString folder = files.path(QStringLiteral("folder.conf"));
    expectThrown([&] { ConfigLoader::create<TestConfigLoader>(folder); }, Thrown::Config,
                 QStringLiteral("Can't read config from %1").arg(folder));

    // The section header lacks its closing bracket, which QSettings reports as a format error.
    const QByteArray broken = "[logger\nloglevel=info\n";
    const QString unparsable = files.write(QStringLiteral("broken.conf"), broken);
    expectThrown([&] { ConfigLoader::create<TestConfigLoader>(unparsable); }, Thrown::Config,
                 QStringLiteral("Can't read config from %1").arg(unparsable));
    EXPECT_EQ(files.read(QStringLiteral("broken.conf")), broken);
}

TEST_F(ConfigLoaderTest, CreateOnAMissingFileReadsNoKeysAndCreatesNoFile)
{
    const QString missing = files.path(QStringLiteral("missing.conf"));
    const auto loader = ConfigLoader::create<TestConfigLoader>(missing);
    ASSERT_TRUE(loader);
    EXPECT_EQ(loader->getConfigPath(), missing);
    EXPECT_FALSE(loader->needFileLogging());
    EXPECT_EQ(loader->dataDirectory(), QStringLiteral("/var/lib/testproduct/"));
    EXPECT_FALSE(QFile::exists(missing));
}

TEST_F(ConfigLoaderTest, CreateValidatesBeforeBuilding)
{
    const QByteArray content = "[logger]\nunknown=1\n";
    const QString path = files.write(QStringLiteral("test.conf"), content);
    expectThrown([&] { ConfigLoader::create<TestConfigLoader>(path); }, Thrown::UnknownKey,
                 QStringLiteral("Unknown keys in config: logger/unknown"));
    EXPECT_EQ(files.read(QStringLiteral("test.conf")), content);
}

TEST_F(ConfigWriterTest, SetValueChangesOnlyTheLineOfTheKey)
{
    // Holds the awkward cases: a comment after a value, a commented twin above the real restport,
    // and a group whose last key line is commented.
    const QByteArray original = "; core configuration\n"
                                "# kept by the operator\n"
                                "\n"
                                "[global]\n"
                                "; where the REST side listens\n"
                                "restaddress = 127.0.0.1 ; loopback only\n"
                                "#restport=8008\n"
                                "restport=8007\n"
                                "\n"
                                "# database\n"
                                "[dbserver]\n"
                                "host=db.test\n"
                                "#name=x\n"
                                "\n"
                                "; tuning\n"
                                "[internal]\n"
                                "parallelcount=4\n";
    const auto loader = writerOn(original);

    loader->setValue(QStringLiteral("global/restport"), QStringLiteral("9000"));
    // The blanks around the equals sign and the comment after the value belong to the line and
    // must survive; just the text between them changes.
    loader->setValue(QStringLiteral("global/restaddress"), QStringLiteral("0.0.0.0"));
    QByteArray expected = original;
    // The expected text is changed in step with the file, so later comparisons also prove that
    // earlier writes are still there.
    expected.replace("restport=8007", "restport=9000").replace("= 127.0.0.1 ;", "= 0.0.0.0 ;");
    EXPECT_EQ(written(), expected);

    // There is only a commented name, so a line is added. It goes after the last key line of the
    // group, where #name=x counts as one, and before the blank line.
    loader->setValue(QStringLiteral("dbserver/name"), QStringLiteral("quillon"));
    expected.replace("#name=x\n", "#name=x\nname=quillon\n");
    EXPECT_EQ(written(), expected);

    // Neither group nor key exists: both go to the end of the file after a blank line, and the
    // integer is stored as the text 64.
    loader->setValue(QStringLiteral("cache/size"), 64);
    expected += "\n[cache]\nsize=64\n";
    EXPECT_EQ(written(), expected);

    // No updateConfiguration() in between: the loader that wrote must see its own values.
    EXPECT_EQ(loader->text(QStringLiteral("global/restport")), QStringLiteral("9000"));
    EXPECT_EQ(loader->text(QStringLiteral("global/restaddress")), QStringLiteral("0.0.0.0"));
    EXPECT_EQ(loader->text(QStringLiteral("dbserver/name")), QStringLiteral("quillon"));
    EXPECT_EQ(loader->text(QStringLiteral("cache/size")), QStringLiteral("64"));
    EXPECT_FALSE(loader->value(QStringLiteral("dbserver/#name")).isValid());
}

TEST_F(ConfigWriterTest, SetValuePlacesTheLine)
{
    // The line goes where QSettings will read it back. Of repeated keys the last one wins, so k=1,
    // k=2 becomes k=1, k=v, and a group split over two sections gets the line in the second.
    // QSettings keeps keys without a group under [General], so a bare key lands there when no key
    // precedes the first group, and a group really called General has to be written as [%General].
    const PlacementCase cases[] = {
        {"the value keeps its blanks and trailing comment", "[a]\nk = old ; note\n", "a/k", "[a]\nk = v ; note\n"},
        {"of repeated keys the last is the one read", "[a]\nk=1\nk=2\n", "a/k", "[a]\nk=1\nk=v\n"},
        {"a value over several lines is replaced whole", "[a]\nk=\"x\ny\"\nz=1\n", "a/k", "[a]\nk=v\nz=1\n"},
        {"a key written with escapes", "[a]\nmy%20key=1\n", "a/my key", "[a]\nmy%20key=v\n"},
        {"a new key is escaped", "[a]\n", "a/my key", "[a]\nmy%20key=v\n"},
        {"a commented key of the name stays", "[a]\n#k=x\n", "a/k", "[a]\n#k=x\nk=v\n"},
        {"a group without keys takes it after its header", "[a]\n; none yet\n\n[b]\nx=1\n", "a/k",
         "[a]\nk=v\n; none yet\n\n[b]\nx=1\n"},
        {"a repeated group takes it in its last section", "[a]\nx=1\n[b]\ny=1\n[a]\nz=1\n\n", "a/k",
         "[a]\nx=1\n[b]\ny=1\n[a]\nz=1\nk=v\n\n"},
        {"a last line without line break", "[a]\nx=1", "a/k", "[a]\nx=1\nk=v\n"},
        {"the file's line breaks", "[a]\r\nx=1\r\n", "a/k", "[a]\r\nx=1\r\nk=v\r\n"},
        {"a new group after a blank line", "[a]\nx=1\n\n", "b/k", "[a]\nx=1\n\n[b]\nk=v\n"},
        {"a new group after a last line without break", "[a]\nx=1", "b/k", "[a]\nx=1\n\n[b]\nk=v\n"},
        {"a key without group joins the keys before the first group", "top=1\n\n[a]\nx=1\n", "name",
         "top=1\nname=v\n\n[a]\nx=1\n"},
        {"a key without group and none before the first group", "; comment\n[a]\nx=1\n", "name",
         "; comment\n[a]\nx=1\n\n[General]\nname=v\n"},
        {"a group named General", "", "General/k", "[%General]\nk=v\n"},
        {"a byte order mark stays", "\xef\xbb\xbf[a]\nk=1\n", "a/k", "\xef\xbb\xbf[a]\nk=v\n"},
        {"an empty file", "", "g/k", "[g]\nk=v\n"},
        {"a missing file", nullptr, "g/k", "[g]\nk=v\n"},
    };
    for (const PlacementCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Only the row for the missing file has a null here; setValue() then has to create the
        // file.
        const QString path = row.before ? files.writeNew(row.before) : files.path(QStringLiteral("absent.conf"));
        const auto loader = writerOn(path);
        const QString key = QString::fromLatin1(row.key);
        loader->setValue(key, QStringLiteral("v"));
        // Read past QSettings and without text mode, so line breaks and the byte order mark are
        // compared as they are.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), QByteArray(row.after));
        EXPECT_EQ(loader->text(key), QStringLiteral("v"));
    }
}

TEST_F(ConfigWriterTest, ValuesReadBackAsWritten)
{
    // Texts that INI syntax could change if stored bare: outer blanks, a semicolon that starts a
    // comment, commas that make a list, quotes, backslashes, a leading @ that marks an encoded
    // value. In two of them hex digits follow a control character: NUL stored as \x0 with 1f right
    // after it would read back as the single character \x1f. Splitting the literal after \x01
    // keeps C++ itself from taking ab into the escape.
    const QString values[] = {
        QStringLiteral("plain"),
        QString(),
        QStringLiteral(" leading"),
        QStringLiteral("trailing "),
        QStringLiteral("\ttabs\t"),
        QStringLiteral("a;b"),
        QStringLiteral("a,b"),
        QStringLiteral("a, b"),
        QStringLiteral("=a=b"),
        QStringLiteral("say \"hi\""),
        QStringLiteral("C:\\dir\\"),
        QStringLiteral("\\x40"),
        QStringLiteral("@"),
        QStringLiteral("@at"),
        QStringLiteral("@@twice"),
        QStringLiteral("@Variant(abc)"),
        QStringLiteral("@Invalid()"),
        QStringLiteral("line\nbreak"),
        QStringLiteral("cr\r\nlf"),
        QStringLiteral("\x01" "ab"),
        QStringLiteral("\x1b[0m"),
        QStringLiteral("\x7f"),
        QStringLiteral("nul") + QChar(0) + QStringLiteral("1f"),
        QStringLiteral("[section]"),
        QStringLiteral("#hash"),
        QStringLiteral(";semicolon"),
        QString::fromUtf8("\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80"),
        QStringLiteral("a=b;c,d\"e\\f @g"),
    };
    for (const QString& text : values) {
        // Percent-encoded, because line breaks and control characters would garble the trace.
        SCOPED_TRACE(text.toUtf8().toPercentEncoding().toStdString());
        const auto loader = writerOn(QByteArray("[g]\nother=1\n"));
        loader->setValue(QStringLiteral("g/k"), text);
        EXPECT_EQ(loader->text(QStringLiteral("g/k")), text);

        // A second loader reads the disk through create(), so the stored form must also pass the
        // check for encoded values, even when the text is @Variant(abc).
        const auto fresh = ConfigLoader::create<PlainLoader>(files.path(files.lastName()));
        // Compared as a variant, so the type counts: a,b has to return as one string, not as a
        // list of two.
        EXPECT_EQ(fresh->value(QStringLiteral("g/k")), QVariant(text));
        EXPECT_EQ(fresh->text(QStringLiteral("g/other")), QStringLiteral("1"));
    }
}

TEST_F(ConfigWriterTest, QuickWritesOfSameLengthAreAllSeen)
{
    const auto loader = writerOn(QByteArray("[a]\nk=0\n"));
    // Several writes fall within one tick of the file-system clock.
    for (int i = 1; i <= 40; ++i) {
        // One digit per write keeps the file size constant, so size cannot give the change away,
        // while neighbouring writes differ in value.
        const QString text = QString::number(i % 10);
        loader->setValue(QStringLiteral("a/k"), text);
        ASSERT_EQ(loader->text(QStringLiteral("a/k")), text) << "write " << i;
    }
}

TEST_F(ConfigWriterTest, SetValueReplacesTheFileKeepingItsMode)
{
    const auto loader = writerOn(QByteArray("[a]\nk=0\n"));
    const QString path = files.path(files.lastName());
    // Qt reports the current user's rights next to the owner's, so both are listed. On Unix this
    // is mode 0640; a replacement file with rights for others would be noticed.
    const QFileDevice::Permissions mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                                          | QFileDevice::WriteUser | QFileDevice::ReadGroup;
    ASSERT_TRUE(QFile::setPermissions(path, mode));

    loader->setValue(QStringLiteral("a/k"), QStringLiteral("1"));
    EXPECT_EQ(QFile::permissions(path), mode);
    // Neither a temporary file nor a lock file of the settings stays behind.
    EXPECT_EQ(QDir(files.folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{files.lastName()});
}

TEST_F(ConfigWriterTest, SetValueThrowsWhenTheFileCannotBeWritten)
{
    // The folder named absent does not exist, so the file cannot be created. Building the loader
    // still works, and the failure must come from setValue().
    const QString path = files.path(QStringLiteral("absent/test.conf"));
    const auto loader = writerOn(path);
    // Caught by hand because just the start of the message is compared; the text after the colon
    // is left open.
    try {
        loader->setValue(QStringLiteral("a/k"), QStringLiteral("1"));
        ADD_FAILURE() << "nothing thrown";
    } catch (const tesk::ConfigException& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("Could not write file \"%1\": ").arg(path)))
            << e.message().toStdString();
    }
    // The failed write must not leave the value in memory, or the loader would disagree with the
    // disk.
    EXPECT_FALSE(loader->value(QStringLiteral("a/k")).isValid());
}

TEST_F(ConfigCheckTest, CreateRefusesEncodedValues)
{
    // What counts is the value after unescaping: \x40 and \100 both mean 64, the code of @, so
    // they are refused like a plain @. The marker has to open the value or a list element; behind
    // a blank inside quotes it is ordinary text. Its letter case matters, and @@ stands for a
    // literal @. Two backslashes before x40 make one literal backslash, so no @ arises. A key
    // behind # is checked, as QSettings reads it, but text after a semicolon is not.
    const EncodedCase cases[] = {
        {"byte array", "[internal]\nfoo=@ByteArray(abc)\n", "internal/foo"},
        {"string", "[internal]\nfoo=@String(abc)\n", "internal/foo"},
        {"variant", "[internal]\nfoo=@Variant(abc)\n", "internal/foo"},
        {"date and time", "[internal]\nfoo=@DateTime(abc)\n", "internal/foo"},
        {"rectangle", "[internal]\nfoo=@Rect(1 2 3 4)\n", "internal/foo"},
        {"size", "[internal]\nfoo=@Size(1 2)\n", "internal/foo"},
        {"point", "[internal]\nfoo=@Point(1 2)\n", "internal/foo"},
        {"invalid", "[internal]\nfoo=@Invalid()\n", "internal/foo"},
        {"quoted", "[internal]\nfoo=\"@Variant(abc)\"\n", "internal/foo"},
        {"after blanks", "[internal]\nfoo =   @Variant(abc)\n", "internal/foo"},
        {"list element", "[internal]\nfoo=a, @Variant(abc)\n", "internal/foo"},
        {"quoted list element", "[internal]\nfoo=a,\"@Size(1 2)\",b\n", "internal/foo"},
        {"list element on a continued line", "[internal]\nfoo=a,\\\n@Size(1 2)\n", "internal/foo"},
        {"hexadecimal escape", "[internal]\nfoo=\\x40Variant(abc)\n", "internal/foo"},
        {"long hexadecimal escape", "[internal]\nfoo=\\x0040Variant(abc)\n", "internal/foo"},
        {"octal escape", "[internal]\nfoo=\\100Variant(abc)\n", "internal/foo"},
        {"escape in a list element", "[internal]\nfoo=a,\\x40Point(1 2)\n", "internal/foo"},
        {"commented key", "[internal]\nok=1\n#foo=@Variant(abc)\n", "internal/#foo"},
        {"key without group", "top=@String(x)\n[internal]\nok=1\n", "top"},
        {"key written with escapes", "[internal]\nmy%20key=@Rect(1 2 3 4)\n", "internal/my key"},
        {"literal at", "[internal]\nfoo=@@Variant(abc)\nbar=@@literal\n", nullptr},
        {"at inside", "[internal]\nfoo=mail@example.test\n", nullptr},
        {"at without marker", "[internal]\nfoo=@lead\n", nullptr},
        {"marker of another case", "[internal]\nfoo=@variant(abc)\n", nullptr},
        {"blank inside quotes", "[internal]\nfoo=\" @Variant(abc)\"\n", nullptr},
        {"escaped backslash", "[internal]\nfoo=\\\\x40Variant(abc)\n", nullptr},
        {"in a trailing comment", "[internal]\nfoo=1 ; @Variant(abc)\n", nullptr},
        {"in a comment line", "[internal]\n; foo=@Variant(abc)\nfoo=1\n", nullptr},
    };
    for (const EncodedCase& row : cases) {
        SCOPED_TRACE(row.name);
        const QString path = files.writeNew(row.content);
        if (row.refusedKey) {
            expectThrown([&] { ConfigLoader::create<PlainLoader>(path); }, Thrown::Config,
                         encodedMessage(QString::fromUtf8(row.refusedKey), path));
            continue;
        }
        // The accepted rows give internal/foo a value without a comma, so a string and not a list
        // is the right type for them.
        const auto loader = ConfigLoader::create<PlainLoader>(path);
        // Read as plain text, not decoded.
        EXPECT_EQ(loader->value(QStringLiteral("internal/foo")).metaType(), QMetaType::fromType<QString>());
    }
}

TEST_F(ConfigCheckTest, UpdateConfigurationRefusesEncodedValuesAndKeepsTheSettings)
{
    const auto loader = ConfigLoader::create<PlainLoader>(files.writeNew("[internal]\nfoo=1\n"));
    const QString path = files.path(files.lastName());
    files.write(files.lastName(), "[internal]\nfoo=@Variant(abc)\n");
    expectThrown([&] { loader->updateConfiguration(); }, Thrown::Config,
                 encodedMessage(QStringLiteral("internal/foo"), path));
    // The refused content must not replace the settings in use.
    EXPECT_EQ(loader->text(QStringLiteral("internal/foo")), QStringLiteral("1"));

    // A refusal is not final: once the file is acceptable again, the next update takes it.
    files.write(files.lastName(), "[internal]\nfoo=22\n");
    loader->updateConfiguration();
    EXPECT_EQ(loader->text(QStringLiteral("internal/foo")), QStringLiteral("22"));
}

TEST(ConfigLoaderValueTextTest, ListsComeBackCommaJoined)
{
    // The reverse of the split that QSettings makes at unquoted commas, so a list can be handled
    // as one text.
    EXPECT_EQ(ConfigLoader::valueText(QStringList{QStringLiteral("a"), QStringLiteral("b")}), QStringLiteral("a,b"));
    EXPECT_EQ(ConfigLoader::valueText(QVariant(42)), QStringLiteral("42"));
    // An invalid variant gives an empty text, not an error.
    EXPECT_EQ(ConfigLoader::valueText(QVariant()), QString());
}
