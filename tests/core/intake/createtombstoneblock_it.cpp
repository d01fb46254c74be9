// "CreateTombstone" storing its text through our engine-kernel module, with
// the blocking verdicts read from a started scan database.

#include "core/intake/createtombstoneblock.h"

#include "scandbwithkernel.h"

#include "../coreblockrun.h"
#include "../ekm/scriptedekm.h"

#include "common/foundation/logtestsupport.h"
#include "support/qtprinters.h"
#include "support/rowname.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>

#include <gtest/gtest.h>

namespace createtombstoneblock_it {

using tesk::Verdict;

// A value with a leading "&" is read from the run's variable of that name. "file_id" goes one step
// further: the variable "target" holds the text "tombstone.file_id", which is the name under which
// the new file id is then stored.
const QVariantMap OPTIONS{{"archive", "&archive"},
                          {"enabled_addtombstone", "&enabled"},
                          {"name", "&name"},
                          {"file_id", "&target"},
                          {"tombstone_file", "tombstone.sha256"},
                          {"tombstone_file.filename", "tombstone.name"},
                          {"timeout", 1},
                          {"skip_hash", "&skip"},
                          {"error_reason", "tombstone.error"}};

// The run of an extracted file its archive's workflow blocked.
QVariantMap blockedChild(const QString& dataId = QStringLiteral("child-1"))
{
    // The data id differs from the archive id, which makes this the run of a contained file;
    // setting both alike turns it into the archive itself. "blocked-file-id" is what the tombstone
    // later gives as "sha256".
    return {{"data_id", dataId},       {"file_id", "blocked-file-id"}, {"archive", "root-1"},
            {"enabled", true},         {"name", "evil.exe"},           {"target", "tombstone.file_id"},
            {"skip", false},           {"file_info.file_size", quint64(4096)}};
}

// A test caches a request with verdicts through blockedBy(), runs the block with start() and reads
// the result back with tombstone(). The data id joins the first two steps: the block finds the
// verdicts by the "data_id" of the run's variables.
class CreateTombstoneIT : public intaketest::ScanDbWithKernelIT
{
protected:
    static void SetUpTestSuite()
    {
        startModule(QStringLiteral("createtombstone_it"), QStringLiteral("createtombstone-core"));
    }

    bool start(const QVariantMap& variables)
    {
        // Replaces the whole map, so nothing a former run wrote can pass for output of this one.
        context.m_variables = variables;
        return coretest::startBlock(QStringLiteral("CreateTombstone"), OPTIONS, context);
    }

    QVariant variable(const char* name) const { return context.m_variables.value(QString::fromLatin1(name)); }

    // Caches the request of the data id as blocked by the verdicts.
    void blockedBy(const QString& dataId, const QSet<Verdict>& verdicts)
    {
        tesk::core::ScanRequest request = testsupport::scanRequest(dataId, QStringLiteral("extracted"));
        request.blockedReason = verdicts;
        db->addToCache(request, false, false);
    }

    // The tombstone the run stored: its bytes, which the variables describe.
    QByteArray tombstone()
    {
        const QString fileId = variable("tombstone.file_id").toString();
        EXPECT_FALSE(fileId.isEmpty());
        const QByteArray bytes = storedBytes(fileId);
        // The reported hash must be that of the bytes read back from the kernel, in lower-case
        // hex, so a text changed on its way into storage is noticed.
        EXPECT_EQ(variable("tombstone.sha256"),
                  QVariant(QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())));
        EXPECT_FALSE(context.m_variables.contains("tombstone.error"));
        return bytes;
    }

    QStringList heldFiles() const
    {
        // Hidden and system entries are listed as well, so a leftover under an unusual name still
        // counts.
        return QDir(resourceRoot()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }
};

TEST_F(CreateTombstoneIT, StoresTheCompactTextNamingTheFileAndItsBlockingVerdictsByPriority)
{
    // A QSet has no order, so "Infected | Suspicious | Failed" in the text can only come from the
    // block's own ranking.
    blockedBy(QStringLiteral("child-1"), {Verdict::Failed, Verdict::Infected, Verdict::Suspicious});
    EXPECT_TRUE(start(blockedChild()));
    EXPECT_EQ(tombstone(), QByteArray("{\"data_id\":\"child-1\",\"file_info\":{\"sha256\":\"blocked-file-id\"},"
                                      "\"process_info\":{\"blocked_reason\":\"Infected | Suspicious | Failed\"}}"));
    EXPECT_EQ(variable("tombstone.name"), QVariant("evil.exe.tombstone.txt"));
    // The kernel hashed the tombstone: these are its times, not the blocked file's.
    EXPECT_TRUE(context.m_variables.contains("file_info.hash_time"));
    EXPECT_TRUE(context.m_variables.contains("file_info.start_time"));
    // The blocked file itself is not stored in this test, so the tombstone is the one file
    // expected.
    EXPECT_EQ(heldFiles().size(), 1);
}

TEST_F(CreateTombstoneIT, SkipHashEmptiesOnlyTheReportedHash)
{
    blockedBy(QStringLiteral("child-1"), {Verdict::Blacklisted});
    QVariantMap variables = blockedChild();
    variables.insert("skip", true);
    EXPECT_TRUE(start(variables));
    // The emptied value is the blocked file's id inside the text; tombstone() still demands the
    // full hash in "tombstone.sha256".
    EXPECT_EQ(tombstone(), QByteArray("{\"data_id\":\"child-1\",\"file_info\":{\"sha256\":\"\"},"
                                      "\"process_info\":{\"blocked_reason\":\"Blacklisted\"}}"));
}

// Archive definitions name the variable of the new file id as it stands.
TEST_F(CreateTombstoneIT, TheFileIdVariableMayBeNamedLiterally)
{
    blockedBy(QStringLiteral("child-1"), {Verdict::Infected});
    context.m_variables = blockedChild();
    // Without the "&" the option is itself the name of the variable to write, and "target" is not
    // consulted. start() cannot be used since it passes OPTIONS unchanged.
    EXPECT_TRUE(coretest::startBlock(QStringLiteral("CreateTombstone"),
                                     coretest::withOption(OPTIONS, "file_id", "tombstone.file_id"), context));
    EXPECT_EQ(tombstone(), QByteArray("{\"data_id\":\"child-1\",\"file_info\":{\"sha256\":\"blocked-file-id\"},"
                                      "\"process_info\":{\"blocked_reason\":\"Infected\"}}"));
}

TEST_F(CreateTombstoneIT, WithoutAStoredRequestTheReasonIsEmpty)
{
    // An uncached request does not fail the run: a tombstone is still stored, with an empty
    // reason.
    EXPECT_TRUE(start(blockedChild(QStringLiteral("never-registered"))));
    EXPECT_EQ(tombstone(), QByteArray("{\"data_id\":\"never-registered\","
                                      "\"file_info\":{\"sha256\":\"blocked-file-id\"},"
                                      "\"process_info\":{\"blocked_reason\":\"\"}}"));
}

TEST_F(CreateTombstoneIT, NonAsciiTextIsDeclaredAndStoredInUtf8Bytes)
{
    // Takes 9 UTF-16 units but 14 bytes in UTF-8: five ASCII characters, then two, three and four
    // bytes.
    const QString dataId = QStringLiteral("kind-\u00fc\u20ac\U0001F600");
    blockedBy(dataId, {Verdict::Infected});
    QVariantMap variables = blockedChild(dataId);
    variables.insert("name", QStringLiteral("r\u00e9sum\u00e9.pdf"));
    EXPECT_TRUE(start(variables));
    const QByteArray expected = QStringLiteral("{\"data_id\":\"%1\",\"file_info\":{\"sha256\":\"blocked-file-id\"},"
                                               "\"process_info\":{\"blocked_reason\":\"Infected\"}}")
                                    .arg(dataId)
                                    .toUtf8();
    EXPECT_EQ(tombstone(), expected);
    EXPECT_EQ(variable("tombstone.name"), QVariant(QStringLiteral("r\u00e9sum\u00e9.pdf.tombstone.txt")));
}

// The module does not hold a resource to its declared size, so the size is
// read off the commands the test build of the module received.
TEST_F(CreateTombstoneIT, TheDeclaredSizeIsTheNumberOfUtf8BytesAppended)
{
    ekmtest::ScriptedEkm scripted(setup);
    tesk::core::CoreEngineKernel recorded{QVariantMap()};
    recorded.init(scripted.manager.get());
    // The block looks up its kernel among the services, so registering the recorded one here sends
    // the run's commands to the scripted module.
    services.add<tesk::core::CoreEngineKernel>(&recorded);
    const QString dataId = QStringLiteral("kind-\u00fc\u20ac\U0001F600");
    blockedBy(dataId, {Verdict::Infected});
    scripted.messages();
    EXPECT_TRUE(start(blockedChild(dataId)));
    // The fixture's kernel is registered again before the local one goes out of scope, so that
    // services does not keep a dangling pointer.
    services.add<tesk::core::CoreEngineKernel>(&kernel);

    // No size equals -1, so the test also fails if no resource was created.
    qint64 declared = -1;
    QByteArray appended;
    for (const QVariant& message : scripted.messages()) {
        const QVariantMap map = message.toMap();
        const QVariantMap input = map.value(tesk::ekm::key::input()).toMap();
        if (map.value(tesk::ekm::key::mid()).toInt() == tesk::ekm::mid::CreateResource)
            declared = input.value(tesk::ekm::key::fileSize()).toLongLong();
        // Chunks are joined in the order sent, so the check holds however the text is split.
        if (map.value(tesk::ekm::key::mid()).toInt() == tesk::ekm::mid::AppendResource)
            appended += input.value(tesk::ekm::key::chunk()).toByteArray();
    }
    EXPECT_EQ(appended, QStringLiteral("{\"data_id\":\"%1\",\"file_info\":{\"sha256\":\"blocked-file-id\"},"
                                       "\"process_info\":{\"blocked_reason\":\"Infected\"}}")
                            .arg(dataId)
                            .toUtf8());
    // A size counted in QString units would fall 5 short here, by 14 bytes against 9 units of the
    // data id.
    EXPECT_EQ(declared, appended.size());
    EXPECT_TRUE(context.m_variables.contains("tombstone.file_id"));
}

// Runs that make no tombstone: nothing reaches the kernel, and the error
// variable reads "UNKNOWN" since the block names no reason.
struct SkippedRow
{
    const char* name;
    // A valid value replaces the variable of blockedChild(), an invalid one removes it.
    QVariantMap changes;
    bool logged;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const SkippedRow& row, std::ostream* os)
{
    *os << row.name;
}

class CreateTombstoneSkippedIT : public CreateTombstoneIT, public ::testing::WithParamInterface<SkippedRow>
{
};

TEST_P(CreateTombstoneSkippedIT, LeaveNothingInTheKernel)
{
    // The verdicts are cached as for a successful run, so the row's change is the one reason left
    // for making no tombstone.
    blockedBy(QStringLiteral("child-1"), {Verdict::Infected});
    QVariantMap variables = blockedChild();
    for (auto it = GetParam().changes.cbegin(); it != GetParam().changes.cend(); ++it) {
        if (it.value().isValid())
            variables.insert(it.key(), it.value());
        else
            variables.remove(it.key());
    }
    testsupport::LogCapture log;
    EXPECT_TRUE(start(variables));
    EXPECT_EQ(variable("tombstone.error"), QVariant("UNKNOWN"));
    for (const char* name : {"tombstone.file_id", "tombstone.sha256", "tombstone.name", "file_info.start_time"})
        EXPECT_FALSE(context.m_variables.contains(QLatin1String(name))) << name;
    EXPECT_TRUE(heldFiles().isEmpty()) << heldFiles().join(QLatin1Char(' ')).toStdString();
    const QList<QString> lines = log.linesWithId(4176);
    // The two rows about "enabled" must stay silent. The ASSERT also guards lines.first() below
    // against an empty list.
    ASSERT_EQ(lines.size(), GetParam().logged ? 1 : 0);
    if (GetParam().logged) {
        EXPECT_TRUE(lines.first().contains(QLatin1String("DEBUG")));
        EXPECT_TRUE(lines.first().contains(
            QLatin1String("Not creating tombstone for the parent file or non-archive files")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CreateTombstoneSkippedIT,
    ::testing::Values(SkippedRow{"the archive itself", {{"archive", "child-1"}}, true},
                      SkippedRow{"an empty archive", {{"archive", ""}}, true},
                      SkippedRow{"a file outside any archive", {{"archive", QVariant()}}, true},
                      SkippedRow{"tombstones disabled", {{"enabled", false}}, false},
                      SkippedRow{"tombstones not switched on", {{"enabled", QVariant()}}, false}),
    testsupport::rowName<SkippedRow>);

} // namespace createtombstoneblock_it
