// Rebuilt archives on the scan road as a client meets them: Debian's nginx in
// front of the shipped definitions over the test build of our engine-kernel
// module, whose real archive, compression and signature engines answer
// beside a scripted sanitization and DLP engine. Archives are written at
// test time; after every one the kernel holds none of its files, members or
// rebuilds: only the stores keep the outputs.

#include "archiveroadfixture.h"
#include "ekm/fakeekm.h"
#include "ekm/scriptedekm.h"
#include "outputstores.h"

#include "core/status/statusconstants.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <memory>

namespace archiverebuildroad_it {

namespace {

using testsupport::ArchiveEntry;
using testsupport::HttpReply;

const QString DS_ENGINE_ID = QStringLiteral("cdrscripted_4_scripted");
const QString DLP_ENGINE_ID = QStringLiteral("wardexscripted_7_scripted");
constexpr int SANITIZE_BOOKING = 2031;
constexpr int DLP_BOOKING = 2041;
const QByteArray PLAIN = "A plain member of a rebuilt archive.\n";
const QByteArray CONVERTED = "%PDF-1.4 the document as the engine rebuilt it\n";
const QByteArray PASSWORD = "Quill-Rebuild-4711";

// A zip is rebuilt as a zip from its sanitized members, a blocked member
// standing in as its tombstone; documents go to the scripted sanitization
// engine, which turns them into PDF.
QVariantMap rebuilding(const QVariantMap& more = {})
{
    QVariantMap settings{{"compression.quarl_cdr", true},
                         {"compression.zip.group.compress", true},
                         {"compression.zip.group.compress_to", "zip"},
                         {"compression.quarl_cdr.tombstone", true},
                         {"ds.filescan", true},
                         {"ds.filescan.docx.group.convert", true},
                         {"ds.filescan.docx.group.convert_to", "pdf"}};
    settings.insert(more);
    return settings;
}

QVariantMap rebuildPolicy()
{
    return coretest::archiveRoadPolicy({
        coretest::archiveRoadRule(1, "rebuild", rebuilding()),
        coretest::archiveRoadRule(2, "rebuild with dlp",
                                  rebuilding({{"dlp.filescan", true}, {"compression.wardex_dlp", true}})),
        coretest::archiveRoadRule(3, "rebuild encrypted",
                                  rebuilding({{"compression.compression_retain_password", true},
                                              {"compression.compression_retain_password.support_zip", true}})),
    });
}

// A document our file-type engine takes for Office Open XML.
QList<ArchiveEntry> docxEntries()
{
    return {{"[Content_Types].xml",
             R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
             R"(<Override PartName="/word/document.xml" ContentType="application/)"
             R"(vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)",
             {}},
            {"_rels/.rels", R"(<?xml version="1.0"?><Relationships/>)", {}},
            {"word/document.xml", "<w:document/>", {}}};
}

struct ReaderDeleter
{
    void operator()(struct archive* a) const { archive_read_free(a); }
};

// The members of an archive, by name: a file's bytes, a link as
// "-> target". Nothing when it cannot be read (with the password, when one
// is given), and then readable is false.
QMap<QString, QByteArray> membersOf(const QByteArray& bytes, const QByteArray& password, bool* readable)
{
    QMap<QString, QByteArray> members;
    *readable = false;
    const std::unique_ptr<struct archive, ReaderDeleter> reader(archive_read_new());
    struct archive* a = reader.get();
    archive_read_support_format_all(a);
    if (!password.isEmpty())
        archive_read_add_passphrase(a, password.constData());
    if (archive_read_open_memory(a, bytes.constData(), size_t(bytes.size())) != ARCHIVE_OK)
        return {};
    struct archive_entry* entry = nullptr;
    int code = ARCHIVE_OK;
    while ((code = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
        const QString name = QString::fromUtf8(archive_entry_pathname_utf8(entry));
        if (archive_entry_filetype(entry) == AE_IFLNK) {
            members.insert(name, "-> " + QByteArray(archive_entry_symlink_utf8(entry)));
            continue;
        }
        QByteArray data;
        char block[8192];
        la_ssize_t n = 0;
        while ((n = archive_read_data(a, block, sizeof block)) > 0)
            data.append(block, qsizetype(n));
        if (n < 0)
            return {};
        members.insert(name, data);
    }
    *readable = code == ARCHIVE_EOF;
    return *readable ? members : QMap<QString, QByteArray>();
}

class ArchiveRebuildRoadIT : public coretest::ArchiveRoadFixture
{
protected:
    // The output stores and the scripted engines serve the suite's road.
    static void SetUpTestSuite()
    {
        startRoad(QStringLiteral(SCRIPTED_EKM_DIR), QStringLiteral("archiverebuildroad_it"), rebuildPolicy());
        if (!roadStarted())
            return;
        s_stores = std::make_unique<coretest::OutputStores>();
        s_storesFailed = s_stores->start(s_road->services, s_road->services, s_road->setup);
        ekmtest::ScriptedEkm::registerEngines(
            s_road->status,
            {{DS_ENGINE_ID, ekmtest::ScriptedEkm::engineStatus(tesk::core::DS_ENGINE, "Scripted CDR")},
             {DLP_ENGINE_ID, ekmtest::ScriptedEkm::engineStatus(tesk::core::DLP_ENGINE, "Scripted DLP")}});
    }

    static void TearDownTestSuite()
    {
        if (s_stores) {
            // No run may reach the stores once they are gone.
            s_road->served.stop();
            s_road->routes.manager.reset();
            s_stores.reset();
        }
        stopRoad();
    }

    void SetUp() override
    {
        ArchiveRoadFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(s_storesFailed, QString());
        scripts = std::make_unique<ekmtest::EkmControl>(road.modules.get());
        scripts->reset();
    }

    void TearDown() override
    {
        ArchiveRoadFixture::TearDown();
        if (scripts)
            scripts->reset();
    }

    // The zip the rebuild tests send: a text, a document in a folder and
    // the EICAR test file.
    QByteArray mixedZip(const char* password = nullptr)
    {
        return zipOf({{"a.txt", PLAIN, {}}, {"docs/b.docx", zipOf(docxEntries()), {}},
                      {"eicar.com", testsupport::eicar(), {}}},
                     password);
    }

    // The sanitization engine rebuilds the one document of the archive.
    void sanitizerConverts()
    {
        scripts->scriptBooking(
            SANITIZE_BOOKING, {{"rc", 0}},
            {ekmtest::EkmControl::answerOf(
                {{"rc", 0},
                 {"result", QVariantMap{{"sanitized", 0},
                                        {"resource_id", ekmtest::ScriptedEkm::storeResource(road.kernel, CONVERTED)},
                                        {"converted_filename", "b.pdf"},
                                        {"duration", 6},
                                        {"process_details", R"({"removed":[]})"}}}})},
            {{"engine_id", DS_ENGINE_ID}});
    }

    QJsonObject postProcessingOf(const QString& dataId) const
    {
        return getObject(QStringLiteral("/file/") + dataId)
            .value(QStringLiteral("process_info"))
            .toObject()
            .value(QStringLiteral("post_processing"))
            .toObject();
    }

    // The rebuilt archive a download route gives, read with the password
    // when one is given.
    QMap<QString, QByteArray> downloaded(const QString& path, const QByteArray& password = {})
    {
        const HttpReply download = get(path);
        EXPECT_EQ(download.status, 200) << path.toStdString() << ": " << download.body.left(200).toStdString();
        bool readable = false;
        const QMap<QString, QByteArray> members = membersOf(download.body, password, &readable);
        EXPECT_TRUE(readable) << path.toStdString();
        return members;
    }

    std::unique_ptr<ekmtest::EkmControl> scripts;

private:
    static inline std::unique_ptr<coretest::OutputStores> s_stores;
    static inline QString s_storesFailed;
};

} // namespace

TEST_F(ArchiveRebuildRoadIT, ABlockedArchiveIsRebuiltFromItsSanitizedMembersAndTheTombstoneOfTheBlockedOne)
{
    sanitizerConverts();
    const QString dataId = scanned(mixedZip(), QStringLiteral("mixed.zip"), {QStringLiteral("rule: rebuild")});
    const auto request = this->request(dataId);
    ASSERT_NE(request, nullptr);
    EXPECT_TRUE(request->blocked);
    EXPECT_EQ(scripts->bookingInputs(SANITIZE_BOOKING).size(), 1);

    const QJsonObject post = postProcessingOf(dataId);
    EXPECT_TRUE(post.value(QStringLiteral("actions_ran")).toString().split(QStringLiteral(" | ")).contains("Sanitized"))
        << QJsonDocument(post).toJson().toStdString();

    const QMap<QString, QByteArray> rebuilt = downloaded(QStringLiteral("/file/download/") + dataId);
    EXPECT_EQ(rebuilt.keys(), (QStringList{"a.txt", "docs/b.pdf", "eicar.com.tombstone.txt"}));
    EXPECT_EQ(rebuilt.value("a.txt"), PLAIN);
    EXPECT_EQ(rebuilt.value("docs/b.pdf"), CONVERTED);
    const QVariantMap tombstone = tesk::jsonToMap(QString::fromUtf8(rebuilt.value("eicar.com.tombstone.txt")));
    EXPECT_TRUE(tombstone.value("process_info").toMap().value("blocked_reason").toString().contains("Infected"))
        << rebuilt.value("eicar.com.tombstone.txt").toStdString();
    // No DLP rebuild was asked for.
    EXPECT_EQ(get(QStringLiteral("/file/download/%1/watermarked").arg(dataId)).status, 404);
    expectNothingLeft();
}

// The DLP engine finds nothing: the DLP rebuild holds the members as they
// came, and never a blocked one.
TEST_F(ArchiveRebuildRoadIT, TheDlpRebuildHoldsNoBlockedMember)
{
    sanitizerConverts();
    scripts->scriptBooking(DLP_BOOKING, {{"rc", 0}},
                           {ekmtest::EkmControl::answerOf({{"rc", 0}, {"result", QVariantMap{{"result", 0}, {"duration", 2}}}})},
                           {{"engine_id", DLP_ENGINE_ID}});
    const QByteArray document = zipOf(docxEntries());
    const QString dataId =
        scanned(zipOf({{"a.txt", PLAIN, {}}, {"docs/b.docx", document, {}}, {"eicar.com", testsupport::eicar(), {}}}),
                QStringLiteral("mixed.zip"), {QStringLiteral("rule: rebuild with dlp")});
    const QMap<QString, QByteArray> rebuilt = downloaded(QStringLiteral("/file/download/%1/watermarked").arg(dataId));
    EXPECT_EQ(rebuilt, (QMap<QString, QByteArray>{{"a.txt", PLAIN}, {"docs/b.docx", document}}));
    // The sanitized rebuild is there beside it.
    EXPECT_TRUE(downloaded(QStringLiteral("/file/download/") + dataId).contains("docs/b.pdf"));
    expectNothingLeft();
}

TEST_F(ArchiveRebuildRoadIT, AnEncryptedZipComesBackRebuiltWithItsPassword)
{
    sanitizerConverts();
    const QString dataId = scanned(mixedZip(PASSWORD.constData()), QStringLiteral("locked.zip"),
                                   {QStringLiteral("rule: rebuild encrypted"),
                                    QStringLiteral("archivepwd1: ") + QString::fromLatin1(PASSWORD)});
    const HttpReply download = get(QStringLiteral("/file/download/") + dataId);
    ASSERT_EQ(download.status, 200) << download.body.left(200).toStdString();
    bool readable = false;
    const QMap<QString, QByteArray> rebuilt = membersOf(download.body, PASSWORD, &readable);
    EXPECT_TRUE(readable);
    EXPECT_EQ(rebuilt.value("a.txt"), PLAIN);
    EXPECT_EQ(rebuilt.value("docs/b.pdf"), CONVERTED);
    membersOf(download.body, QByteArray(), &readable);
    EXPECT_FALSE(readable);
    membersOf(download.body, "not the password", &readable);
    EXPECT_FALSE(readable);
    // The password went to the engines only.
    for (const QString& line : log.sync())
        EXPECT_FALSE(line.contains(QString::fromLatin1(PASSWORD))) << line.toStdString();
    expectNothingLeft();
}

// Members whose path or link target leaves the archive are scanned like any
// other, but left out of the rebuild, each named in a WARNING.
TEST_F(ArchiveRebuildRoadIT, NoMemberLeavesTheRebuiltArchive)
{
    const QString dataId = scanned(zipOf({{"good.txt", PLAIN, {}},
                                            {"../evil.txt", "evil\n", {}},
                                            {"up", {}, "../../outside"}}),
                                   QStringLiteral("escape.zip"), {QStringLiteral("rule: rebuild")});
    EXPECT_EQ(members(dataId, 3).keys(), (QStringList{"../evil.txt", "good.txt", "up"}));

    EXPECT_EQ(downloaded(QStringLiteral("/file/download/") + dataId),
              (QMap<QString, QByteArray>{{"good.txt", PLAIN}}));
    const QStringList warned = log.linesWithId(4876) + log.linesWithId(4877);
    ASSERT_EQ(warned.size(), 2) << warned.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(warned.join(QLatin1Char('\n')).contains("\"..%2Fevil.txt\"")) << warned.join('\n').toStdString();
    EXPECT_TRUE(warned.join(QLatin1Char('\n')).contains("\"up\"")) << warned.join('\n').toStdString();
    for (const QString& path : {QDir::temp().filePath("evil.txt"), QDir::temp().filePath("outside"),
                                QFileInfo(folder.path()).dir().filePath("evil.txt")})
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
    expectNothingLeft();
}

} // namespace archiverebuildroad_it
