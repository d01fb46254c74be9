// "AddToArchive": which file stands for a child in each rebuilt archive,
// under which key and name, and the marks it holds in the engine kernel.

#include "compressionfixture.h"

#include <QtCore/QUrl>

namespace addtoarchiveblock_it {

using compressiontest::CompressionManager;
using compressiontest::CompressMapType;

// A value with "&" names the run variable to read, one without is taken literally. Two inputs are
// not bound here: the tests set "file_info.extra_info" and "should_skip_addToArchive" as plain
// variables, and the block takes both by name.
const QVariantMap OPTIONS{{"compress_file_list", "&parent_archive_compress_list"},
                          {"allowed", "&allowed"},
                          {"allowed_original", "&partial_mode"},
                          {"sanitized_file", "&sanitized.file_id"},
                          {"watermarked_file", "&watermarked.file_id"},
                          {"tombstone_file", "&tombstone.file_id"},
                          {"file_id", "&file_id"},
                          {"sanitized_name", "&sanitized.name"},
                          {"watermarked_name", "&watermarked.name"},
                          {"tombstone_name", "&tombstone.name"},
                          {"name", "&rest.header.filename"},
                          {"compress_timeout", "&compress_timeout"},
                          {"sanitize_failed_output", "sanitize_failed"},
                          {"include_sanitized_blocked_child_files", "&include_blocked"},
                          {"enabled_dlp_compression", "&dlp_compression"},
                          {"enabled_ds_compression", "&ds_compression"},
                          {"enabled_ds", "&ds_enabled"},
                          {"enabled_dlp", "&dlp_enabled"}};

// Opaque to these tests: it must arrive unchanged in the record of each entry, whichever file was
// chosen for it.
const QString EXTRA = QStringLiteral(R"({"mode":420})");
// The variable in which the block leaves its choice for the sanitized archive. The rows below
// expect 0, 2 or 3, and no write at all when nothing was chosen.
const QString CLASSIFICATION = QStringLiteral("_sanitize_classification");

class AddToArchiveBlockIT : public compressiontest::CompressionBlockIT
{
protected:
    static void SetUpTestSuite()
    {
        startModule(QStringLiteral("addtoarchive_it"), QStringLiteral("addtoarchive-core"));
    }

    // The base set-up comes first, since childVariables() stores a file and wraps the list through
    // the fixture's helpers.
    void SetUp() override
    {
        CompressionBlockIT::SetUp();
        variables = childVariables(QStringLiteral("own"));
    }

    // A child at docs/report.docx whose own file is stored; no outputs.
    QVariantMap childVariables(const QString& content)
    {
        // The defaults are the most permissive child: allowed, in partial mode, with both
        // compressions and both features on. Each test changes just what it is about.
        return {{"parent_archive_compress_list", listValue()},
                {"allowed", true},
                {"partial_mode", true},
                {"file_id", storeFile(content)},
                {"rest.header.filename", "docs%2Freport.docx"},
                {"file_info.extra_info", EXTRA},
                {"compress_timeout", 60},
                {"dlp_compression", true},
                {"ds_compression", true},
                {"ds_enabled", true},
                {"dlp_enabled", true}};
    }

    // Stores an output of the kind ("sanitized", "watermarked", "tombstone")
    // with the name; its file id.
    QString output(const char* kind, const QString& name)
    {
        // The content is made of the kind, the name and the child's file id, so outputs of
        // different kinds or children differ in their bytes. "file_id" must therefore already be
        // set in the variables.
        const QString fileId = storeFile(QString::fromLatin1(kind) + name + variables.value("file_id").toString());
        variables.insert(QString::fromLatin1(kind) + ".file_id", fileId);
        variables.insert(QString::fromLatin1(kind) + ".name", name);
        return fileId;
    }

    bool add() { return start(QStringLiteral("AddToArchive"), OPTIONS); }

    // Despite the "take" in the name, reading leaves the entries in the list: tests read a map and
    // afterwards still see its entry displaced by a later child.
    QVariantMap map(CompressMapType type) const { return list->takeFileMap(type); }
    QString own() const { return variables.value("file_id").toString(); }
};

TEST_F(AddToArchiveBlockIT, ANullListAddsNothingAndAnotherValueIsAnOptionError)
{
    // A null list is a normal state, an archive that is not to be rebuilt, so the step succeeds
    // silently although an output is available. The single reference left is the one from storing
    // the file.
    variables.insert("parent_archive_compress_list", nullList());
    output("sanitized", "report.pdf");
    testsupport::LogCapture capture;
    EXPECT_TRUE(add());
    EXPECT_FALSE(context.m_variables.contains(CLASSIFICATION));
    EXPECT_EQ(ownLines(capture), QList<QString>());
    EXPECT_EQ(references(own()), 1);

    // A bare number and a string are not list values. The step must fail on them and not treat the
    // number as an address.
    for (const QVariant& value : {QVariant::fromValue(quint64(0x7f001000)), QVariant(QStringLiteral("list"))}) {
        variables.insert("parent_archive_compress_list", value);
        EXPECT_FALSE(add());
        EXPECT_FALSE(context.m_variables.contains(CLASSIFICATION));
    }
}

TEST_F(AddToArchiveBlockIT, WithBothCompressionsOffNothingIsAddedOrWritten)
{
    // Each switch governs one map. With both off the classification is not written either, and
    // neither file gains a mark, so nothing has to be freed later.
    variables.insert("dlp_compression", false);
    variables.insert("ds_compression", false);
    const QString sanitized = output("sanitized", "report.pdf");
    ASSERT_TRUE(add());
    EXPECT_TRUE(map(CompressMapType::Dlp).isEmpty());
    EXPECT_TRUE(map(CompressMapType::Sanitized).isEmpty());
    EXPECT_FALSE(context.m_variables.contains(CLASSIFICATION));
    EXPECT_EQ(references(own()), 1);
    EXPECT_EQ(references(sanitized), 1);
}

TEST_F(AddToArchiveBlockIT, EachChoiceTakesTheFileAndNameTheTableSays)
{
    // One row is one child. The DLP map and the sanitized map are expected separately, because the
    // same child may go into them as different files or be left out of one.
    struct Row
    {
        const char* name;
        // Laid over childVariables(), so a row lists just what differs from the permissive child.
        QVariantMap changes;
        // Outputs stored: kind -> name.
        QList<std::pair<const char*, QString>> outputs;
        // The kind of the chosen file ("own" for the child's) and the entry
        // name; none when empty.
        const char* dlpFile;
        // Names are expected in their encoded form, as the list stores them.
        QString dlpName;
        const char* sanitizedFile;
        QString sanitizedName;
        // Invalid: not written (the earlier 7 stays).
        QVariant classification;
    };
    // An output's name is encoded and put behind the child's directory: "docs%2Freport.docx" with
    // output "report.pdf" gives "docs%2Freport.pdf". Before that, trailing full stops and spaces
    // go, and a slash or backslash becomes "_". A "%" is encoded again, so "%2F" turns into
    // "%252F" and stays plain text after one decoding. The tombstone is the exception: its name is
    // used as it stands, without the directory.
    const Row rows[] = {
        {"an allowed child in partial mode", {}, {}, "own", "docs%2Freport.docx", "own", "docs%2Freport.docx", 0},
        {"an allowed child without partial mode",
         {{"partial_mode", false}},
         {},
         "own",
         "docs%2Freport.docx",
         "own",
         "docs%2Freport.docx",
         2},
        {"a sanitized output",
         {},
         {{"sanitized", "report.pdf"}},
         "own",
         "docs%2Freport.docx",
         "sanitized",
         "docs%2Freport.pdf",
         2},
        {"a watermarked output",
         {},
         {{"watermarked", "report-wm.docx"}},
         "watermarked",
         "docs%2Freport-wm.docx",
         "watermarked",
         "docs%2Freport-wm.docx",
         0},
        {"a watermarked output without partial mode",
         {{"partial_mode", false}},
         {{"watermarked", "report-wm.docx"}},
         "watermarked",
         "docs%2Freport-wm.docx",
         "watermarked",
         "docs%2Freport-wm.docx",
         2},
        {"a blocked child's sanitized output, included",
         {{"allowed", false}, {"include_blocked", true}},
         {{"sanitized", "report.pdf"}, {"tombstone", "report.docx.blocked"}},
         nullptr,
         {},
         "sanitized",
         "docs%2Freport.pdf",
         2},
        {"a blocked child's tombstone keeps its name",
         {{"allowed", false}},
         {{"sanitized", "report.pdf"}, {"tombstone", "report.docx.blocked. . "}},
         nullptr,
         {},
         "tombstone",
         "report.docx.blocked. . ",
         3},
        {"a blocked child with nothing usable",
         {{"allowed", false}, {"include_blocked", false}},
         {{"sanitized", "report.pdf"}},
         nullptr,
         {},
         nullptr,
         {},
         {}},
        {"trailing full stops and spaces",
         {},
         {{"sanitized", "report.docx. . "}},
         "own",
         "docs%2Freport.docx",
         "sanitized",
         "docs%2Freport.docx",
         2},
        {"a name of only full stops and spaces",
         {},
         {{"sanitized", ". . ."}},
         "own",
         "docs%2Freport.docx",
         "sanitized",
         "docs%2F",
         2},
        {"the same at the top of the archive",
         {{"rest.header.filename", "report.docx"}},
         {{"sanitized", " ."}},
         "own",
         "report.docx",
         "sanitized",
         "",
         2},
        {"a slash in an output name",
         {},
         {{"sanitized", "sub/report.pdf"}},
         "own",
         "docs%2Freport.docx",
         "sanitized",
         "docs%2Fsub_report.pdf",
         2},
        {"an encoded climb in an output name",
         {},
         {{"watermarked", "%2F..%2F..%2Fetc%2Fpasswd"}},
         "watermarked",
         "docs%2F%252F..%252F..%252Fetc%252Fpasswd",
         "watermarked",
         "docs%2F%252F..%252F..%252Fetc%252Fpasswd",
         0},
        {"a backslash and letters beyond ASCII",
         {},
         {{"sanitized", "r\u00e9sum\u00e9\\x.pdf"}},
         "own",
         "docs%2Freport.docx",
         "sanitized",
         "docs%2Fr%C3%A9sum%C3%A9_x.pdf",
         2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh list per row, replaced before childVariables() is called so that the variables
        // carry the new one. With the old list, every row would displace the entry of the row
        // before and change the reference counts.
        list = QSharedPointer<CompressionManager>(new tesk::core::DynamicCompressionManager);
        variables = childVariables(QString::fromLatin1(row.name));
        // 7 is none of the expected values, so a row that expects no write can tell an untouched
        // variable from a written one.
        variables.insert(CLASSIFICATION, 7);
        for (auto it = row.changes.cbegin(); it != row.changes.cend(); ++it)
            variables.insert(it.key(), it.value());
        // Starts with the child's own file and gains each stored output under its kind, so a row's
        // "own" or "sanitized" can be turned into a file id, and files that were not chosen are
        // checked too.
        QMap<QString, QString> files{{"own", own()}};
        for (const auto& [kind, name] : row.outputs)
            files.insert(QString::fromLatin1(kind), output(kind, name));

        ASSERT_TRUE(add());
        // The list's key is the child's path decoded once, while the entry name stays encoded:
        // "docs%2Freport.docx" is kept under "docs/report.docx".
        const QString key = QString::fromUtf8(
            QByteArray::fromPercentEncoding(variables.value("rest.header.filename").toString().toLatin1()));
        // A null kind means the child must not be in that map at all, hence an empty map and not a
        // record with empty fields.
        const auto expected = [&](const char* kind, const QString& name) {
            return kind ? QVariantMap{{key, record(files.value(kind), name, EXTRA)}} : QVariantMap();
        };
        EXPECT_EQ(map(CompressMapType::Dlp), expected(row.dlpFile, row.dlpName));
        EXPECT_EQ(map(CompressMapType::Sanitized), expected(row.sanitizedFile, row.sanitizedName));
        EXPECT_EQ(context.m_variables.value(CLASSIFICATION), row.classification.isValid() ? row.classification : 7);

        // Decoded once, an entry name is the child's directory and one name.
        for (const CompressMapType type : {CompressMapType::Dlp, CompressMapType::Sanitized}) {
            for (const QVariant& entry : map(type)) {
                const QString decoded = QString::fromUtf8(
                    QByteArray::fromPercentEncoding(entry.toMap().value("file_name").toString().toUtf8()));
                // Guards against an output name that adds a directory level.
                // "docs%2F%252F..%252F..%252Fetc%252Fpasswd" decodes to
                // "docs/%2F..%2F..%2Fetc%2Fpasswd", which has one slash, as many as the key
                // "docs/report.docx".
                EXPECT_LE(decoded.count(QLatin1Char('/')), key.count(QLatin1Char('/'))) << decoded.toStdString();
            }
        }
        // One mark per entry that names the file.
        for (auto file = files.cbegin(); file != files.cend(); ++file) {
            // Two truth values are added, giving 0 to 2 marks. The own file chosen for both maps
            // ends at 1 + 2 = 3 references, and an output nobody chose stays at 1.
            const int marks = (row.dlpFile && file.key() == QLatin1String(row.dlpFile))
                + (row.sanitizedFile && file.key() == QLatin1String(row.sanitizedFile));
            EXPECT_EQ(references(file.value()), 1 + marks) << file.key().toStdString();
        }
    }
}

TEST_F(AddToArchiveBlockIT, AnEncryptedDocumentHeldBackStillGoesIntoTheDlpMap)
{
    // This flag withholds the child from the sanitized map alone; the sanitized output is present
    // to show that it is not used.
    variables.insert("should_skip_addToArchive", true);
    const QString sanitized = output("sanitized", "report.pdf");
    testsupport::LogCapture capture;
    ASSERT_TRUE(add());
    EXPECT_EQ(map(CompressMapType::Dlp), (QVariantMap{{"docs/report.docx", record(own(), "docs%2Freport.docx", EXTRA)}}));
    EXPECT_TRUE(map(CompressMapType::Sanitized).isEmpty());
    // A true flag is used up by the step, so it cannot hold back a later addition.
    EXPECT_FALSE(context.m_variables.contains("should_skip_addToArchive"));
    // The classification is still written as for a sanitized output, although no entry was made.
    EXPECT_EQ(context.m_variables.value(CLASSIFICATION), QVariant(2));
    const QList<QString> lines = capture.linesWithId(3761);
    ASSERT_EQ(lines.size(), 1);
    for (const QString& part :
         {QStringLiteral("DEBUG"), QStringLiteral("Skip adding encrypted document then trying to add its decrypted later"),
          QStringLiteral("file='%1'").arg(own())})
        EXPECT_TRUE(lines[0].contains(part)) << lines[0].toStdString();
    // One reference from storing and one for the DLP entry; the sanitized output, which went
    // nowhere, keeps its single one.
    EXPECT_EQ(references(own()), 2);
    EXPECT_EQ(references(sanitized), 1);

    // A flag that is false is removed neither.
    variables.insert("should_skip_addToArchive", false);
    // The second run shows that removal depends on the flag being true, not on its being present.
    ASSERT_TRUE(add());
    EXPECT_TRUE(context.m_variables.contains("should_skip_addToArchive"));
}

// The later child wins the key, and the file it displaced is freed: nobody
// else would free it.
TEST_F(AddToArchiveBlockIT, TwoChildrenOfOneDecodedPathLeaveTheLaterEntryAndFreeTheEarlierFile)
{
    // Kept because the variables are replaced below, while the first file's references must still
    // be checked at the end.
    const QString first = own();
    ASSERT_TRUE(add());
    variables = childVariables(QStringLiteral("second"));
    // Encoded otherwise, decoded the same.
    variables.insert("rest.header.filename", "docs%2freport.docx");
    const QString second = own();
    testsupport::LogCapture capture;
    ASSERT_TRUE(add());
    // Both maps hold a single entry under the decoded key, with the second child's file and its
    // own spelling "%2f" in the name.
    for (const CompressMapType type : {CompressMapType::Dlp, CompressMapType::Sanitized})
        EXPECT_EQ(map(type), (QVariantMap{{"docs/report.docx", record(second, "docs%2freport.docx", EXTRA)}}));
    // 4875 reports a file that could not be freed; its absence shows that displacing the first
    // file succeeded.
    EXPECT_EQ(capture.countId(4875), 0);
    // The first file went from 3 references back to 1, one mark less for each map, and the second
    // now stands at 1 + 2.
    EXPECT_EQ(references(first), 1);
    EXPECT_EQ(references(second), 3);
}

TEST_F(AddToArchiveBlockIT, AFileTheKernelCannotMarkIsLoggedAndKeptInTheList)
{
    // The id is unknown to the kernel, so marking it fails while everything else about the child
    // is in order. The step must not turn that into an error.
    variables.insert("file_id", "no-such-file");
    testsupport::LogCapture capture;
    ASSERT_TRUE(add());
    for (const CompressMapType type : {CompressMapType::Dlp, CompressMapType::Sanitized})
        EXPECT_EQ(map(type).value("docs/report.docx").toMap().value("file_id"), QVariant("no-such-file"));
    // The two additions log under different ids, one line each, so the log tells them apart
    // although the text is the same.
    for (const quint64 id : {4873, 4711}) {
        const QList<QString> lines = capture.linesWithId(id);
        ASSERT_EQ(lines.size(), 1) << id;
        EXPECT_TRUE(lines[0].contains("WARNING")) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains("Failed to increase file_id reference counter")) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains("file_id='no-such-file'")) << lines[0].toStdString();
    }
    // Displacing it fails to free it: that is logged and the addition stands.
    variables = childVariables(QStringLiteral("later"));
    ASSERT_TRUE(add());
    // One failed release for each map. The later child's file stands in the list all the same,
    // because a failure to free the old file does not undo the replacement.
    EXPECT_EQ(capture.countId(4875), 2);
    EXPECT_EQ(map(CompressMapType::Dlp).value("docs/report.docx").toMap().value("file_id"), QVariant(own()));
}

// A child that ends after its archive gave up its list leaves no file
// marked for ever.
TEST_F(AddToArchiveBlockIT, AReleasedListRefusesTheEntryAndItsMarkIsFreedAgain)
{
    // Released before the child is added, as when the archive is finished first. The block can
    // notice this only when the list turns the entry down.
    list->release();
    const QString sanitized = output("sanitized", "report.pdf");
    testsupport::LogCapture capture;
    ASSERT_TRUE(add());
    EXPECT_TRUE(map(CompressMapType::Dlp).isEmpty());
    EXPECT_TRUE(map(CompressMapType::Sanitized).isEmpty());
    // One refusal for each map. The marks were set before the list was asked, so each refusal has
    // to take one back; no 4875 line and the counts of 1 show that it did.
    EXPECT_EQ(capture.countId(4874), 2);
    EXPECT_EQ(capture.countId(4875), 0);
    EXPECT_EQ(references(own()), 1);
    EXPECT_EQ(references(sanitized), 1);
}

} // namespace addtoarchiveblock_it
