#include "common/foundation/util/fileutils.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/logtestsupport.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

namespace {

class FileUtilsTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString path(const QString& relative) const { return m_dir.filePath(relative); }

    // Creates the file (and its folders) under the temporary folder.
    QString makeFile(const QString& relative, const QByteArray& content = "x") const
    {
        const QString full = path(relative);
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile file(full);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << full.toStdString();
        file.write(content);
        return full;
    }

    QString makeDir(const QString& relative) const
    {
        const QString full = path(relative);
        EXPECT_TRUE(QDir().mkpath(full));
        return full;
    }

    // Every file and folder under the folder, hidden ones and links included,
    // as paths relative to it.
    static QSet<QString> tree(const QString& root)
    {
        QSet<QString> entries;
        const QDir base(root);
        const QFileInfoList list =
            base.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo& info : list) {
            entries.insert(info.fileName());
            if (info.isDir() && !info.isSymLink()) {
                for (const QString& child : tree(info.absoluteFilePath()))
                    entries.insert(info.fileName() + '/' + child);
            }
        }
        return entries;
    }

    QTemporaryDir m_dir;
};

} // namespace

TEST_F(FileUtilsTest, IsEmptyDir)
{
    EXPECT_TRUE(tesk::isEmptyDir(path("missing")));
    EXPECT_TRUE(tesk::isEmptyDir(makeDir("empty")));
    makeFile("hidden/.only");
    EXPECT_TRUE(tesk::isEmptyDir(path("hidden")));
    makeDir("withfolder/sub");
    EXPECT_FALSE(tesk::isEmptyDir(path("withfolder")));
    makeFile("withfile/a");
    EXPECT_FALSE(tesk::isEmptyDir(path("withfile")));
}

TEST_F(FileUtilsTest, CopyRecursivelyCopiesTheVisibleTree)
{
    makeFile("src/a.txt", "alpha");
    makeFile("src/B.txt", "beta");
    makeFile("src/.hidden", "h");
    makeFile("src/sub/c.txt", "gamma");
    makeFile("src/sub/deeper/d.txt", "delta");
    makeDir("src/emptysub");
    makeFile("src/.hiddendir/e.txt");
    makeDir("dst");

    EXPECT_TRUE(tesk::copyRecursively(path("src"), path("dst")));
    EXPECT_EQ(tree(path("dst")), (QSet<QString>{"a.txt", "B.txt", "sub", "sub/c.txt", "sub/deeper",
                                                "sub/deeper/d.txt", "emptysub"}));
    QFile copied(path("dst/sub/deeper/d.txt"));
    ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
    EXPECT_EQ(copied.readAll(), "delta");
}

TEST_F(FileUtilsTest, CopyRecursivelyFailsOnAnExistingFileOrMissingTarget)
{
    makeFile("src/a.txt", "new");
    makeFile("dst/a.txt", "old");
    EXPECT_FALSE(tesk::copyRecursively(path("src"), path("dst")));
    QFile kept(path("dst/a.txt"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "old");

    EXPECT_FALSE(tesk::copyRecursively(path("src"), path("nowhere")));

    makeFile("deep/sub/a.txt");
    makeFile("deepdst/sub/a.txt");
    EXPECT_FALSE(tesk::copyRecursively(path("deep"), path("deepdst")));

    makeDir("onlyfolders/x/y");
    EXPECT_TRUE(tesk::copyRecursively(path("onlyfolders"), path("createdtarget")));
    EXPECT_TRUE(QFileInfo(path("createdtarget/x/y")).isDir());
}

TEST_F(FileUtilsTest, RemoveDir)
{
    QString error = "untouched";
    EXPECT_TRUE(tesk::removeDir(path("missing"), error));

    const QString file = makeFile("plain");
    EXPECT_TRUE(tesk::removeDir(file, error));
    EXPECT_TRUE(QFileInfo::exists(file));

    makeFile("tree/a/b/c.txt");
    makeFile("tree/.hidden");
    EXPECT_TRUE(tesk::removeDir(path("tree"), error));
    EXPECT_FALSE(QFileInfo::exists(path("tree")));
    EXPECT_EQ(error, "untouched");

    // The kernel refuses to remove anything under /proc, whoever asks.
    const QString refused = QStringLiteral("/proc/self/fdinfo");
    EXPECT_FALSE(tesk::removeDir(refused, error));
    EXPECT_EQ(error, "Cannot remove directory: /proc/self/fdinfo");
}

TEST_F(FileUtilsTest, RemoveFile)
{
    QString error = "untouched";
    EXPECT_TRUE(tesk::removeFile(path("missing"), error));
    EXPECT_EQ(error, "untouched");

    makeDir("folder/inner");
    EXPECT_FALSE(tesk::removeFile(path("folder/inner"), error));
    EXPECT_EQ(error, "inner is not a file");
    EXPECT_TRUE(QFileInfo(path("folder/inner")).isDir());

    error = "untouched";
    const QString readOnly = makeFile("readonly");
    QFile::setPermissions(readOnly, QFileDevice::ReadOwner);
    EXPECT_TRUE(tesk::removeFile(readOnly, error));
    EXPECT_FALSE(QFileInfo::exists(readOnly));
    EXPECT_EQ(error, "untouched");
}

TEST_F(FileUtilsTest, MakeOwnerOnlyPathMakesTheMissingFoldersTheOwnersAlone)
{
    const mode_t saved = ::umask(022);
    const QFileDevice::Permissions ownerOnly =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser
        | QFileDevice::WriteUser | QFileDevice::ExeUser;
    makeDir("open");
    const QFileDevice::Permissions open = QFile::permissions(path("open"));
    QString error = "untouched";
    EXPECT_TRUE(tesk::makeOwnerOnlyPath(path("open/a/b"), &error));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(QFile::permissions(path("open")), open);
    EXPECT_EQ(QFile::permissions(path("open/a")), ownerOnly);
    EXPECT_EQ(QFile::permissions(path("open/a/b")), ownerOnly);
    EXPECT_TRUE(tesk::makeOwnerOnlyPath(path("open/a/b")));

    const QString file = makeFile("file");
    EXPECT_FALSE(tesk::makeOwnerOnlyPath(file, &error));
    EXPECT_EQ(error, QStringLiteral("Cannot use \"%1\" as a folder: it is a file").arg(file));
    EXPECT_FALSE(tesk::makeOwnerOnlyPath(file + "/below", &error));
    EXPECT_EQ(error, QStringLiteral("Could not create folder \"%1/below\": Not a directory").arg(file));
    ::umask(saved);
}

TEST_F(FileUtilsTest, RemoveFileOfALinkLeavesTheTargetAlone)
{
    const QString target = makeFile("target");
    const QFileDevice::Permissions before = QFile::permissions(target);
    ASSERT_TRUE(QFile::link(target, path("link")));
    QString error;
    EXPECT_TRUE(tesk::removeFile(path("link"), error));
    EXPECT_FALSE(QFileInfo(path("link")).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(target));
    EXPECT_EQ(QFile::permissions(target), before);
}

// An empty element of LD_LIBRARY_PATH makes the loader search the working
// directory of a child that may run as root.
TEST(LibraryPathTest, AppendsTheFolderWithoutEmptyElements)
{
    struct Case
    {
        const char* inherited; // nullptr: not set
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, "/opt/lib"},
        {"", "/opt/lib"},
        {"/usr/local/lib", "/usr/local/lib:/opt/lib"},
        {":/a::/b:", "/a:/b:/opt/lib"},
    };
    const QByteArray saved = qgetenv("LD_LIBRARY_PATH");
    const bool wasSet = qEnvironmentVariableIsSet("LD_LIBRARY_PATH");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inherited ? c.inherited : "<unset>");
        if (c.inherited)
            qputenv("LD_LIBRARY_PATH", c.inherited);
        else
            qunsetenv("LD_LIBRARY_PATH");
        EXPECT_EQ(tesk::libraryPathWith(QStringLiteral("/opt/lib")).toStdString(), c.expected);
    }
    if (wasSet)
        qputenv("LD_LIBRARY_PATH", saved);
    else
        qunsetenv("LD_LIBRARY_PATH");
}

TEST_F(FileUtilsTest, ReadTextDocument)
{
    const QString file = makeFile("text.txt", QString::fromUtf8("line one\nÜmlaut ✓\n").toUtf8());
    EXPECT_EQ(tesk::readTextDocument(file), QString::fromUtf8("line one\nÜmlaut ✓\n"));
    EXPECT_EQ(tesk::readTextDocument(makeFile("empty.txt", "")), "");

    const QString missing = path("missing.txt");
    try {
        tesk::readTextDocument(missing);
        FAIL() << "no exception";
    } catch (const tesk::Exception& e) {
        EXPECT_EQ(e.message(), QString("Could not open text file for reading: " + missing));
        EXPECT_EQ(e.getExceptionCode(), 0);
    }
}

namespace {

// Files a.log (oldest) to e.log (newest; hidden), a non-matching file and a
// link that matches the filter.
class KeepLatestTest : public FileUtilsTest
{
protected:
    void SetUp() override
    {
        FileUtilsTest::SetUp();
        const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-1);
        const QList<QString> names{"c.log", "a.log", "d.log", ".e.log", "b.log"};
        const QList<int> ages{3, 5, 2, 1, 4};
        for (qsizetype i = 0; i < names.size(); ++i) {
            QFile file(makeFile("logs/" + names.at(i)));
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_TRUE(file.setFileTime(base.addSecs(-60 * ages.at(i)), QFileDevice::FileModificationTime));
        }
        makeFile("logs/other.txt");
        ASSERT_TRUE(QFile::link(path("logs/a.log"), path("logs/z.log")));
    }
};

} // namespace

TEST_F(KeepLatestTest, KeepsTheNewestMatchingFiles)
{
    EXPECT_EQ(tesk::keepNFileLatestInDir(path("logs"), 2, "*.log"), 3);
    EXPECT_EQ(tree(path("logs")), (QSet<QString>{"d.log", ".e.log", "other.txt", "z.log"}));
}

TEST_F(KeepLatestTest, ZeroRemovesEveryMatchingFile)
{
    EXPECT_EQ(tesk::keepNFileLatestInDir(path("logs"), 0, "*.log"), 5);
    EXPECT_EQ(tree(path("logs")), (QSet<QString>{"other.txt", "z.log"}));
}

TEST_F(KeepLatestTest, NothingToRemove)
{
    const QSet<QString> before = tree(path("logs"));
    EXPECT_EQ(tesk::keepNFileLatestInDir(path("logs"), 5, "*.log"), 0);
    EXPECT_EQ(tesk::keepNFileLatestInDir(path("logs"), 9, "*.log"), 0);
    EXPECT_EQ(tesk::keepNFileLatestInDir(path("logs"), -1, "*.log"), 0);
    EXPECT_EQ(tesk::keepNFileLatestInDir(path("logs"), 0, "*.none"), 0);
    EXPECT_EQ(tesk::keepNFileLatestInDir(path("missing"), 0, "*"), 0);
    EXPECT_EQ(tree(path("logs")), before);
}

namespace {

// One record line per log call: id, category, message and parameters.
class RecordFormatter : public Log::LogFormatter
{
public:
    RecordFormatter()
        : LogFormatter(true)
    {
    }
    QString format(Log::log_info_ptr record) override
    {
        return QStringLiteral("%1 %2 %3 %4")
            .arg(QString::number(record->messageId), QString::number(record->level), record->category,
                 record->message + record->getArg());
    }
};

// A store under <tmp>/store; the sweep's log lines are collected.
class SweepTest : public FileUtilsTest
{
protected:
    void SetUp() override
    {
        FileUtilsTest::SetUp();
        // The logger lives for the whole test run; init() only ensures it exists.
        Log::Logger::init();
        Log::Logger::getInstance()->addOutput(new testsupport::CollectingOutput(m_sink, new RecordFormatter),
                                              Log::DEBUG, Log::LogOverride());
        Log::Logger::getInstance()->startAllOutputs();
        makeDir("store");
    }
    void TearDown() override { Log::Logger::getInstance()->clearOutputs(); }

    QList<QFileInfo> rootEntries() const
    {
        return QDir(path("store")).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    }

    // The lines logged so far, after those of the sweep have arrived.
    QList<QString> logLines()
    {
        const QString marker = QStringLiteral("marker %1").arg(++m_markers);
        TESK_LOG(Log::WARNING, 99999, QStringLiteral("test"), marker);
        EXPECT_TRUE(m_sink->waitFor(QStringLiteral("99999 3 test ") + marker));
        QList<QString> lines = m_sink->lines();
        lines.removeIf([](const QString& line) { return line.startsWith(QLatin1String("99999 ")); });
        return lines;
    }

    std::shared_ptr<testsupport::LineSink> m_sink = std::make_shared<testsupport::LineSink>();
    int m_markers = 0;
};

QString storedName(const QString& prefix)
{
    return prefix + QString(64 - prefix.size(), QLatin1Char('0'));
}

} // namespace

TEST_F(SweepTest, RemovesExactlyWhatLiesOutsideTheLayout)
{
    const QString kept = storedName("11cd");         // registered, in place
    const QString keptOtherPrefix = storedName("zzcd"); // first two characters are not compared
    const QString unregistered = storedName("22cd");
    const QString misplaced = storedName("33cd");    // lies under ab/ce
    const QString shortName = storedName("44cd").left(63);
    const QString longName = storedName("55cd") + "0";
    makeFile("store/ab/cd/" + kept);
    makeFile("store/ab/cd/" + keptOtherPrefix);
    makeFile("store/ab/cd/" + unregistered);
    makeFile("store/ab/cd/" + shortName);
    makeFile("store/ab/cd/" + longName);
    makeFile("store/ab/cd/ef/" + storedName("00ef"));
    makeFile("store/ab/cd/." + storedName("11cd").left(63));
    ASSERT_TRUE(QFile::link(path("outside"), path("store/ab/cd/" + storedName("66cd"))));
    makeFile("store/ab/ce/" + misplaced);
    makeFile("store/ab/loose.txt");
    makeFile("store/ab/abc/" + kept);
    makeFile("store/abc/" + kept);
    makeFile("store/abc/de/" + kept);
    makeFile("store/rootfile");
    makeFile("store/.hiddenroot");
    makeFile("outside");

    QList<QString> asked;
    QList<QFileInfo> entries = rootEntries();
    const bool result = tesk::cleanupEngineDataFolder(
        entries, "quarantine",
        [&](const QString& name) {
            asked.append(name);
            return name == kept || name == keptOtherPrefix;
        },
        -1);

    EXPECT_FALSE(result);
    EXPECT_TRUE(entries.isEmpty());
    EXPECT_EQ(tree(path("store")),
              (QSet<QString>{".hiddenroot", "ab", "ab/cd", "ab/cd/" + kept, "ab/cd/" + keptOtherPrefix,
                             "ab/cd/." + storedName("11cd").left(63), "ab/cd/" + storedName("66cd"), "ab/ce"}));
    EXPECT_TRUE(QFileInfo::exists(path("outside")));
    // Only well-placed 64-character names are offered, from the last listed.
    EXPECT_EQ(asked, (QList<QString>{keptOtherPrefix, unregistered, kept}));
    EXPECT_EQ(logLines(), QList<QString>{"3780 3 core.quarantine Unregistered file found in quarantine storage, "
                                         "removing it, path='"
                                         + path("store/ab/cd/" + unregistered) + "'"});
}

TEST_F(SweepTest, LogRecordPerStoreKind)
{
    const std::pair<const char*, const char*> kinds[] = {
        {"quarantine", "3780 3 core.quarantine Unregistered file found in quarantine storage, removing it"},
        {"sanitized", "2532 3 core.sanitize Unregistered file found in sanitized storage, removing it"},
        {"watermarked", "3677 3 core.dlp Unregistered file found in watermark storage, removing it"},
        {"Sanitized", "3677 3 core.dlp Unregistered file found in watermark storage, removing it"},
    };
    for (const auto& [kind, line] : kinds) {
        const QString file = makeFile(QStringLiteral("store/0a/bc/") + storedName("xxbc"));
        QList<QFileInfo> entries = rootEntries();
        EXPECT_FALSE(tesk::cleanupEngineDataFolder(entries, kind, [](const QString&) { return false; }, -1));
        EXPECT_FALSE(QFileInfo::exists(file));
        EXPECT_TRUE(logLines().contains(QString(line) + ", path='" + file + "'")) << kind;
    }
}

TEST_F(SweepTest, EmptyListCallsNothing)
{
    QList<QFileInfo> entries;
    bool called = false;
    EXPECT_TRUE(tesk::cleanupEngineDataFolder(entries, "sanitized", [&](const QString&) { return called = true; }, -1));
    EXPECT_FALSE(called);
}

TEST_F(SweepTest, TimeLimitLeavesTheRemainingEntries)
{
    makeFile("store/one");
    makeFile("store/two");
    makeFile("store/zz/cd/" + storedName("11cd"));
    QList<QFileInfo> entries = rootEntries();
    ASSERT_EQ(entries.size(), 3);

    // The slow answer for the entry swept first uses up the time limit.
    EXPECT_FALSE(tesk::cleanupEngineDataFolder(
        entries, "quarantine",
        [](const QString&) {
            QThread::msleep(100);
            return true;
        },
        50));
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries.at(0).fileName(), "one");
    EXPECT_EQ(entries.at(1).fileName(), "two");
    EXPECT_TRUE(QFileInfo::exists(path("store/one")));

    // A caller keeping the list finishes the sweep later.
    EXPECT_FALSE(tesk::cleanupEngineDataFolder(entries, "quarantine", [](const QString&) { return true; }, -1));
    EXPECT_TRUE(entries.isEmpty());
    EXPECT_EQ(tree(path("store")), (QSet<QString>{"zz", "zz/cd", "zz/cd/" + storedName("11cd")}));
}

TEST_F(SweepTest, LinkInTheEntryListIsRemovedNotFollowed)
{
    makeFile("elsewhere/ab/cd/" + storedName("11cd"));
    makeFile("elsewhere/keep.txt");
    ASSERT_TRUE(QFile::link(path("elsewhere"), path("store/ab")));
    QList<QFileInfo> entries{QFileInfo(path("store/ab"))};
    EXPECT_FALSE(tesk::cleanupEngineDataFolder(entries, "quarantine", [](const QString&) { return false; }, -1));
    EXPECT_FALSE(QFileInfo(path("store/ab")).isSymLink());
    EXPECT_EQ(tree(path("elsewhere")), (QSet<QString>{"ab", "ab/cd", "ab/cd/" + storedName("11cd"), "keep.txt"}));
}
