/*
 * Runs PackageDescriptor on descriptor files in a temporary folder and checks the members, log
 * lines, hash and cache entries that result. Tests of single rules alter one valid text with
 * replaced(), sign and store it with written(), then construct and parse a descriptor from the
 * returned path. The constructor takes that path and a flag that skips the signature check;
 * parse() then reads the keys into members. fromCache() does both steps and keeps the result in
 * one shared cache, which the fixture empties after each test. The last tests check text
 * conversion and id splitting without a file.
 */
#include "update/packagedescriptor.h"

#include "support/updatetestsupport.h"

#include "support/qtprinters.h"
#include "support/thrown.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace packagedescriptortest {

using tesk::update::ContentType;
using tesk::update::EngineType;
using tesk::update::FileInfo;
using tesk::update::PackageDescriptor;
using tesk::update::PackageInfo;
using tesk::update::PackagePlatform;
using tesk::update::UpdateMethod;
using testsupport::thrownMessage;

// Has to stay above baseline: objects at namespace scope in one file are initialised in the order
// of their definition, and baseline copies this text while it is being built. 64 is the number of
// hex digits in a SHA-256 digest, which the file update method insists on.
const QByteArray engineHash = QByteArray(64, 'a');
const QString engineHashText = QString::fromLatin1(engineHash);

// An engine package of two files, the second a link.
const QByteArray baseline = "---\n"
                            "archive:\n"
                            "  hash: "
                            + QByteArray(64, 'f')
                            + "\n"
                              "  name: package.zip\n"
                              "  size: 1024\n"
                              "  url: https://updates.test/av/package.zip\n"
                              "content_type: engine\n"
                              "update_method: archive\n"
                              "db_api: 3\n"
                              "package_version: 2.1.0\n"
                              "engine:\n"
                              "  name: Test AV\n"
                              "  id: av_12_linux\n"
                              "  type: av\n"
                              "files:\n"
                              "  - hash: "
                            + engineHash
                            + "\n"
                              "    name: engine.so\n"
                              "    size: 10\n"
                              "    url: https://updates.test/av/engine.so\n"
                              "    flags: exec\n"
                              "  - hash: link\n"
                              "    name: yvo_preinstall.bat\n"
                              "    size: 0\n"
                              "    url: https://updates.test/av/yvo_preinstall.bat\n"
                              "...\n";

// Applies the changes in order, so a later pair sees the result of the earlier ones, and replaces
// each occurrence of a text, not just the first. A search text must therefore be narrow enough:
// "size: 10\n" hits one file entry, while "size: 10" without the newline would also hit the
// archive's "size: 1024". The text comes in by value, so baseline itself stays unchanged.
QByteArray replaced(QByteArray text, const QList<std::pair<QByteArray, QByteArray>>& changes)
{
    for (const auto& [from, to] : changes) {
        // Without this check a misspelt search text would leave the descriptor as it was, and the
        // case would quietly test the baseline. The failure is recorded and the loop goes on.
        EXPECT_TRUE(text.contains(from)) << from.constData();
        text.replace(from, to);
    }
    return text;
}

class PackageDescriptorTest : public ::testing::Test
{
protected:
    // The cache is static and outlives the fixture, so its entries would otherwise carry over into
    // the next test of the same process, after the files they came from have been deleted.
    void TearDown() override { PackageDescriptor::freeCache(); }

    // The path of a new descriptor file holding the signed data document.
    QString written(const QByteArray& dataDocument, const QString& name = QStringLiteral("packagedescriptor.yml"))
    {
        // The counter makes each path new within the test, for example "1-packagedescriptor.yml"
        // and then "2-packagedescriptor.yml". Two calls with the same name thus neither overwrite
        // each other's file nor meet in the cache, which goes by path.
        const QString path = m_folder.filePath(QString::number(++m_files) + u'-' + name);
        updatetest::writeFile(path, updatetest::signedDescriptor(dataDocument));
        return path;
    }

    // Deleted with its files when the fixture is destroyed, which happens after TearDown().
    QTemporaryDir m_folder;
    int m_files = 0;
    updatetest::ScopedSignerCertificate m_trusted;
};

TEST_F(PackageDescriptorTest, ADescriptorIsReadIntoItsMembers)
{
    // false asks for the signature check, which the constructor carries out; true skips it. The
    // members checked below are filled by the separate parse() call.
    PackageDescriptor descriptor(written(baseline), false);
    descriptor.parse();
    EXPECT_EQ(descriptor.archive.hash, QString(64, u'f'));
    EXPECT_EQ(descriptor.archive.name, QStringLiteral("package.zip"));
    EXPECT_EQ(descriptor.archive.size, 1024);
    EXPECT_EQ(descriptor.archive.url, QStringLiteral("https://updates.test/av/package.zip"));
    // The baseline archive has no flags key, and that is not an error. QString compares null and
    // empty as equal, so this check accepts either.
    EXPECT_EQ(descriptor.archive.flags, QString());
    EXPECT_EQ(descriptor.contentType, ContentType::Engine);
    EXPECT_EQ(descriptor.updateMethod, UpdateMethod::Archive);
    EXPECT_EQ(descriptor.dbApi, 3);
    EXPECT_EQ(descriptor.packageVersion, QStringLiteral("2.1.0"));
    EXPECT_EQ(descriptor.engine.name, QStringLiteral("Test AV"));
    EXPECT_EQ(descriptor.engine.id, QStringLiteral("av_12_linux"));
    EXPECT_EQ(descriptor.engine.type, QStringLiteral("av"));
    // The version and the platform have no keys of their own: both are cut out of the id, where
    // "av_12_linux" gives 12 and linux. The type does have its own key and is read from there.
    EXPECT_EQ(descriptor.engine.interfaceApiVersion, 12u);
    EXPECT_EQ(descriptor.engine.platform, PackagePlatform::linux);
    // The default for a descriptor that has no database_dir key. A key that is present but empty
    // gives the text "null" instead.
    EXPECT_EQ(descriptor.databaseDir, QStringLiteral("database"));
    EXPECT_FALSE(descriptor.ignoreEicarTest);
    EXPECT_FALSE(descriptor.nimbraOnlyEngine);
    ASSERT_EQ(descriptor.files.size(), 2);
    // Archive-method packages name no file URLs.
    EXPECT_EQ(descriptor.files[0].url, QString());
    EXPECT_EQ(descriptor.files[0].flags, QStringLiteral("exec"));
    EXPECT_EQ(descriptor.files[0].size, 10);
    EXPECT_EQ(descriptor.files[1].hash, QStringLiteral("link"));
    EXPECT_EQ(descriptor.files[1].flags, QString());
}

struct Case
{
    const char* name;
    // Pairs of search text and replacement for replaced(), applied from first to last.
    QList<std::pair<QByteArray, QByteArray>> changes;
    // The message of the exception; for a descriptor that parsed, "parsed"
    // followed by what `shown` gives of it.
    QString expected;
    // Called after a parse without an exception, so it may rely on filled members. If left unset,
    // a successful parse gives just "parsed".
    std::function<QString(const PackageDescriptor&)> shown = nullptr;
};

QString identity(const PackageDescriptor& d)
{
    // The platform prints as its enum number: in the cases below linux shows as 1, windows as 2
    // and mac as 4.
    return QStringLiteral("%1 %2").arg(d.engine.interfaceApiVersion).arg(int(d.engine.platform));
}

QString eicarAndNimbra(const PackageDescriptor& d)
{
    return QString(QVariant(d.ignoreEicarTest).toString() + u' ' + QVariant(d.nimbraOnlyEngine).toString());
}

QString fileCount(const PackageDescriptor& d)
{
    return QString::number(d.files.size());
}

QString firstFile(const PackageDescriptor& d)
{
    // Needs at least one entry in the list, as operator[] does not allow an index past the end.
    // Cases that remove the files use fileCount() instead.
    const FileInfo& f = d.files[0];
    // An empty field leaves two bars side by side: with the archive method, the url is dropped and
    // the text reads name, hash, nothing, 10, exec.
    return QStringLiteral("%1|%2|%3|%4|%5").arg(f.name, f.hash, f.url).arg(f.size).arg(f.flags);
}

const QByteArray fileMethod = "update_method: file";

// The update method decides how strictly file entries are read. With "archive" the url is ignored
// and may be missing, the hash may be free text, and the name has to be a plain file name. With
// "file" the url is required, the hash has to be 64 hex digits in either case or "link", and the
// name may contain folders as long as it does not leave the package folder. The archive's own name
// has to be a plain file name in the cases shown, unless the key has no value, which reads as
// "null".
TEST_F(PackageDescriptorTest, EveryKeyIsReadAsItsTypeAndTableSay)
{
    const QString badConversion = QStringLiteral("PackageDescriptor is invalid. reason='bad conversion'");
    // Runs to the end of the text and so includes the closing "...\n", which each replacement has
    // to add again.
    const QByteArray filesPart = baseline.mid(baseline.indexOf("files:\n"));
    // Skips the 4 characters of "---\n" and stops just before content_type, so the part includes
    // its last newline and a replacement needs one too.
    const QByteArray archivePart = baseline.mid(4, baseline.indexOf("content_type") - 4);
    // Goes first in a case's list of changes and switches the descriptor to the stricter rules for
    // file entries.
    const std::pair<QByteArray, QByteArray> toFileMethod {"update_method: archive", fileMethod};
    // Empty parts of an id are skipped: "av__12___linux" still splits into av, 12 and linux,
    // whereas "av_linux" has two parts and "av_12_linux_x" four, and both are refused. The version
    // has to fit 32 unsigned bits, so 4294967295 passes and 4294967296 fails. The two flags are
    // set by the exact text "yes"; "Yes", "true" and an empty value leave them false. In the NUL
    // case the expected text is joined around QChar(0), because a plain C string would end at that
    // character.
    const Case cases[] = {
        {"doubled underscores", {{"id: av_12_linux", "id: av__12___linux"}}, "parsed 12 1", identity},
        {"largest version", {{"id: av_12_linux", "id: av_4294967295_windows"}}, "parsed 4294967295 2", identity},
        {"leading zeros", {{"id: av_12_linux", "id: av_007_mac"}}, "parsed 7 4", identity},
        {"two parts", {{"id: av_12_linux", "id: av_linux"}}, "PackageDescriptor: Invalid engine_id 'av_linux'"},
        {"four parts",
         {{"id: av_12_linux", "id: av_12_linux_x"}},
         "PackageDescriptor: Invalid engine_id 'av_12_linux_x'"},
        {"letter in the version",
         {{"id: av_12_linux", "id: av_1a_linux"}},
         "PackageDescriptor: Engine interface API version is not a number '1a'"},
        {"version beyond 32 bits",
         {{"id: av_12_linux", "id: av_4294967296_linux"}},
         "PackageDescriptor: Engine interface API version is not a number '4294967296'"},
        {"negative version",
         {{"id: av_12_linux", "id: av_-1_linux"}},
         "PackageDescriptor: Engine interface API version is not a number '-1'"},
        {"capital platform",
         {{"id: av_12_linux", "id: av_12_Linux"}},
         "PackageDescriptor: Invalid engine platform 'Linux'"},
        {"capital content type",
         {{"content_type: engine", "content_type: Engine"}},
         "PackageDescriptor: Invalid content_type 'Engine'"},
        {"capital update method",
         {{"update_method: archive", "update_method: Archive"}},
         "PackageDescriptor: Invalid update_method 'Archive'"},
        {"database content",
         {{"content_type: engine", "content_type: database"}},
         "parsed 1",
         [](const PackageDescriptor& d) { return QString::number(int(d.contentType)); }},
        {"eicar and nimbra flags yes",
         {{"db_api: 3\n", "db_api: 3\nignore-eicar-test: yes\nnimbra-only-engine: yes\n"}},
         "parsed true true",
         eicarAndNimbra},
        {"eicar and nimbra flags Yes",
         {{"db_api: 3\n", "db_api: 3\nignore-eicar-test: Yes\nnimbra-only-engine: Yes\n"}},
         "parsed false false",
         eicarAndNimbra},
        {"eicar and nimbra flags true",
         {{"db_api: 3\n", "db_api: 3\nignore-eicar-test: true\nnimbra-only-engine: true\n"}},
         "parsed false false",
         eicarAndNimbra},
        {"eicar and nimbra flags empty",
         {{"db_api: 3\n", "db_api: 3\nignore-eicar-test:\nnimbra-only-engine:\n"}},
         "parsed false false",
         eicarAndNimbra},
        {"database_dir set",
         {{"db_api: 3\n", "db_api: 3\ndatabase_dir: defs\n"}},
         "parsed defs",
         [](const PackageDescriptor& d) { return d.databaseDir; }},
        {"database_dir empty",
         {{"db_api: 3\n", "db_api: 3\ndatabase_dir:\n"}},
         "parsed null",
         [](const PackageDescriptor& d) { return d.databaseDir; }},
        {"no files", {{filesPart, "...\n"}}, "parsed 0", fileCount},
        {"files null", {{filesPart, "files:\n...\n"}}, "parsed 0", fileCount},
        {"files a scalar", {{filesPart, "files: none\n...\n"}}, "parsed 0", fileCount},
        {"files a map", {{filesPart, "files:\n  a: b\n...\n"}}, badConversion},
        {"flags not text",
         {{"flags: exec", "flags: [exec]"}},
         "parsed engine.so|" + engineHashText + "||10|",
         firstFile},
        {"file url missing, archive method",
         {{"    url: https://updates.test/av/engine.so\n", ""}},
         "parsed engine.so|" + engineHashText + "||10|exec",
         firstFile},
        {"file url read, file method",
         {toFileMethod},
         "parsed engine.so|" + engineHashText + "|https://updates.test/av/engine.so|10|exec",
         firstFile},
        {"file url missing, file method",
         {toFileMethod, {"    url: https://updates.test/av/engine.so\n", ""}},
         badConversion},
        {"size with a unit", {{"size: 10\n", "size: 10 KB\n"}}, badConversion},
        {"size without a number", {{"size: 1024", "size: KB"}}, badConversion},
        {"db_api a fraction", {{"db_api: 3", "db_api: 3.5"}}, badConversion},
        {"db_api beyond 32 bits", {{"db_api: 3", "db_api: 4294967296"}}, badConversion},
        {"no archive", {{"archive:\n", "archived:\n"}}, badConversion},
        {"archive a scalar",
         {{archivePart, "archive: package.zip\n"}},
         "PackageDescriptor is invalid. reason='operator[] call on a scalar (key: \"hash\")'"},
        {"no package_version", {{"package_version: 2.1.0\n", ""}}, badConversion},
        {"no engine type", {{"  type: av\n", ""}}, badConversion},
        {"file without a size", {{"    size: 0\n", ""}}, badConversion},
        {"archive without values, as generated",
         {{"  hash: " + QByteArray(64, 'f') + "\n  name: package.zip\n", "  hash:\n  name:\n"}},
         "parsed null|null",
         [](const PackageDescriptor& d) { return QString(d.archive.name + u'|' + d.archive.hash); }},
        {"archive name climbing out",
         {{"name: package.zip", "name: ../package.zip"}},
         "PackageDescriptor is invalid. reason='archive name \"../package.zip\" is not a plain file name'"},
        {"archive name dot-dot",
         {{"name: package.zip", "name: .."}},
         "PackageDescriptor is invalid. reason='archive name \"..\" is not a plain file name'"},
        {"archive name absolute",
         {{"name: package.zip", "name: /etc/passwd"}},
         "PackageDescriptor is invalid. reason='archive name \"/etc/passwd\" is not a plain file name'"},
        {"archive name with a backslash",
         {{"name: package.zip", "name: 'a\\b.zip'"}},
         "PackageDescriptor is invalid. reason='archive name \"a\\b.zip\" is not a plain file name'"},
        {"archive name with NUL",
         {{"name: package.zip", "name: \"a\\0.zip\""}},
         QStringLiteral("PackageDescriptor is invalid. reason='archive name \"a") + QChar(0)
             + QStringLiteral(".zip\" is not a plain file name'")},
        {"archive name empty",
         {{"name: package.zip", "name: ''"}},
         "PackageDescriptor is invalid. reason='archive name \"\" is not a plain file name'"},
        {"file name in a folder, archive method",
         {{"name: engine.so", "name: lib/engine.so"}},
         "PackageDescriptor is invalid. reason='file name \"lib/engine.so\" is not a plain file name'"},
        {"file name dot, archive method",
         {{"name: engine.so", "name: ."}},
         "PackageDescriptor is invalid. reason='file name \".\" is not a plain file name'"},
        {"any file hash text, archive method",
         {{"hash: " + engineHash, "hash: not-a-digest"}},
         "parsed engine.so|not-a-digest||10|exec",
         firstFile},
        {"file name in a folder, file method",
         {toFileMethod, {"name: engine.so", "name: source1/rules.yar"}},
         "parsed source1/rules.yar|" + engineHashText + "|https://updates.test/av/engine.so|10|exec",
         firstFile},
        {"file name climbing out, file method",
         {toFileMethod, {"name: engine.so", "name: source1/../../x"}},
         "PackageDescriptor is invalid. reason='file name \"source1/../../x\" leaves the package folder'"},
        {"file name absolute, file method",
         {toFileMethod, {"name: engine.so", "name: /x"}},
         "PackageDescriptor is invalid. reason='file name \"/x\" leaves the package folder'"},
        {"file hash a path, file method",
         {toFileMethod, {"hash: " + engineHash, "hash: ../../x"}},
         "PackageDescriptor is invalid. reason='file hash \"../../x\" is neither a SHA-256 digest nor \"link\"'"},
        {"file hash too short, file method",
         {toFileMethod, {"hash: " + engineHash, "hash: " + engineHash.left(63)}},
         "PackageDescriptor is invalid. reason='file hash \"" + QString::fromLatin1(engineHash.left(63))
             + "\" is neither a SHA-256 digest nor \"link\"'"},
        {"upper-case file hash, file method",
         {toFileMethod, {"hash: " + engineHash, "hash: " + QByteArray(64, 'A')}},
         "parsed engine.so|" + QString(64, u'A') + "|https://updates.test/av/engine.so|10|exec",
         firstFile},
    };
    // Each altered text is signed after the change, so a refusal comes from the rule under test
    // and not from the signature.
    for (const Case& c : cases) {
        const QString path = written(replaced(baseline, c.changes));
        PackageDescriptor descriptor(path, false);
        // Just parse() is wrapped: an exception from the constructor above would leave the loop
        // and fail the whole test instead of becoming an outcome.
        QString outcome = thrownMessage([&] { descriptor.parse(); }, 0);
        // A parse that succeeds is turned into "parsed ..." so that one comparison serves both
        // kinds of case, and a refusal that was expected but did not come shows the values that
        // were read.
        if (outcome == u"no exception")
            outcome = c.shown ? QStringLiteral("parsed ") + c.shown(descriptor) : QStringLiteral("parsed");
        EXPECT_EQ(outcome, c.expected) << c.name;
    }
}

TEST_F(PackageDescriptorTest, OptionalKeysThatAreSetAreLogged)
{
    // Has to exist before the first parse, since the messages are written while parse() runs.
    testsupport::LogCapture log;
    PackageDescriptor plain(written(baseline), false);
    plain.parse();
    // The plain descriptor still ends up with a database directory, but that is the default. The
    // message belongs to a key that is present.
    EXPECT_TRUE(log.linesWithId(967).isEmpty());

    // Sets the three optional keys together. The lists compared below hold one line for each
    // message id, so a message written twice would fail as well.
    PackageDescriptor flagged(
        written(replaced(baseline, {{"db_api: 3\n", "db_api: 3\ndatabase_dir: defs\nignore-eicar-test: yes\n"
                                                    "nimbra-only-engine: yes\n"}})),
        false);
    flagged.parse();
    EXPECT_EQ(updatetest::logged(log, 967),
              QList<QString> {"[DEBUG] (common.update) Database dir has been set to, databaseDirectory='defs', "
                              "engine.id='av_12_linux'"});
    EXPECT_EQ(updatetest::logged(log, 975),
              QList<QString> {"[DEBUG] (common.update) Ignoring eicar test on this package, engine.id='av_12_linux'"});
    EXPECT_EQ(updatetest::logged(log, 1667),
              QList<QString> {"[DEBUG] (common.update) Package is marked as Nimbra only, engine.id='av_12_linux'"});
}

TEST_F(PackageDescriptorTest, ThePackageKindFollowsTheNamesOfItsFiles)
{
    // Builds a descriptor whose files are exactly the given names, split at single spaces. The
    // entries have no url, which is accepted because the baseline uses the archive method.
    const auto withFiles = [&](const QByteArray& names) {
        QByteArray files = "files:\n";
        for (const QByteArray& name : names.split(' '))
            files += "  - {hash: link, name: " + name + ", size: 0}\n";
        auto descriptor = std::make_unique<PackageDescriptor>(
            written(replaced(baseline, {{baseline.mid(baseline.indexOf("files:\n")), files + "...\n"}})), false);
        descriptor->parse();
        return descriptor;
    };
    const auto custom = withFiles("yvo_preinstall.bat.sig yvo_engine32.dll");
    // containsFile() looks for the text as part of a name and minds the case: "yvo_pre" is found
    // in "yvo_preinstall.bat.sig", "YVO_pre" is not.
    EXPECT_TRUE(custom->containsFile(QStringLiteral("yvo_pre")));
    EXPECT_FALSE(custom->containsFile(QStringLiteral("YVO_pre")));
    EXPECT_TRUE(custom->isCustomEngine());
    EXPECT_TRUE(custom->is32bitEngine());
    EXPECT_FALSE(custom->isCustomDbUpdatable());

    // One update script is not enough; both have to be listed, and the third descriptor names them
    // in the opposite order to show that order does not matter. The temporary pointer lives until
    // the end of the statement, so calling through it is fine.
    EXPECT_FALSE(withFiles("yvo_preupdate.bat")->isCustomDbUpdatable());
    EXPECT_FALSE(withFiles("yvo_postupdate.bat")->isCustomDbUpdatable());
    const auto scripted = withFiles("yvo_postupdate.bat yvo_preupdate.bat");
    EXPECT_TRUE(scripted->isCustomDbUpdatable());
    EXPECT_FALSE(scripted->isCustomEngine());
    EXPECT_FALSE(scripted->is32bitEngine());

    PackageDescriptor none(written(replaced(baseline, {{baseline.mid(baseline.indexOf("files:\n")), "...\n"}})), false);
    none.parse();
    // With no files there is no name to search, so the answer is false even for an empty text.
    EXPECT_FALSE(none.containsFile(QString()));
}

TEST_F(PackageDescriptorTest, TheHashIsTheDescriptorFilesUnlessItsSignatureWasSkipped)
{
    const QString path = written(baseline);
    PackageDescriptor checked(path, false);
    checked.parse();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The digest is taken over the whole file as stored, signature document included, not just
    // over the data that was signed. That is why the file is read back from disk here.
    EXPECT_EQ(checked.hash, updatetest::sha256Hex(file.readAll()));
    EXPECT_EQ(checked.getPath(), path);

    // As the system writes its own descriptors: no signature document.
    const QString unsignedPath = m_folder.filePath(QStringLiteral("generated.yml"));
    updatetest::writeFile(unsignedPath, baseline);
    // true skips the signature check, and hash then stays empty although the file was read. Code
    // that compares hashes has to expect this for generated descriptors.
    PackageDescriptor generated(unsignedPath, true);
    generated.parse();
    EXPECT_EQ(generated.hash, QString());
    EXPECT_EQ(generated.engine.id, QStringLiteral("av_12_linux"));
    // The same file with the check turned on is refused by the constructor, before parse() is
    // reached, and the message quotes the text.
    EXPECT_EQ(thrownMessage([&] { PackageDescriptor(unsignedPath, false); }, 0),
              QStringLiteral("Descriptor signature invalid: ") + QString::fromLatin1(baseline));
}

TEST_F(PackageDescriptorTest, TheCacheKeepsOneDescriptorPerPathUntilItIsFreed)
{
    const QString path = written(baseline);
    const PackageDescriptor* first = PackageDescriptor::fromCache(path, false);
    // The flag is not part of the key: a path first loaded with the check comes back as the same
    // object when asked for without it.
    EXPECT_EQ(PackageDescriptor::fromCache(path, true), first);
    EXPECT_EQ(first->packageVersion, QStringLiteral("2.1.0"));

    // The cache does not look at the file again until the entry is freed.
    updatetest::writeFile(path, updatetest::signedDescriptor(replaced(baseline, {{"2.1.0", "2.2.0"}})));
    EXPECT_EQ(PackageDescriptor::fromCache(path, false)->packageVersion, QStringLiteral("2.1.0"));
    // Gives up the entry that "first" points to, so that pointer is not used beyond this line.
    // Callers hold plain pointers into the cache and have to drop them before an entry is freed.
    PackageDescriptor::freeFromCache(path);
    EXPECT_EQ(PackageDescriptor::fromCache(path, false)->packageVersion, QStringLiteral("2.2.0"));

    // Another text for the same file is another entry.
    const QString other = QDir(m_folder.path()).filePath(QStringLiteral("./") + QFileInfo(path).fileName());
    // The added "./" is kept in the path text, as QDir::filePath() does not tidy it. Both entries
    // exist at the same time, so different addresses mean two separate descriptors.
    EXPECT_NE(PackageDescriptor::fromCache(other, false), PackageDescriptor::fromCache(path, false));

    // Freeing a path without an entry has to pass quietly; an exception here would fail the test.
    PackageDescriptor::freeFromCache(m_folder.filePath(QStringLiteral("never-cached.yml")));
}

TEST_F(PackageDescriptorTest, AFailedReadCachesNothing)
{
    // One path goes through three states: no file, a signed file with a bad id, and a good file.
    // Had either failure left an entry behind, the last call would not find the good descriptor.
    const QString path = m_folder.filePath(QStringLiteral("late.yml"));
    EXPECT_EQ(thrownMessage([&] { PackageDescriptor::fromCache(path, false); }, 0),
              QStringLiteral("Parsing descriptor error: %1 (No such file or directory)").arg(path));
    // The signature is valid here, so reading gets as far as the id, and "av" has one part where
    // three are needed. This covers a failure in parse(), after construction has succeeded.
    updatetest::writeFile(path, updatetest::signedDescriptor(replaced(baseline, {{"id: av_12_linux", "id: av"}})));
    EXPECT_EQ(thrownMessage([&] { PackageDescriptor::fromCache(path, false); }, 0),
              QStringLiteral("PackageDescriptor: Invalid engine_id 'av'"));
    updatetest::writeFile(path, updatetest::signedDescriptor(baseline));
    EXPECT_EQ(PackageDescriptor::fromCache(path, false)->engine.id, QStringLiteral("av_12_linux"));
}

TEST_F(PackageDescriptorTest, ThreadsAskingForOnePathShareOneDescriptor)
{
    const QString path = written(baseline);
    // Sized before the threads start, so the storage does not move and each thread writes its own
    // element without a lock.
    std::vector<const PackageDescriptor*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing i while the threads run;
    // the rest is shared by reference and outlives them.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = PackageDescriptor::fromCache(path, false); });
    // Joining comes before the results are read, so the writes are complete and visible. It is
    // also required by std::thread, whose destructor ends the program if the thread is still
    // joinable.
    for (std::thread& t : threads)
        t.join();
    for (const PackageDescriptor* descriptor : seen)
        EXPECT_EQ(descriptor, seen[0]);
    // Without this line eight null pointers would count as one shared descriptor.
    EXPECT_NE(seen[0], nullptr);
}

TEST(EnumTextTest, DescriptorTextsConvertExactly)
{
    // Texts with no engine type of their own, such as "yara", "dlp" or an empty one, come out as
    // Av without an exception. A misspelt type is therefore not reported, unlike a wrong
    // content_type or update_method.
    const std::pair<const char*, EngineType> types[] = {
        {"archive", EngineType::Archive},
        {"av", EngineType::Av},
        {"filetype", EngineType::FileType},
        {"util", EngineType::Util},
        {"ds", EngineType::Ds},
        {"quenta", EngineType::Quenta},
        {"whitelist", EngineType::Whitelist},
        {"compression", EngineType::Compression},
        {"yara", EngineType::Av},
        {"dlp", EngineType::Av},
        {"AV", EngineType::Av},
        {"", EngineType::Av},
    };
    for (const auto& [text, type] : types)
        EXPECT_EQ(tesk::update::stringToEngineType(QString::fromLatin1(text)), type) << text;

    // The third argument is the table to search. The first is the key's name, which appears in the
    // message when the value is not found, as the next check shows with update_method and 'files'.
    EXPECT_EQ(tesk::update::convertStringToEnumValue(QStringLiteral("content_type"), QStringLiteral("database"),
                                                     tesk::update::StringToContentType),
              ContentType::Database);
    EXPECT_EQ(thrownMessage(
                  [] {
                      tesk::update::convertStringToEnumValue(QStringLiteral("update_method"), QStringLiteral("files"),
                                                             tesk::update::StringToUpdateMethod);
                  },
                  0),
              QStringLiteral("PackageDescriptor: Invalid update_method 'files'"));
}

// parseId() can be called again on the same object, so a failure must not leave the previous
// result behind. After 12 from the first id, the version part "x" throws and the member reads 0,
// not 12.
TEST(PackageInfoTest, AnIdThatFailsItsVersionLeavesNoVersion)
{
    PackageInfo info;
    info.id = QStringLiteral("av_12_linux");
    info.parseId();
    EXPECT_EQ(info.interfaceApiVersion, 12u);
    info.id = QStringLiteral("av_x_linux");
    EXPECT_EQ(thrownMessage([&] { info.parseId(); }, 0),
              QStringLiteral("PackageDescriptor: Engine interface API version is not a number 'x'"));
    EXPECT_EQ(info.interfaceApiVersion, 0u);
}

} // namespace packagedescriptortest
