// The archive status stream against archives written as SQL rows in the
// real scan database, read by the test on the front end's side of a local
// REST socket.

#include "core/results/streamarchivestatusblock.h"

#include "childqueriestestsupport.h"

#include "communication/restchannel.h"
#include "support/restsocketpeer.h"
#include "workflow/restworkflowexecutor.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace tesk::core {

// Gives the tests the block's own count of page queries. The count belongs to the block object, so
// stream() copies it while the block still exists.
class StreamArchiveStatusTestAccess
{
public:
    static quint64 pageQueries(const StreamArchiveStatusBlock& block) { return block.m_pageQueries; }
};

} // namespace tesk::core

namespace streamarchivestatusblock_it {

namespace {

using exchangetest::BackendMsg;

// Pads the number to 32 lower-case hex digits, so 10 ends in "0a" and 51 in "33". Distinct numbers
// give distinct ids, and their order as text is the order of the numbers.
QString idOf(quint64 n)
{
    return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0'));
}

// The number of entries of the tree below and with the entry.
int entriesIn(const QJsonObject& entry)
{
    // The entry counts itself. A leaf has no "extracted_files", which reads as an empty array, so
    // the recursion ends there with 1.
    int count = 1;
    for (const QJsonValue child : entry.value(QStringLiteral("extracted_files")).toArray())
        count += entriesIn(child.toObject());
    return count;
}

// Each call of stream() replaces the context, the frames and the query count, so a test reads them
// after the call and before the next one.
class StreamArchiveStatusIT : public childquerytest::ChildQueryIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("streamarchive_it"), QStringLiteral("streamarchive-core")); }

    // A finished archive or file of the columns (request type first).
    static void insertRoot(quint64 id, const QString& columns = {}, const QString& values = {})
    {
        // The extra columns and values are pasted into the SQL as text. Both must start with a
        // comma and list the same things in the same order.
        insertFile(id, idOf(id), QStringLiteral("request_type, display_name, duration, verdict") + columns,
                   QStringLiteral("'rest', 'outer.zip', 10, 0") + values);
    }

    static void insertChild(quint64 archive, quint64 id, const QString& columns = {}, const QString& values = {})
    {
        // The id is filled in before the extra values are appended, so a percent sign in those
        // values is left alone. A nested archive needs nothing special: it is a child that is
        // itself named as the archive of further children.
        ChildQueryIT::insertExtracted(archive, id, idOf(id), QStringLiteral("display_name, duration, verdict") + columns,
                                      QStringLiteral("'file-%1', 5, 0").arg(id) + values);
    }

    // Runs the block on the data id with a front end taking every frame
    // until the last; true when it took the default transition.
    bool stream(quint64 id)
    {
        exchangetest::SocketPair pair;
        const exchangetest::FrontendPeer peer(pair.frontend);
        // A fresh context for each run keeps an error variable left by an earlier run from being
        // taken for a result of this one.
        context = std::make_unique<tesk::workflow::WorkflowContext>();
        context->m_services = &registry;
        context->m_restChannel =
            new tesk::communication::RestChannel(pair.takeCore(), &tesk::workflow::createEmptyRequestMessage);
        // start() gets the data id by reference, as "&rest.params.1", so the value has to be in
        // the context before the block runs.
        context->insert(QStringLiteral("rest.params.1"), idOf(id));
        frames.clear();
        // Reading happens on a second thread because start() writes the response before it
        // returns, and a large one could fill the socket's buffer with nobody there to empty it.
        // The thread ends at the last frame, when a read yields nothing, or after 100 frames.
        std::thread front([&] {
            for (int i = 0; i < 100; ++i) {
                const std::optional<BackendMsg> frame = peer.read(30000);
                if (!frame)
                    return;
                frames.push_back(*frame);
                if (frame->response().last())
                    return;
            }
        });
        tesk::core::StreamArchiveStatusBlock block(*context);
        const bool result = block.start({{QStringLiteral("data_id"), QStringLiteral("&rest.params.1")},
                                         {QStringLiteral("output"), QStringLiteral("archive_error")}});
        pageQueries = tesk::core::StreamArchiveStatusTestAccess::pageQueries(block);
        // A refusal sends nothing and leaves the channel open: end it.
        tesk::workflow::WorkflowContext::deleteChannel(context->m_restChannel);
        // The thread fills the frames without a lock, so they may be looked at only after this
        // join. The join in turn has to wait for the channel to be deleted, or a refusal would
        // leave the thread sitting in its read.
        front.join();
        return result;
    }

    // Joins the bodies in the order of arrival. A single chunk may stop in the middle of the
    // document, so only the joined text can be parsed.
    QByteArray text() const
    {
        QByteArray all;
        for (const BackendMsg& frame : frames)
            all += QByteArray::fromStdString(frame.response().body());
        return all;
    }

    // A parse error fails the test but doesn't stop it; the caller then goes on with an empty
    // object.
    QJsonObject tree() const
    {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text(), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
        return document.object();
    }

    std::vector<BackendMsg> frames;
    quint64 pageQueries = 0;
};

// Fifty children fill one page exactly. A full page can't tell whether more follows, so a second
// query is needed to find the end. A change of the page size changes the count checked here.
TEST_F(StreamArchiveStatusIT, FiftyChildrenTakeTwoPageQueriesAndMakeOneListInOneLastChunk)
{
    insertRoot(1);
    for (quint64 id = 2; id <= 51; ++id)
        insertChild(1, id);
    ASSERT_TRUE(stream(1));

    // An assertion that stops the test, since the lines below index the first frame.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].response().code(), 200);
    EXPECT_TRUE(frames[0].response().last());
    ASSERT_EQ(frames[0].response().headers_size(), 1);
    EXPECT_EQ(frames[0].response().headers(0).key(), "Content-Type");
    EXPECT_EQ(frames[0].response().headers(0).value(), "application/json");
    const QJsonArray children = tree().value(QStringLiteral("extracted_files")).toArray();
    ASSERT_EQ(children.size(), 50);
    // The children come in the order of their ids, from the first inserted to the last, with none
    // lost at the page boundary.
    EXPECT_EQ(children.first().toObject().value(QStringLiteral("data_id")).toString(), idOf(2));
    EXPECT_EQ(children.last().toObject().value(QStringLiteral("data_id")).toString(), idOf(51));
    // The archive's two pages, the second empty, and one empty page per child.
    EXPECT_EQ(pageQueries, 2u + 50u);
}

// The tree is 10 with the children 11 and 13, and 12 below 11. The leaf 12 is inserted without
// details.
TEST_F(StreamArchiveStatusIT, ANestedArchiveCarriesItsOwnListAndTheEntriesKeepTheirTextsAndTimeKeys)
{
    const QString details = QStringLiteral(", action_ran, vulnerability_details, dlp_details, yara_details");
    const QString values = QStringLiteral(", 'Sanitized', '{\"vul_time\": 7, \"cve\": \"x\"}', "
                                          "'{\"dlp_time\": 8}', '{\"yara_time\": 9}'");
    insertRoot(10, details, values);
    insertChild(10, 11, details, values);
    insertChild(11, 12);
    // insertChild already writes display_name, so the column can't be given a second time and the
    // name is changed afterwards.
    sql(QStringLiteral("UPDATE scan.file SET display_name = 'a  b.txt' WHERE request_id = 12"));
    insertChild(10, 13, details, values);
    ASSERT_TRUE(stream(10));

    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].response().last());
    const QJsonObject root = tree();
    const QJsonArray children = root.value(QStringLiteral("extracted_files")).toArray();
    ASSERT_EQ(children.size(), 2);
    const QJsonObject nested = children[0].toObject();
    const QJsonArray grandchildren = nested.value(QStringLiteral("extracted_files")).toArray();
    ASSERT_EQ(grandchildren.size(), 1);
    const QJsonObject leaf = grandchildren[0].toObject();
    EXPECT_EQ(leaf.value(QStringLiteral("data_id")).toString(), idOf(12));
    // A text keeps its white space as it is.
    EXPECT_EQ(leaf.value(QStringLiteral("file_info")).toObject().value(QStringLiteral("display_name")).toString(),
              QStringLiteral("a  b.txt"));
    // The raw bytes are checked as well, since the text is where a shortening of white space would
    // take place.
    EXPECT_TRUE(text().contains("\"a  b.txt\""));
    // An entry without children lacks the key altogether; it doesn't carry an empty list.
    EXPECT_FALSE(leaf.contains(QStringLiteral("extracted_files")));
    EXPECT_FALSE(children[1].toObject().contains(QStringLiteral("extracted_files")));

    // The sanitized output is gone for all of them; only the archive says so.
    const auto outdated = [](const QJsonObject& entry) {
        return entry.value(QStringLiteral("process_info")).toObject().contains(QStringLiteral("outdated_data"));
    };
    EXPECT_TRUE(outdated(root));
    EXPECT_FALSE(outdated(nested));
    EXPECT_FALSE(outdated(children[1].toObject()));

    for (const QJsonObject& entry : {root, nested}) {
        EXPECT_EQ(entry.value(QStringLiteral("vulnerability_info")).toObject().value(QStringLiteral("vul_time")).toInt(), 7);
        EXPECT_EQ(entry.value(QStringLiteral("dlp_info")).toObject().value(QStringLiteral("dlp_time")).toInt(), 8);
        EXPECT_EQ(entry.value(QStringLiteral("yara_info")).toObject().value(QStringLiteral("yara_time")).toInt(), 9);
        EXPECT_TRUE(entry.value(QStringLiteral("scan_results")).toObject().contains(QStringLiteral("scan_details")));
        EXPECT_FALSE(entry.contains(QStringLiteral("extraction_info")));
        EXPECT_FALSE(entry.contains(QStringLiteral("download_info")));
    }
}

// start() takes the default transition on a refusal too, so its result says nothing about success.
// The refusal shows in the output variable, a map from the data id asked for to the reason.
TEST_F(StreamArchiveStatusIT, AnUnknownIdABatchAndAFileWithoutChildrenAreRefusedWithNothingSent)
{
    insertBatch(20, idOf(20), QStringLiteral("duration, verdict, open"), QStringLiteral("10, 0, false"));
    insertFile(21, idOf(21), QStringLiteral("request_type, duration, verdict"), QStringLiteral("'batched', 5, 0"));
    // arg() replaces both places of %1 at once, so the file and the batch get the same instance.
    sql(QStringLiteral("INSERT INTO scan.batch_link (instance_id, request_id, batch_instance_id, batch_request_id) "
                       "VALUES (%1, 21, %1, 20)")
            .arg(OWN));
    // This file exists and is finished; having no children is all that sets it apart from a valid
    // archive.
    insertRoot(22);
    const struct
    {
        const char* what;
        quint64 id;
        const char* error;
    } cases[] = {
        {"an unknown data id", 0x2f, "Not found"},
        {"a batch with files", 20, "Invalid request"},
        {"a file without children", 22, "Invalid request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(stream(c.id));
        EXPECT_TRUE(frames.empty());
        EXPECT_EQ(variable(QStringLiteral("archive_error")).toMap(),
                  (QVariantMap{{idOf(c.id), QString::fromLatin1(c.error)}}));
    }
}

// Each entry carries about 12 KiB of details, so 121 entries pass the
// threshold: every chunk but the last ends a completed subtree.
TEST_F(StreamArchiveStatusIT, ATreeAboveOneMebibyteGoesOutInChunksThatEachEndASubtree)
{
    // 121 entries of 12288 letters make 1486848 bytes from the filler alone, well above one
    // mebibyte, so at least two chunks must go out.
    const QString bulk = QStringLiteral(", vulnerability_details");
    const QString filler = QStringLiteral(", '{\"notes\": \"%1\"}'").arg(QString(12 * 1024, QLatin1Char('n')));
    insertRoot(100, bulk, filler);
    // The inner archives get the ids 101, 141 and 181, each followed by its 39 leaves, up to 220.
    // With the root that makes 3 * 40 + 1 = 121 entries.
    quint64 next = 101;
    for (int archive = 0; archive < 3; ++archive) {
        const quint64 inner = next++;
        insertChild(100, inner, bulk, filler);
        for (int leaf = 0; leaf < 39; ++leaf)
            insertChild(inner, next++, bulk, filler);
    }
    ASSERT_TRUE(stream(100));

    ASSERT_GE(frames.size(), 2u);
    // Leaves out the last frame, which carries whatever remains and may be of any size. Adding to
    // i avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& body = frames[i].response().body();
        EXPECT_FALSE(frames[i].response().last());
        // A chunk is sent once the threshold has been passed, so its body is larger than the
        // threshold and not equal to it.
        EXPECT_GT(body.size(), size_t(tesk::core::StreamArchiveStatusBlock::FLUSH_THRESHOLD));
        EXPECT_EQ(body.back(), '}');
    }
    EXPECT_TRUE(frames.back().response().last());
    // The joined chunks have to parse as one document that holds each entry, so none may be lost
    // or sent twice where one chunk ends and the next begins.
    EXPECT_EQ(entriesIn(tree()), 121);
}

} // namespace

} // namespace streamarchivestatusblock_it
