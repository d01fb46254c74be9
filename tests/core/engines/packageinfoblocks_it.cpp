// The package information blocks run directly on a context of the real
// core update pool over PostgreSQL, with records the test stores and
// descriptors it writes and signs.

#include "enginekernelblocksfixture.h"

#include "core/engines/packageinfoblocks.h"
#include "support/thrown.h"

namespace packageinfoblocks_it {

using namespace enginekernelblockstest;

// A descriptor's data document: its engine, "db_api" line (empty for none)
// and files.
QByteArray descriptorDocument(const char* contentType, const QByteArray& dbApiLine, const QStringList& files)
{
    QByteArray document = "---\narchive:\n  hash: '" + updatetest::sha256Hex("").toLatin1()
                        + "'\n  name: package.zip\n  size: 0\n  url: package.zip\ncontent_type: " + contentType
                        + "\nupdate_method: archive\n" + dbApiLine
                        + "package_version: '5.0'\nengine:\n  name: X\n  id: x_5_linux\n  type: av\nfiles:\n";
    for (const QString& file : files)
        document += "  - name: '" + file.toUtf8() + "'\n    hash: '" + updatetest::sha256Hex("x").toLatin1()
                  + "'\n    size: 1\n";
    return document + "...\n";
}

const QStringList ENGINE_SUFFIXES{".archive", ".descriptor", ".id", ".type", ".downloadTime", ".version",
                                  ".state", ".custom", ".customDbUpdatable", ".dbApi", ".platform"};
const QStringList DATABASE_SUFFIXES{".archive", ".descriptor", ".folder", ".generated", ".id", ".downloadTime",
                                    ".version", ".state", ".platform", ".type", ".dbApi"};

class PackageInfoBlocksIT : public EngineKernelBlocksIT
{
protected:
    void SetUp() override
    {
        EngineKernelBlocksIT::SetUp();
        if (HasFatalFailure())
            return;
        context.m_services = &services;
        newLines();
    }

    // The record and its folder with a descriptor; unsigned when asked.
    void storedPackage(const Row& row, const QByteArray& document, bool signedDocument = true)
    {
        insert(QList<Row>{row});
        const QString folder
            = (row.store == 1 ? av() : db()) + u'/' + QString::fromLatin1(row.folder);
        ASSERT_TRUE(QDir().mkpath(folder));
        updatetest::writeFile(folder + QStringLiteral("/packagedescriptor.yml"),
                              signedDocument ? updatetest::signedDescriptor(document) : document);
    }

    template <typename Block>
    bool runBlock(const QVariantMap& variables, const QVariantMap& options)
    {
        context.m_variables = variables;
        return coretest::runBlockDirectly<Block>(context, options);
    }

    // The message of what the block threw; "no exception" for none.
    template <typename Block>
    QString thrown(const QVariantMap& variables, const QVariantMap& options)
    {
        return testsupport::thrownMessage([&] { runBlock<Block>(variables, options); });
    }

    // The names written under "pkg", without the prefix, in suffix order.
    QStringList written(const QStringList& suffixes) const
    {
        QStringList names;
        for (const QString& suffix : suffixes) {
            if (context.m_variables.contains(QStringLiteral("pkg") + suffix))
                names.append(suffix);
        }
        return names;
    }

    QVariant value(const char* suffix) const { return context.m_variables.value(QStringLiteral("pkg") + suffix); }

    updatetest::ScopedSignerCertificate signer;
    tesk::workflow::WorkflowContext context;
};

const QVariantMap ENGINE_OPTIONS{{"output", "pkg"}, {"state", "&state"}, {"engine", "&engine"}, {"version", "&version"}};
const QVariantMap DATABASE_OPTIONS{{"output", "pkg"}, {"state", "&state"}, {"engine", "&engine"}};
const QByteArray DB_API = "db_api: 3\n";

TEST_F(PackageInfoBlocksIT, AnEnginePackageIsPublishedAsFlatVariablesWithAbsolutePaths)
{
    storedPackage({1, "x_5_linux", "5.0", "x5", PackageState::production, 1700000000123, "package.zip", "X", "av"},
                  descriptorDocument("engine", DB_API, {"engine.bin"}));
    // The record as stored, not the option's id, whatever version part it has.
    ASSERT_TRUE(runBlock<tesk::core::GetEngineInfoBlock>({{"engine", "x_7_linux"}, {"state", "production"}},
                                                         ENGINE_OPTIONS));
    const QString folder = QDir(av()).absoluteFilePath(QStringLiteral("x5"));
    EXPECT_EQ(value(".archive"), QVariant(folder + QStringLiteral("/package.zip")));
    EXPECT_EQ(value(".descriptor"), QVariant(folder + QStringLiteral("/packagedescriptor.yml")));
    EXPECT_EQ(value(".id"), QVariant("x_5_linux"));
    EXPECT_EQ(value(".type"), QVariant("av"));
    EXPECT_EQ(value(".downloadTime"), QVariant(quint64(1700000000123)));
    EXPECT_EQ(value(".version"), QVariant("5.0"));
    EXPECT_EQ(value(".state"), QVariant("production"));
    EXPECT_EQ(value(".custom"), QVariant(false));
    EXPECT_EQ(value(".customDbUpdatable"), QVariant(false));
    EXPECT_EQ(value(".dbApi"), QVariant(3));
    EXPECT_EQ(value(".platform"), QVariant("linux"));
    EXPECT_FALSE(context.m_variables.contains("pkg"));
    const QList<QString> lines = capture.linesWithId(299);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("output='pkg', archive='x5/package.zip', "
                                                 "descriptor='x5/packagedescriptor.yml', id='x_5_linux', "
                                                 "state='3', downloadTime='1700000000123', version='5.0', "
                                                 "type='av', custom='false', customDbUpdatable='false'")))
        << lines[0].toStdString();

    // A version filter, and a state or version that finds nothing.
    EXPECT_TRUE(runBlock<tesk::core::GetEngineInfoBlock>(
        {{"engine", "x_5_linux"}, {"state", "production"}, {"version", "5.0"}}, ENGINE_OPTIONS));
    const QVariantMap misses[] = {{{"engine", "x_5_linux"}, {"state", "production"}, {"version", "4.0"}},
                                  {{"engine", "x_5_linux"}, {"state", "staging"}},
                                  {{"engine", "y_5_linux"}, {"state", "production"}}};
    for (const QVariantMap& variables : misses) {
        EXPECT_FALSE(runBlock<tesk::core::GetEngineInfoBlock>(variables, ENGINE_OPTIONS));
        EXPECT_EQ(context.m_variables, variables);
    }
    EXPECT_EQ(capture.countId(298), 3);
}

TEST_F(PackageInfoBlocksIT, AStateNameOutsideTheTableWritesNothing)
{
    storedPackage({1, "x_5_linux", "5.0", "x5", PackageState::production, 100, "package.zip"},
                  descriptorDocument("engine", DB_API, {"engine.bin"}));
    storedPackage({2, "x_5_linux", "2026.1", "d1", PackageState::production, 100, "package.zip"},
                  descriptorDocument("database", DB_API, {"db.bin"}));
    for (const char* state : {"Production", "3", "production ", "none"}) {
        SCOPED_TRACE(state);
        const QVariantMap variables{{"engine", "x_5_linux"}, {"state", state}};
        EXPECT_FALSE(runBlock<tesk::core::GetEngineInfoBlock>(variables, ENGINE_OPTIONS));
        EXPECT_EQ(context.m_variables, variables);
        EXPECT_FALSE(runBlock<tesk::core::GetDatabaseInfoBlock>(variables, DATABASE_OPTIONS));
        EXPECT_EQ(context.m_variables, variables);
    }
    for (quint64 id : {297, 425}) {
        const QList<QString> lines = capture.linesWithId(id);
        ASSERT_EQ(lines.size(), 4);
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("[WARNING"))) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QStringLiteral("Option state is not valid type.")));
    }
}

TEST_F(PackageInfoBlocksIT, TheCustomFlagsFollowTheScriptsTheDescriptorLists)
{
    const struct
    {
        QStringList files;
        bool custom;
        bool customDbUpdatable;
    } cases[] = {
        {{"engine.bin"}, false, false},
        {{"yvo_preinstall.bat"}, true, false},
        {{"yvo_preinstall.bat.old"}, true, false},
        {{"Yvo_preinstall.bat"}, false, false},
        {{"yvo_preupdate.bat"}, false, false},
        {{"yvo_preupdate.bat", "yvo_postupdate.bat"}, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files.join(u',').toStdString());
        const QByteArray folder = "c" + QByteArray::number(++n);
        const QByteArray engineId = "c" + QByteArray::number(n) + "_1_linux";
        storedPackage({1, engineId.constData(), "1.0", folder.constData(), PackageState::downloaded, 100},
                      descriptorDocument("engine", DB_API, c.files));
        ASSERT_TRUE(runBlock<tesk::core::GetEngineInfoBlock>(
            {{"engine", QString::fromLatin1(engineId)}, {"state", "downloaded"}}, ENGINE_OPTIONS));
        EXPECT_EQ(value(".custom"), QVariant(c.custom));
        EXPECT_EQ(value(".customDbUpdatable"), QVariant(c.customDbUpdatable));
    }
}

TEST_F(PackageInfoBlocksIT, AnEngineDescriptorThatFailsStopsAtTheVariablesWrittenBeforeIt)
{
    const QStringList seven = ENGINE_SUFFIXES.mid(0, 7);
    // Fields that do not parse: ERROR 1042 and false.
    storedPackage({1, "a_1_linux", "1.0", "a1", PackageState::production, 100, "package.zip"},
                  descriptorDocument("engine", {}, {"engine.bin"}));
    EXPECT_FALSE(runBlock<tesk::core::GetEngineInfoBlock>({{"engine", "a_1_linux"}, {"state", "production"}},
                                                          ENGINE_OPTIONS));
    EXPECT_EQ(written(ENGINE_SUFFIXES), seven);
    const QList<QString> lines = capture.linesWithId(1042);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("[ERROR"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("descriptorPath='%1/a1/packagedescriptor.yml'")
                                      .arg(QDir(av()).absolutePath())));

    // A signature that does not verify, or no descriptor: the exception
    // leaves the block; an engine descriptor is never read unsigned.
    storedPackage({1, "b_1_linux", "1.0", "b1", PackageState::production, 100, "package.zip", "", "", true},
                  descriptorDocument("engine", DB_API, {"engine.bin"}), false);
    insert(QList<Row>{{1, "m_1_linux", "1.0", "m1", PackageState::production, 100, "package.zip"}});
    for (const char* engine : {"b_1_linux", "m_1_linux"}) {
        SCOPED_TRACE(engine);
        EXPECT_NE(thrown<tesk::core::GetEngineInfoBlock>({{"engine", engine}, {"state", "production"}},
                                                         ENGINE_OPTIONS),
                  QStringLiteral("no exception"));
        EXPECT_EQ(written(ENGINE_SUFFIXES), seven);
    }
    EXPECT_EQ(capture.countId(1042), 1);
}

TEST_F(PackageInfoBlocksIT, AnIdThatIsNotNameNumberPlatformThrowsAfterWhatCameBefore)
{
    const struct
    {
        const char* engineId;
        const char* message;
    } cases[] = {
        {"two_linux", "PackageDescriptor: Invalid engine_id 'two_linux'"},
        {"n_x_linux", "PackageDescriptor: Engine interface API version is not a number 'x'"},
        {"p_1_plan9", "PackageDescriptor: Invalid engine platform 'plan9'"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engineId);
        const QByteArray folder = "i" + QByteArray::number(++n);
        storedPackage({1, c.engineId, "1.0", folder.constData(), PackageState::production, 100, "package.zip"},
                      descriptorDocument("engine", DB_API, {"engine.bin"}));
        // No descriptor at all for the database: its id is read first.
        insert(QList<Row>{{2, c.engineId, "2026.1", folder.constData(), PackageState::production, 100}});
        const QVariantMap variables{{"engine", c.engineId}, {"state", "production"}};
        EXPECT_EQ(thrown<tesk::core::GetEngineInfoBlock>(variables, ENGINE_OPTIONS), QLatin1String(c.message));
        EXPECT_EQ(written(ENGINE_SUFFIXES), ENGINE_SUFFIXES.mid(0, 10));
        EXPECT_EQ(thrown<tesk::core::GetDatabaseInfoBlock>(variables, DATABASE_OPTIONS), QLatin1String(c.message));
        EXPECT_EQ(written(DATABASE_SUFFIXES), DATABASE_SUFFIXES.mid(0, 4));
    }
}

TEST_F(PackageInfoBlocksIT, ADatabasePackageIsPublishedAndAGeneratedOneReadUnsigned)
{
    storedPackage({2, "x_5_linux", "2026.1", "d1", PackageState::production, 42, "package.zip", "X", "av"},
                  descriptorDocument("database", DB_API, {"db.bin"}));
    ASSERT_TRUE(runBlock<tesk::core::GetDatabaseInfoBlock>({{"engine", "x_5_linux"}, {"state", "production"}},
                                                           DATABASE_OPTIONS));
    const QString folder = QDir(db()).absoluteFilePath(QStringLiteral("d1"));
    EXPECT_EQ(written(DATABASE_SUFFIXES), DATABASE_SUFFIXES);
    EXPECT_EQ(value(".archive"), QVariant(folder + QStringLiteral("/package.zip")));
    EXPECT_EQ(value(".descriptor"), QVariant(folder + QStringLiteral("/packagedescriptor.yml")));
    EXPECT_EQ(value(".folder"), QVariant(folder));
    EXPECT_EQ(value(".generated"), QVariant(false));
    EXPECT_EQ(value(".id"), QVariant("x_5_linux"));
    EXPECT_EQ(value(".downloadTime"), QVariant(quint64(42)));
    EXPECT_EQ(value(".version"), QVariant("2026.1"));
    EXPECT_EQ(value(".state"), QVariant("production"));
    EXPECT_EQ(value(".platform"), QVariant("linux"));
    EXPECT_EQ(value(".type"), QVariant("av"));
    EXPECT_EQ(value(".dbApi"), QVariant(3));
    const QList<QString> lines = capture.linesWithId(427);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("archive='d1/package.zip', descriptor='d1/packagedescriptor.yml', "
                                                 "id='x_5_linux', state='3', downloadTime='42', version='2026.1'")))
        << lines[0].toStdString();

    storedPackage({2, "g_1_linux", "1", "g1", PackageState::downloaded, 42, "package.zip", "", "", true},
                  descriptorDocument("database", DB_API, {"db.bin"}), false);
    ASSERT_TRUE(runBlock<tesk::core::GetDatabaseInfoBlock>({{"engine", "g_1_linux"}, {"state", "downloaded"}},
                                                           DATABASE_OPTIONS));
    EXPECT_EQ(value(".generated"), QVariant(true));
    EXPECT_EQ(value(".dbApi"), QVariant(3));

    const QVariantMap missing{{"engine", "y_5_linux"}, {"state", "production"}};
    EXPECT_FALSE(runBlock<tesk::core::GetDatabaseInfoBlock>(missing, DATABASE_OPTIONS));
    EXPECT_EQ(context.m_variables, missing);
    EXPECT_EQ(capture.countId(426), 1);
}

TEST_F(PackageInfoBlocksIT, ADatabaseDescriptorThatFailsIsReportedByThePackagesState)
{
    const struct
    {
        const char* engineId;
        PackageState state;
        const char* stateName;
        QByteArray document;
        bool signedDocument;
    } cases[] = {
        {"u_1_linux", PackageState::downloaded, "downloaded", descriptorDocument("database", DB_API, {"db.bin"}),
         false},
        {"v_1_linux", PackageState::production, "production", descriptorDocument("database", DB_API, {"db.bin"}),
         false},
        {"w_1_linux", PackageState::downloading, "downloading", descriptorDocument("database", {}, {"db.bin"}), true},
        {"z_1_linux", PackageState::staging, "staging", descriptorDocument("database", {}, {"db.bin"}), true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engineId);
        const QByteArray folder = "f" + QByteArray::number(++n);
        storedPackage({2, c.engineId, "1", folder.constData(), c.state, 42, "package.zip"}, c.document,
                      c.signedDocument);
        EXPECT_FALSE(runBlock<tesk::core::GetDatabaseInfoBlock>({{"engine", c.engineId}, {"state", c.stateName}},
                                                                DATABASE_OPTIONS));
        EXPECT_EQ(written(DATABASE_SUFFIXES), DATABASE_SUFFIXES.mid(0, 4));
    }
    // INFO 4756 shares its number with the missing-service warning; the
    // level and the text tell them apart.
    const QList<QString> unfinished = capture.linesWithId(4756);
    ASSERT_EQ(unfinished.size(), 2);
    for (const QString& line : unfinished) {
        EXPECT_TRUE(line.startsWith(QStringLiteral("[INFO"))) << line.toStdString();
        EXPECT_TRUE(line.contains(QStringLiteral("Parsing metadescriptor unsuccessfully. Metadescriptor's download "
                                                 "has not finished yet, message='")));
    }
    const QList<QString> failed = capture.linesWithId(4757);
    ASSERT_EQ(failed.size(), 2);
    EXPECT_TRUE(failed[0].startsWith(QStringLiteral("[WARNING"))) << failed[0].toStdString();
    EXPECT_TRUE(failed[0].contains(QStringLiteral("Parsing metadescriptor unsuccessfully, message='")));
}

TEST_F(PackageInfoBlocksIT, WithoutThePoolNothingIsWritten)
{
    tesk::ServiceRegistry bare;
    context.m_services = &bare;
    const QVariantMap variables{{"engine", "x_5_linux"}, {"state", "production"}};
    EXPECT_FALSE(runBlock<tesk::core::GetEngineInfoBlock>(variables, ENGINE_OPTIONS));
    EXPECT_FALSE(runBlock<tesk::core::GetDatabaseInfoBlock>(variables, DATABASE_OPTIONS));
    EXPECT_EQ(context.m_variables, variables);
    const QList<QString> lines = capture.linesWithId(4756);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("[WARNING"))) << lines[0].toStdString();
}

TEST_F(PackageInfoBlocksIT, TheRegistryMakesBothBlocks)
{
    const auto made = [&](const char* name) {
        return std::unique_ptr<tesk::workflow::BaseWorkflowBlock>(
            registry.createWorkflowBlock(QString::fromLatin1(name), context));
    };
    EXPECT_TRUE(dynamic_cast<tesk::core::GetEngineInfoBlock*>(made("GetEngineInfo").get()));
    EXPECT_TRUE(dynamic_cast<tesk::core::GetDatabaseInfoBlock*>(made("GetDatabaseInfo").get()));
}

} // namespace packageinfoblocks_it
