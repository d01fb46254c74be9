// "HandleLocalFile" on a real REST channel whose other end plays the front
// end, over a fixture tree made for each test: the checks of a client's
// path, the codes and variables they leave, and the probe of the body.

#include "core/intake/handlelocalfileblock.h"

#include "capturerun.h"

#include "common/foundation/logtestsupport.h"
#include "core/coreworkflowblockregistry.h"
#include "support/processaccounts.h"
#include "support/qtprinters.h"
#include "support/restsocketpeer.h"
#include "workflow/exchangetestsupport.h"
#include "workflow/restworkflowexecutor.h"
#include "workflow/workflowfactory.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QScopeGuard>
#include <QtCore/QUrl>

#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace tesk::core {

// Gives the tests the one hook into the block: a function called with the canonical path between
// its checks and its open. The hook is a plain function pointer and cannot capture anything, so
// what it needs is kept in the globals g_swap and g_other.
class HandleLocalFileTestAccess
{
public:
    static void setBeforeOpen(void (*hook)(const QByteArray&)) { HandleLocalFileBlock::s_beforeOpen = hook; }
};

} // namespace tesk::core

namespace handlelocalfileblock_it {

namespace {

using intaketest::Capture;
using intaketest::Captured;

constexpr qint64 MIB = 1048576;

// How the front end answers the block's one body request.
enum class Body { Empty, Data, Broken };

struct Outcome
{
    std::optional<Captured> run;
    int bodyRequests = 0;

    QVariant variable(const char* name) const
    {
        return run ? run->variables.value(QString::fromLatin1(name)) : QVariant();
    }
    bool has(const char* name) const { return run && run->variables.contains(QString::fromLatin1(name)); }
};

// serve() is the centre: it plays the front end for one request against a real executor and hands
// back the last block's report with the number of body requests. SetUp() builds the file tree anew
// for each test, so a test may change files without affecting the next.
class HandleLocalFileIT : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The block works with resolved paths. Resolving the root here keeps a temporary directory
        // that is reached through a link from making the expected paths differ.
        root = QDir(m_dir.path()).canonicalPath();
        // "inbox" begins with the letters of "in", so a plain prefix comparison would take it for
        // part of the allowed directory.
        for (const char* folder : {"in/sub", "in/dir", "inbox", "outside"})
            ASSERT_TRUE(QDir(root).mkpath(QLatin1String(folder)));
        for (const char* file : {"in/x.bin", "in/sub/y.bin", "in/with space.bin", "inbox/a.txt", "outside/z.bin",
                                 "a.bin", "a.bin.old"})
            write(QLatin1String(file), "abc");
        // The two sizes at the limit: 5242880 bytes, which is max_size 5, and one byte more.
        write(QStringLiteral("in/five"), QByteArray(5 * MIB, 'f'));
        write(QStringLiteral("in/fiveplus"), QByteArray(5 * MIB + 1, 'f'));
        write(QStringLiteral("in/empty"), QByteArray());
        ASSERT_TRUE(QFile::link(at("outside/z.bin"), at("in/out-link")));
        ASSERT_TRUE(QFile::link(at("in/none"), at("in/dangling")));
        ASSERT_TRUE(QFile::link(at("in/sub/y.bin"), at("in/inner-link")));
        // A plain open of a pipe for reading blocks while nobody writes to it, so the block has to
        // refuse it by its type before the open, or serve() would hang until its timeouts.
        ASSERT_EQ(::mkfifo(QFile::encodeName(at("in/fifo")).constData(), 0600), 0);

        registry.addBlock<intaketest::CaptureRunBlock>();
        factory = std::make_unique<tesk::workflow::WorkflowFactory>(QStringLiteral(":/handlelocalfiletest"), &registry,
                                                                    QStringList());
    }

    QString at(const char* relative) const { return root + QLatin1Char('/') + QLatin1String(relative); }

    // An ASSERT in a helper ends just the helper. The caller goes on, though the test is marked as
    // failed.
    void write(const QString& relative, const QByteArray& bytes)
    {
        QFile file(root + QLatin1Char('/') + relative);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // The run's values: local files on, the allow list of the allowed
    // directory, the single file and an entry that does not exist, 5 MiB.
    QVariantMap values() const
    {
        return {{"test.enabled", true},
                {"test.whitelist", true},
                {"test.paths", QStringList{at("in"), at("a.bin"), at("missing")}},
                {"test.max_size", 5},
                {"test.data_id", QStringLiteral("0123456789abcdef0123456789abcdef")}};
    }

    // Serves one POST "/file" with the header "filepath" (percent-encoded, as
    // clients send it; none when absent) and returns once the run has ended.
    Outcome serve(const QVariantMap& runValues, const std::optional<QString>& path, Body body = Body::Empty)
    {
        // Must come before the run starts: wait() returns at once when a report is present, and
        // that of the former run would be taken for this one.
        Capture::instance().reset();
        exchangetest::Pairs headers;
        if (path)
            headers.emplace_back("filepath", QUrl::toPercentEncoding(*path, "/").toStdString());
        Outcome outcome;
        exchangetest::SocketPair pair;
        const exchangetest::FrontendPeer peer(pair.frontend);
        tesk::workflow::RestWorkflowExecutor executor(pair.takeCore(), factory.get(), runValues);
        executor.start();
        EXPECT_TRUE(peer.send(
            exchangetest::headMessage(tesk::protocol::FrontendMsg_Head::HTTP_POST, "/file", headers, {}, "127.0.0.1")));
        // The context closes the connection when the run ends.
        while (const std::optional<tesk::protocol::BackendMsg> message = peer.read(30000)) {
            if (!message->has_body_request())
                continue;
            ++outcome.bodyRequests;
            if (body == Body::Broken) {
                // Not a body piece: the read fails.
                peer.send(exchangetest::headMessage(tesk::protocol::FrontendMsg_Head::HTTP_POST, "/file"));
            } else {
                // An empty piece tells the block that the request has no body; any bytes make the
                // request ambiguous with its path.
                peer.send(exchangetest::chunkMessage(body == Body::Data ? "body bytes" : "", true));
            }
        }
        outcome.run = Capture::instance().wait();
        // Lets the run's thread finish before the executor and the socket pair are destroyed on
        // return.
        executor.wait(QDeadlineTimer(20000));
        return outcome;
    }

    QString root;
    // Declared ahead of the factory, which is given its address; members are destroyed in reverse
    // order, so the registry outlives it.
    tesk::core::CoreWorkflowBlockRegistry registry;
    std::unique_ptr<tesk::workflow::WorkflowFactory> factory;

private:
    QTemporaryDir m_dir;
};

// One client path against the fixture tree.
struct PathRow
{
    const char* name;
    // Under the tree's root unless relative is set.
    const char* path;
    // Refusal text before ": <path>"; empty for a path that passes.
    QString refusal = {};
    // The code the error variable gets on a refusal.
    QString code = QStringLiteral("LOCAL");
    // Laid over values(), so a row names just the settings that differ.
    QVariantMap changed = {};
    bool relative = false;
};

TEST_F(HandleLocalFileIT, ClientPathsAreCheckedAgainstTheListTheTreeAndTheSizeLimit)
{
    const QString notAllowed = QStringLiteral("The given path is not allowed");
    const QString broken = QStringLiteral("The given file is a broken symlink");
    const QString noFile = QStringLiteral("The given path not points to a file");
    const QString tooBig = QStringLiteral("The file pointed is bigger than the maximum size enabled");
    // max_size counts in MiB: 5 lets 5242880 bytes pass and refuses 5242881 with "SIZE". A limit
    // of 0 is a real limit, not "no limit": the empty file passes, three bytes do not. An entry
    // that cannot be resolved is refused with the same text as a dangling link. With an empty list
    // the kind decides: an allow list refuses everything, a deny list nothing.
    const PathRow rows[] = {
        {"a file in the allowed directory", "in/x.bin"},
        {"a file deeper down", "in/sub/y.bin"},
        {"a percent-encoded name", "in/with space.bin"},
        // Handed on as the file it resolves to.
        {"a link to a file inside", "in/inner-link"},
        {"dot-dot that stays inside", "in/sub/../x.bin"},
        {"a sibling whose name begins with the allowed one", "inbox/a.txt", notAllowed},
        {"dot-dot out of the allowed directory", "in/../outside/z.bin", notAllowed},
        {"a link inside pointing outside", "in/out-link", notAllowed},
        {"the allowed single file", "a.bin"},
        {"a longer name beside the allowed file", "a.bin.old", notAllowed},
        {"a missing entry", "in/none", broken},
        {"a dangling link", "in/dangling", broken},
        {"a relative path inside the allowed directory", "in/x.bin", QStringLiteral("The given path is not absolute"),
         QStringLiteral("LOCAL"), {}, true},
        {"a directory", "in/dir", noFile},
        {"a named pipe", "in/fifo", noFile},
        {"exactly max_size MiB", "in/five"},
        {"one byte over max_size MiB", "in/fiveplus", tooBig, QStringLiteral("SIZE")},
        {"max_size 0 and an empty file", "in/empty", {}, {}, {{"test.max_size", 0}}},
        {"max_size 0 and a file of three bytes", "in/x.bin", tooBig, QStringLiteral("SIZE"), {{"test.max_size", 0}}},
        {"a deny list refuses what it lists", "in/x.bin", notAllowed, QStringLiteral("LOCAL"),
         {{"test.whitelist", false}}},
        {"a deny list passes what it does not list", "outside/z.bin", {}, {}, {{"test.whitelist", false}}},
        {"an empty allow list refuses every path", "in/x.bin", notAllowed, QStringLiteral("LOCAL"),
         {{"test.paths", QStringList()}}},
        {"an empty deny list refuses none", "in/x.bin", {}, {},
         {{"test.paths", QStringList()}, {"test.whitelist", false}}},
    };
    for (const PathRow& row : rows) {
        SCOPED_TRACE(row.name);
        QVariantMap runValues = values();
        runValues.insert(row.changed);
        const QString given = row.relative ? QString::fromLatin1(row.path) : at(row.path);
        const QString previous = QDir::currentPath();
        if (row.relative) {
            // From this directory the relative path leads to an allowed file, so the refusal can
            // only be due to its form.
            ASSERT_TRUE(QDir::setCurrent(root));
        }
        testsupport::LogCapture log;
        const Outcome outcome = serve(runValues, given);
        // The working directory belongs to the whole process, so it is put back before an ASSERT
        // can leave the test.
        QDir::setCurrent(previous);
        ASSERT_TRUE(outcome.run);
        // Refused paths show one request too: the body is probed whatever the path checks say.
        EXPECT_EQ(outcome.bodyRequests, 1);
        const QList<QString> warned = log.linesWithId(1064);
        if (row.refusal.isEmpty()) {
            EXPECT_EQ(outcome.run->mark, QStringLiteral("default"));
            EXPECT_EQ(outcome.variable("local"), QVariant(true));
            EXPECT_FALSE(outcome.has("local_error"));
            // The canonical path, percent-encoded.
            const QString canonical = QFileInfo(given).canonicalFilePath();
            EXPECT_FALSE(canonical.contains(QLatin1String("link")) || canonical.contains(QLatin1String("..")));
            // Here slashes are encoded too, as "%2F", unlike in the header sent by serve().
            const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(canonical));
            EXPECT_EQ(outcome.variable("local.path"), QVariant(encoded));
            EXPECT_TRUE(warned.isEmpty());
        } else {
            EXPECT_EQ(outcome.run->mark, QStringLiteral("error"));
            EXPECT_EQ(outcome.variable("local"), QVariant(false));
            EXPECT_EQ(outcome.variable("local_error"), QVariant(row.code));
            EXPECT_FALSE(outcome.has("local.path"));
            ASSERT_EQ(warned.size(), 1);
            // The client's text, not the resolved path.
            EXPECT_TRUE(warned.first().contains(row.refusal + QStringLiteral(": ") + given))
                << warned.first().toStdString();
        }
    }
}

// Root opens a file of mode 0000, so the run serves under an account of no
// rights while the checks before the open still see the file.
TEST_F(HandleLocalFileIT, AFileTheServiceCannotOpenIsRefused)
{
    const testsupport::Account nobody = testsupport::lookUpAccount(QStringLiteral("nobody"));
    ASSERT_TRUE(nobody.found);
    // The account passes through the folders, whatever the umask made them.
    for (const QString& folder : {root, at("in")})
        ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                      | QFile::ExeGroup | QFile::ExeOther));
    const QString locked = at("in/locked");
    write(QStringLiteral("in/locked"), "abc");
    // The rights go last, since write() must still be able to open the file.
    ASSERT_TRUE(QFile::setPermissions(locked, {}));
    testsupport::LogCapture log;
    Outcome outcome;
    {
        // The account is changed for this block alone. The outcome is declared outside so that the
        // former account is back when the results are checked and the tree is removed.
        const testsupport::EffectiveAccountScope unprivileged(nobody);
        ASSERT_TRUE(unprivileged.holds());
        outcome = serve(values(), locked);
    }
    ASSERT_TRUE(outcome.run);
    EXPECT_EQ(outcome.variable("local_error"), QVariant(QStringLiteral("LOCAL")));
    const QList<QString> warned = log.linesWithId(1064);
    ASSERT_EQ(warned.size(), 1);
    EXPECT_TRUE(warned.first().contains(QStringLiteral("Could not open file for reading: ") + locked));
}

// What a racing client does to the checked file between the checks and
// the open.
enum class Swap { Nothing, ByLink, ByLinkToItself, ByOtherFile };

Swap g_swap = Swap::Nothing;
// The path of the file that ByLink and ByOtherFile put in place.
QString g_other;

void swapBeforeOpen(const QByteArray& canonical)
{
    const QString path = QFile::decodeName(canonical);
    // Lets the hook run without effect, which shows that its mere presence does not cause a
    // refusal.
    if (g_swap == Swap::Nothing)
        return;
    if (g_swap == Swap::ByLink) {
        // QFile::link() does not replace an existing entry, so the checked file has to go first.
        ASSERT_TRUE(QFile::remove(path));
        ASSERT_TRUE(QFile::link(g_other, path));
        return;
    }
    if (g_swap == Swap::ByLinkToItself) {
        // The inode is the one the checks saw, so comparing inodes alone would let this pass; the
        // open must also refuse to follow a link.
        const QString moved = path + QStringLiteral(".moved");
        ASSERT_TRUE(QFile::rename(path, moved));
        ASSERT_TRUE(QFile::link(moved, path));
        return;
    }
    // Made before the checked one goes, so that it cannot get its inode.
    const QString replacement = path + QStringLiteral(".new");
    ASSERT_TRUE(QFile::copy(g_other, replacement));
    // The system's rename replaces the target in one step, whereas QFile::rename() refuses a name
    // that is taken. Both files hold "abc", so neither name nor size gives the swap away.
    ASSERT_EQ(::rename(QFile::encodeName(replacement).constData(), canonical.constData()), 0);
}

// The checks see one file; the open must take that very file or refuse.
TEST_F(HandleLocalFileIT, AFileSwappedBetweenTheChecksAndTheOpenIsRefused)
{
    struct Row
    {
        const char* name;
        Swap swap;
        bool refused;
    };
    const Row rows[] = {
        {"left alone", Swap::Nothing, false},
        {"replaced by a link to a file outside", Swap::ByLink, true},
        // The very file the checks saw, but reached through a link.
        {"replaced by a link to itself moved aside", Swap::ByLinkToItself, true},
        // Same name, same size, another inode.
        {"replaced by another file", Swap::ByOtherFile, true},
    };
    g_other = at("outside/z.bin");
    tesk::core::HandleLocalFileTestAccess::setBeforeOpen(swapBeforeOpen);
    // Runs on every way out, a failed ASSERT included; otherwise the tests after this one would
    // have their files swapped.
    const auto unhook = qScopeGuard([] { tesk::core::HandleLocalFileTestAccess::setBeforeOpen(nullptr); });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString checked = at("in/x.bin");
        // Clears what the former row left. x.bin may now be a link to the file outside, and
        // writing through it would change that file; a remaining ".moved" would make the next
        // QFile::rename() fail. A missing file is no error here, so the results are ignored.
        QFile::remove(checked);
        QFile::remove(checked + QStringLiteral(".moved"));
        write(QStringLiteral("in/x.bin"), "abc");
        g_swap = row.swap;
        testsupport::LogCapture log;
        const Outcome outcome = serve(values(), checked);
        ASSERT_TRUE(outcome.run);
        const QList<QString> warned = log.linesWithId(1064);
        if (!row.refused) {
            EXPECT_EQ(outcome.variable("local"), QVariant(true));
            EXPECT_TRUE(warned.isEmpty());
            continue;
        }
        EXPECT_EQ(outcome.run->mark, QStringLiteral("error"));
        EXPECT_EQ(outcome.variable("local"), QVariant(false));
        EXPECT_EQ(outcome.variable("local_error"), QVariant(QStringLiteral("LOCAL")));
        EXPECT_FALSE(outcome.has("local.path"));
        ASSERT_EQ(warned.size(), 1);
        // This text belongs to the open, so the refusal shows that the checks had passed and the
        // swap was caught afterwards.
        EXPECT_TRUE(warned.first().contains(QStringLiteral("Could not open file for reading: ") + checked));
    }
}

TEST_F(HandleLocalFileIT, AnErrorVariableAlreadyThereKeepsItsValueButSizeReplacesIt)
{
    QVariantMap runValues = values();
    runValues.insert(QStringLiteral("local_error"), QStringLiteral("EARLIER"));
    // The path fails the allow list, which would normally write "LOCAL". The value already there
    // stays, but the transition and "local" still tell of the refusal.
    const Outcome refused = serve(runValues, at("inbox/a.txt"));
    ASSERT_TRUE(refused.run);
    EXPECT_EQ(refused.run->mark, QStringLiteral("error"));
    EXPECT_EQ(refused.variable("local_error"), QVariant(QStringLiteral("EARLIER")));
    EXPECT_EQ(refused.variable("local"), QVariant(false));

    // runValues still holds "EARLIER"; the size code is the one that overwrites it.
    const Outcome large = serve(runValues, at("in/fiveplus"));
    ASSERT_TRUE(large.run);
    EXPECT_EQ(large.variable("local_error"), QVariant(QStringLiteral("SIZE")));
}

TEST_F(HandleLocalFileIT, ALongOrControlCharacterPathIsLoggedEscapedAndShortened)
{
    const QString prefix = at("inbox") + QLatin1Char('/');
    // Filled up to 300 characters whatever the length of the temporary directory. The log keeps
    // the first 124 and the last 128 with "..." between them, 255 in all, and drops the 48 in the
    // middle.
    const QString longPath = prefix + QString(300 - prefix.size(), QLatin1Char('q'));
    ASSERT_EQ(longPath.size(), 300);
    testsupport::LogCapture log;
    serve(values(), longPath);
    const QList<QString> warned = log.linesWithId(1064);
    ASSERT_EQ(warned.size(), 1);
    EXPECT_TRUE(warned.first().contains(QStringLiteral("The given file is a broken symlink: ") + longPath.left(124)
                                        + QStringLiteral("...") + longPath.right(128)))
        << warned.first().toStdString();

    // A line break would start a forged log line.
    serve(values(), at("in/x") + QStringLiteral("\n[msgid: 1] forged"));
    const QList<QString> escaped = log.linesWithId(1064);
    ASSERT_EQ(escaped.size(), 2);
    EXPECT_TRUE(escaped.last().contains(at("in/x") + QStringLiteral("\\n[msgid: 1] forged")))
        << escaped.last().toStdString();
    // An unescaped break would put "[msgid: 1]" at the start of a line of its own and be found
    // here.
    EXPECT_EQ(log.linesWithId(1).size(), 0);
}

// Runs without a refusal of the path itself: the outcome table.
struct GateRow
{
    const char* name;
    QVariantMap changed;
    bool pathGiven;
    Body body;
    QString mark;
    // Absent: not written.
    std::optional<QString> error;
    int bodyRequests;
    // 0 stands for no line, as it matches none of the ids looked for.
    int logId;
};

TEST_F(HandleLocalFileIT, TheGateWritesItsCodesOnlyWhereThePathIsRefusedBeforeItsChecks)
{
    const QVariantMap disabled{{"test.enabled", false}};
    const QVariantMap noDataId{{"test.data_id", QString()}};
    QVariantMap disabledNoDataId = disabled;
    disabledNoDataId.insert(noDataId);
    // The rows fix the order of the gate. Disabled without a path passes, even without a data id.
    // Next a missing data id is an error, ahead of "DISABLED", and it writes no code. Then come
    // the disabled case, the absent path and last the body probe, so the rows decided earlier show
    // no body request.
    const GateRow rows[] = {
        {"disabled without a path", disabled, false, Body::Empty, "default", std::nullopt, 0, 0},
        {"disabled with a path", disabled, true, Body::Empty, "error", QStringLiteral("DISABLED"), 0, 1215},
        {"disabled with a path and no data id", disabledNoDataId, true, Body::Empty, "error", std::nullopt, 0, 1742},
        {"disabled without a path or data id", disabledNoDataId, false, Body::Empty, "default", std::nullopt, 0, 0},
        {"enabled without a path", {}, false, Body::Empty, "default", std::nullopt, 0, 0},
        {"enabled without a data id", noDataId, false, Body::Empty, "error", std::nullopt, 0, 1742},
        {"enabled with a path and no data id", noDataId, true, Body::Empty, "error", std::nullopt, 0, 1742},
        // The output stays unwritten: only the code tells of the refusal.
        {"a path and body data", {}, true, Body::Data, "default", QStringLiteral("AMBIGUOUS"), 1, 2337},
        {"a body piece that cannot be read", {}, true, Body::Broken, "error", QStringLiteral("LOCAL"), 1, 4826},
    };
    for (const GateRow& row : rows) {
        SCOPED_TRACE(row.name);
        QVariantMap runValues = values();
        runValues.insert(row.changed);
        testsupport::LogCapture log;
        const Outcome outcome = serve(runValues, row.pathGiven ? std::optional<QString>(at("in/x.bin")) : std::nullopt,
                                      row.body);
        ASSERT_TRUE(outcome.run);
        EXPECT_EQ(outcome.run->mark, row.mark);
        EXPECT_EQ(outcome.bodyRequests, row.bodyRequests);
        // Even a body that cannot be read, with code "LOCAL", leaves "local" unwritten, while a
        // refused path sets it to false.
        EXPECT_FALSE(outcome.has("local"));
        EXPECT_FALSE(outcome.has("local.path"));
        EXPECT_EQ(outcome.has("local_error"), row.error.has_value());
        if (row.error) {
            EXPECT_EQ(outcome.variable("local_error"), QVariant(*row.error));
        }
        const QList<QString> lines = log.sync();
        // Also checks the ids the row does not name: each must have no line, so a run that logs a
        // second reason fails.
        for (const int id : {1215, 1742, 2337, 4826, 1064})
            EXPECT_EQ(testsupport::linesOf(lines, quint64(id)).size(), id == row.logId ? 1 : 0) << id;
    }
}

} // namespace

} // namespace handlelocalfileblock_it
