#include "modules/ekm/filetypeengine.h"
#include "modules/ekm/filetypeengine_p.h"
#include "modules/ekm/filetypepasses.h"
#include "support/rowname.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>
#include <magic.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The answer two full passes of libmagic's whole database give.
QString twoPassAnswer(int fd)
{
    magic_t cookie = magic_open(MAGIC_NONE);
    EXPECT_TRUE(cookie && magic_load(cookie, nullptr) == 0);
    const QString answer = tesk::ekm::test::twoPassAnswer(cookie, fd);
    magic_close(cookie);
    return answer;
}

// The path of a new file in the folder holding the bytes.
QByteArray writtenFile(const QTemporaryDir& folder, const QString& name, const QByteArray& bytes)
{
    const QString path = folder.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        ADD_FAILURE() << "could not write " << qPrintable(path);
        return QByteArray();
    }
    return QFile::encodeName(path);
}

void writeEntry(struct archive* a, const char* name, const QByteArray& data)
{
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name);
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, data.size());
    archive_write_header(a, entry);
    archive_write_data(a, data.constData(), size_t(data.size()));
    archive_entry_free(entry);
}

// Closes the writer and reads back what it wrote at the path.
QByteArray closedArchive(struct archive* a, const QString& path)
{
    archive_write_close(a);
    archive_write_free(a);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

// A zip of the entries, in order; stored (not deflated) when store is set,
// as OpenDocument files keep their first entry.
QByteArray zipOf(const QString& path, const QList<QPair<const char*, QByteArray>>& entries, bool store = false)
{
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    if (store)
        archive_write_set_options(a, "zip:compression=store");
    archive_write_open_filename(a, QFile::encodeName(path).constData());
    for (const auto& [name, data] : entries)
        writeEntry(a, name, data);
    return closedArchive(a, path);
}

// One entry of text in the format libarchive names (or none: a raw stream),
// through the filter it names ("none" for none).
QByteArray packedOf(const QString& path, const char* format, const char* filter)
{
    struct archive* a = archive_write_new();
    if (format)
        archive_write_set_format_by_name(a, format);
    else
        archive_write_set_format_raw(a);
    if (qstrcmp(filter, "none") != 0)
        archive_write_add_filter_by_name(a, filter);
    archive_write_open_filename(a, QFile::encodeName(path).constData());
    writeEntry(a, "inside.txt", QByteArray("some text in an archive\n").repeated(200));
    return closedArchive(a, path);
}

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

QByteArray base64Lines(qsizetype size, quint32 seed)
{
    const QByteArray encoded = randomBytes(size, seed).toBase64();
    QByteArray text;
    for (qsizetype at = 0; text.size() < size; at += 76)
        text += encoded.mid(at, 76) + '\n';
    text.truncate(size);
    return text;
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A file of every type the table knows, of the kinds of text and binary data
// it does not, and of random bytes and zeros of several sizes; the archives
// are written in the folder.
QList<QPair<const char*, QByteArray>> sampleFiles(const QTemporaryDir& folder)
{
    const auto at = [&](const char* name) { return folder.filePath(QString::fromLatin1(name)); };
    const QByteArray ole("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    const QByteArray mz = QByteArray("MZ\x90\0\x03\0\0\0\x04\0\0\0\xff\xff\0\0", 16) + QByteArray(44, '\0')
                        + QByteArray("\x80\0\0\0", 4) + QByteArray(64, '\0') + QByteArray("PE\0\0\x4c\x01", 6)
                        + QByteArray(200, '\0');
    return {
        {"a zip", zipOf(at("a.zip"), {{"a.txt", "hello\n"}, {"b.txt", base64Lines(4096, 1)}})},
        {"a tar", packedOf(at("a.tar"), "pax", "none")},
        {"a 7-Zip archive", packedOf(at("a.7z"), "7zip", "none")},
        {"an ISO image", packedOf(at("a.iso"), "iso9660", "none")},
        {"a gzip stream", packedOf(at("a.gz"), nullptr, "gzip")},
        {"a bzip2 stream", packedOf(at("a.bz2"), nullptr, "bzip2")},
        {"an xz stream", packedOf(at("a.xz"), nullptr, "xz")},
        {"a tar.gz", packedOf(at("a.tgz"), "ustar", "gzip")},
        {"a RAR head", QByteArray("Rar!\x1a\x07\x00\xcf\x90\x73\x00\x00\x0d\x00\x00\x00\x00\x00\x00\x00", 20)},
        {"a cabinet head", QByteArray("MSCF\0\0\0\0\x40\0\0\0\0\0\0\0\x2c\0\0\0\0\0\0\0\x03\x01\x01\0\x01\0\0\0", 32)
                               + QByteArray(64, '\0')},
        {"a PDF", "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n"},
        {"an OLE container", ole + QByteArray(504, '\0')},
        {"a Word document (Office Open XML)",
         zipOf(at("a.docx"), {{"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"},
                              {"_rels/.rels", "<Relationships/>"},
                              {"word/document.xml", "<w:document/>"}})},
        {"a spreadsheet (Office Open XML)",
         zipOf(at("a.xlsx"), {{"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"},
                              {"_rels/.rels", "<Relationships/>"},
                              {"xl/workbook.xml", "<workbook/>"}})},
        {"a presentation (Office Open XML)",
         zipOf(at("a.pptx"), {{"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"},
                              {"_rels/.rels", "<Relationships/>"},
                              {"ppt/presentation.xml", "<presentation/>"}})},
        {"an OpenDocument text",
         zipOf(at("a.odt"), {{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", "<x/>"}},
               true)},
        {"an OpenDocument spreadsheet",
         zipOf(at("a.ods"), {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", "<x/>"}},
               true)},
        {"an RTF document", "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Times;}} hello}\n"},
        {"a PE executable", mz},
        {"a PE head among random bytes", mz.left(134) + randomBytes(890, 10)},
        {"a PE head with a DOS backup's mark", QByteArray("\x81", 1) + mz.mid(1)},
        {"this test's own ELF executable", fileBytes(QStringLiteral("/proc/self/exe"))},
        {"a PNG", QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90wS\xde", 33)},
        {"a PNG among random bytes",
         QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90wS\xde", 33)
             + randomBytes(991, 11)},
        {"a JPEG", QByteArray("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0\xff\xdb", 22)
                       + QByteArray(64, '\x01')},
        {"a GIF", QByteArray("GIF89a\x01\0\x01\0\x80\0\0\0\0\0\xff\xff\xff!\xf9\x04\x01\0\0\0\0,", 26)},
        {"a bitmap", QByteArray("BM\x3a\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x01\0\0\0\x01\0\0\0\x01\0\x18\0", 30)
                         + QByteArray(28, '\0')},
        {"a TIFF", QByteArray("II*\0\x08\0\0\0\x01\0\0\x01\x03\0\x01\0\0\0\x01\0\0\0\0\0\0\0", 26)},
        // The tag's entries look again for the frame behind the tag, which
        // begins with a byte other than the file's.
        {"an MP3 with a tag", QByteArray("ID3\x03\0\0\0\0\0\x0a", 10) + QByteArray(10, '\0')
                                  + QByteArray("\xff\xfb\x90\x64", 4) + QByteArray(400, '\0')},
        {"an MP4", QByteArray("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24) + QByteArray(64, '\0')},
        {"plain text", "Just a line of text.\nAnd another one.\n"},
        {"base64 lines of 4 KiB", base64Lines(4096, 2)},
        {"base64 lines of 64 KiB", base64Lines(65536, 3)},
        {"UTF-8 text", "gr\xc3\xbc\xc3\x9f dich, \xe2\x82\xac 5\n"},
        {"text with CRLF line ends", "one\r\ntwo\r\nthree\r\n"},
        {"text with no line end", "no newline at all"},
        {"text with very long lines", QByteArray(5000, 'a') + '\n'},
        {"Latin-1 text", "caf\xe9 cr\xe8me br\xfbl\xe9\n"},
        {"an HTML page", "<!DOCTYPE html>\n<html><head><title>t</title></head><body><p>x</p></body></html>\n"},
        {"an XML document", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><item a=\"1\"/></root>\n"},
        {"a JSON document", "{\"name\": \"x\", \"items\": [1, 2, 3], \"nested\": {\"ok\": true}}\n"},
        {"a CSV table", "id,name,size\n1,alpha,10\n2,beta,20\n3,gamma,30\n"},
        {"a shell script", "#!/bin/sh\nset -e\necho \"$1\"\n"},
        {"a bash script", "#!/bin/bash\nfor i in 1 2 3; do echo $i; done\n"},
        {"a Python script", "#!/usr/bin/env python3\nimport sys\nprint(sys.argv)\n"},
        {"C source", "#include <stdio.h>\n\nint main(void)\n{\n    printf(\"hi\\n\");\n    return 0;\n}\n"},
        {"a mail", "From: a@example.org\nTo: b@example.org\nSubject: hello\n\nbody\n"},
        // Text whose description the text tests give, found by a value of
        // letters, of either case, with spaces that may be left out, by a
        // regular expression, past the first line.
        {"an HTML page in capitals", "<HTML><HEAD><TITLE>T</TITLE></HEAD><BODY>X</BODY></HTML>\n"},
        {"a shell script with no space", "#!/bin/sh\nexit\n"},
        {"a Perl POD document", "\n=pod\n\n=head1 NAME\n\nx - y\n\n=cut\n"},
        {"a Java source", "import java.util.List;\n\npublic class A {}\n"},
        {"a Lisp program", "; comment\n(defun f (x) (* x x))\n"},
        {"an assembler source", "\t.text\n\t.globl main\nmain:\n\tret\n"},
        {"a diff", "Index: a.c\n===================================================================\n--- a.c\n+++ a.c\n"},
        {"a PHP page", "<?php echo 1; ?>\n"},
        {"a JavaScript module", "import x from './y';\nconsole.log(x);\n"},
        {"a CommonJS module", "module.exports = { a: 1 };\n"},
        {"a Clojure module", "(ns foo.bar\n  (:require [a.b :as c]))\n"},
        {"an automake file", "SUBDIRS = a b\n"},
        {"a makefile", "all:\n\tcc -o x x.c\n"},
        {"a line of twelve tab-separated fields", "id\tname\tsize\ta\tb\tc\td\te\tf\tg\th\ti\n1\tx\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\n"},
        {"base64 lines with a script's first line", "#!/bin/sh\n" + base64Lines(2048, 9)},
        {"text with an escape", "colour \x1b[31mred\x1b[0m\n"},
        {"text with control bytes", QByteArray("a\x01b\x02c\x7f\n")},
        {"an empty file", QByteArray()},
        {"one byte", "x"},
        {"UTF-16 text with a byte order mark", QByteArray("\xff\xfeh\0e\0l\0l\0o\0\n\0", 14)},
        {"an HTML start among NUL bytes", QByteArray("<html><head>") + QByteArray(64, '\0')},
        {"an SQLite database", QByteArray("SQLite format 3\0\x10\0\x01\x01\0\x40\x20\x20", 24) + QByteArray(1000, '\0')},
        {"a Java class", QByteArray("\xca\xfe\xba\xbe\0\0\0\x37\0\x1d", 10) + QByteArray(64, '\0')},
        {"a WebAssembly module", QByteArray("\0asm\x01\0\0\0\x01\x04\x01\x60\0\0", 14)},
        {"a Zstandard frame", QByteArray("\x28\xb5\x2f\xfd\x24\x05\x29\0\0hello", 14)},
        {"an LZ4 frame", QByteArray("\x04\x22\x4d\x18\x64\x40\xa7\x05\0\0\x80hello\0\0\0\0", 20)},
        {"a PostgreSQL custom dump", QByteArray("PGDMP\x01\x0e\0\x04\x08\x01\x01", 12) + QByteArray(200, '\0')},
        {"an icon", QByteArray("\0\0\x01\0\x01\0\x10\x10\0\0\x01\0\x20\0\x68\x04\0\0\x16\0\0\0", 22)
                        + QByteArray(1128, '\0')},
        {"an Ogg stream", QByteArray("OggS\0\x02\0\0\0\0\0\0\0\0\x01\x02\x03\x04\0\0\0\0\0\0\0\0\x01\x1e"
                                     "\x01vorbis\0\0\0\0\x02\x44\xac\0\0", 45)},
        {"a WAVE sound", QByteArray("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x44\xac\0\0\x88\x58\x01\0\x02\0\x10\0"
                                    "data\0\0\0\0", 44)},
        {"a Debian package", QByteArray("!<arch>\ndebian-binary   1342943816  0     0     100644  4         `\n2.0\n")
                                 + QByteArray(8, '\0')},
        {"a Mach-O executable", QByteArray("\xcf\xfa\xed\xfe\x07\0\0\x01\x03\0\0\0\x02\0\0\0", 16) + QByteArray(64, '\0')},
        {"random bytes behind a zip's end record",
         randomBytes(1024, 6) + QByteArray("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22)},
        {"1 KiB of random bytes", randomBytes(1024, 4)},
        {"4 KiB of random bytes", randomBytes(4096, 5)},
        {"64 KiB of random bytes", randomBytes(65536, 7)},
        {"1 MiB of random bytes", randomBytes(1 << 20, 8)},
        {"zeros", QByteArray(4096, '\0')},
        {"1 MiB of zeros", QByteArray(1 << 20, '\0')},
    };
}

// Calls the check with each sample file open for reading.
void forEachSample(const std::function<void(const char* name, int fd)>& check)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    int index = 0;
    for (const auto& [name, bytes] : sampleFiles(folder)) {
        SCOPED_TRACE(name);
        const QByteArray path = writtenFile(folder, QStringLiteral("sample-%1").arg(index++), bytes);
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        check(name, fd);
        ::close(fd);
    }
}

// The detection pays for libmagic's database entries only where they can
// change the answer; on every kind of file the table knows, and on the text
// and binary files it does not, the answer stays the one two full passes give.
TEST(FileTypeEngineTest, DetectionAnswersAsTwoFullPassesDoOnEveryKindOfFile)
{
    forEachSample([](const char*, int fd) { EXPECT_EQ(tesk::ekm::FileTypeEngine::detect(fd), twoPassAnswer(fd)); });
}

// A thread keeps the texts of its last answers: over more kinds than it
// keeps, met again and again in turns, each answer stays its own kind's.
TEST(FileTypeEngineTest, AnswersKeptForLaterFilesStayEachKindsOwn)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        forEachSample([](const char*, int fd) {
            const QString expected = twoPassAnswer(fd);
            EXPECT_EQ(tesk::ekm::FileTypeEngine::detect(fd), expected);
            EXPECT_EQ(tesk::ekm::FileTypeEngine::detect(fd), expected);
        });
    }
}

// Threads that detect at once share the chains the process keeps per first
// byte, each with libmagic handles of its own made from them as it meets a
// byte; each answers every kind of file as two full passes do.
TEST(FileTypeEngineTest, ThreadsDetectingAtOnceAnswerAsTwoFullPassesDo)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QList<QPair<QByteArray, QString>> expected;
    int index = 0;
    for (const auto& [name, bytes] : sampleFiles(folder)) {
        const QByteArray path = writtenFile(folder, QStringLiteral("sample-%1").arg(index++), bytes);
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        expected.append({path, twoPassAnswer(fd)});
        ::close(fd);
    }
    std::mutex mutex;
    QStringList differing;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread starts elsewhere in the list, so that they meet new
            // first bytes at once.
            for (qsizetype i = 0; i < expected.size(); ++i) {
                const auto& [path, answer] = expected.at((i + t * expected.size() / 4) % expected.size());
                const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
                const QString detected = fd < 0 ? QString() : tesk::ekm::FileTypeEngine::detect(fd);
                if (fd >= 0)
                    ::close(fd);
                if (detected != answer) {
                    const std::lock_guard<std::mutex> lock(mutex);
                    differing << QString::fromLocal8Bit(path);
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(differing, QStringList());
}

// One rewind serves every pass of a detection: libmagic puts the offset back
// after each. A descriptor left anywhere (past its end, as a writer leaves
// it, or inside) answers as one at its start, and is left at its start.
TEST(FileTypeEngineTest, ADescriptorLeftAnywhereAnswersAsFromItsStart)
{
    forEachSample([](const char*, int fd) {
        const QString expected = twoPassAnswer(fd);
        const off_t end = ::lseek(fd, 0, SEEK_END);
        for (const off_t at : {end, end / 2, off_t(1)}) {
            SCOPED_TRACE(qint64(at));
            ASSERT_EQ(::lseek(fd, at, SEEK_SET), at);
            EXPECT_EQ(tesk::ekm::FileTypeEngine::detect(fd), expected);
            EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
        }
    });
}

// The compiled file of the database libmagic loads by default.
QByteArray defaultCompiledDatabase()
{
    for (const QByteArray& part : QByteArray(magic_getpath(nullptr, 0)).split(':')) {
        const QByteArray compiled = part.endsWith(".mgc") ? part : part + ".mgc";
        if (QFileInfo::exists(QString::fromLocal8Bit(compiled)))
            return compiled;
    }
    return QByteArray();
}

// The names of the samples whose answer differs from two full passes' when
// binary data is first shown to the default database narrowed to the types.
QStringList samplesAnsweredOtherwise(const QStringList& mimeTypes)
{
    const QByteArray narrowed = tesk::ekm::magicEntriesNaming(defaultCompiledDatabase(), mimeTypes);
    EXPECT_FALSE(narrowed.isEmpty());
    magic_t whole = magic_open(MAGIC_NONE);
    magic_t part = magic_open(MAGIC_NONE);
    void* buffers[] = {const_cast<char*>(narrowed.constData())};
    size_t sizes[] = {size_t(narrowed.size())};
    EXPECT_TRUE(whole && magic_load(whole, nullptr) == 0);
    EXPECT_TRUE(part && magic_load_buffers(part, buffers, sizes, 1) == 0);
    QStringList names;
    forEachSample([&](const char* name, int fd) {
        if (tesk::ekm::detectWith(whole, part, fd) != twoPassAnswer(fd))
            names << QString::fromLatin1(name);
    });
    magic_close(part);
    magic_close(whole);
    return names;
}

// Binary data is shown first to the entries that may name a type of the
// table; where those name none the answer is settled. The samples tell a
// narrowing that keeps too little: without the entries of PNG's type the
// PNGs are settled as of no known type.
TEST(FileTypeEngineTest, OnlyTheEntriesThatMayNameATypeOfTheTableSettleBinaryData)
{
    QStringList tableTypes;
    for (const tesk::ekm::FileTypeRow& row : tesk::ekm::fileTypeTable())
        tableTypes << row.mimeTypes;
    EXPECT_EQ(samplesAnsweredOtherwise(tableTypes), QStringList());
    tableTypes.removeAll(QStringLiteral("image/png"));
    EXPECT_EQ(samplesAnsweredOtherwise(tableTypes),
              (QStringList{QStringLiteral("a PNG"), QStringLiteral("a PNG among random bytes")}));
}

// One entry of a compiled database: its continuation level, description,
// MIME type, entry type and value.
struct MagicRecord
{
    quint16 level;
    QByteArray description;
    QByteArray mimeType;
    quint8 type = 0;
    QByteArray value = QByteArray();
};

constexpr quint8 indirectEntry = 41;
constexpr quint8 nameEntry = 45;
constexpr quint8 useEntry = 46;

// A compiled database in libmagic's version 18 layout: a header record with
// the counts of the tests and of the named tests that end the file, then
// 376-byte entries with the level at 0, the type at 6, the value at 32, the
// description at 160 and the MIME type at 224.
QByteArray compiledDatabase(const QList<MagicRecord>& records, quint32 version = 18, quint32 named = 0)
{
    constexpr qsizetype recordSize = 376;
    QByteArray data(recordSize * (records.size() + 1), '\0');
    const quint32 header[4] = {0xF11E041C, version, quint32(records.size()) - named, named};
    std::memcpy(data.data(), header, sizeof(header));
    for (qsizetype i = 0; i < records.size(); ++i) {
        const MagicRecord& entry = records.at(i);
        char* record = data.data() + recordSize * (i + 1);
        std::memcpy(record, &entry.level, sizeof(quint16));
        record[6] = char(entry.type);
        std::memcpy(record + 32, entry.value.constData(), size_t(entry.value.size()));
        std::memcpy(record + 160, entry.description.constData(), size_t(entry.description.size()));
        std::memcpy(record + 224, entry.mimeType.constData(), size_t(entry.mimeType.size()));
    }
    return data;
}

// The descriptions of the tests of a compiled database, each set's in order
// ("|" between the two), or "none" for an empty one.
QString testsOf(const QByteArray& data)
{
    if (data.isEmpty())
        return QStringLiteral("none");
    quint32 header[4];
    std::memcpy(header, data.constData(), sizeof(header));
    QStringList sets[2];
    for (qsizetype i = 0; i < data.size() / 376 - 1; ++i) {
        const char* record = data.constData() + 376 * (i + 1);
        if (record[0] == 0 && record[1] == 0)
            sets[i < qsizetype(header[2]) ? 0 : 1] << QString::fromLatin1(record + 160);
    }
    return sets[0].join(QLatin1Char(' ')) + QStringLiteral(" | ") + sets[1].join(QLatin1Char(' '));
}

// A test stays where its chain may name a type asked for: itself, through a
// continuation, a look elsewhere, or a named test it uses (in turn); every
// named test stays. A file of another layout narrows to nothing.
TEST(FileTypeEngineTest, NarrowingKeepsEveryTestThatMayNameAType)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QList<MagicRecord> named{
        {0, "nfoo", "", nameEntry, "foo-name"}, {1, "", "x/foo"},
        {0, "nother", "", nameEntry, "other-name"}, {1, "", "x/other"},
        {0, "nvia", "", nameEntry, "via-name"}, {1, "", "", useEntry, "foo-name"},
    };
    const QList<MagicRecord> tests{
        {0, "itself", "x/foo"},
        {0, "other", "x/other"},
        {0, "below", ""}, {1, "", ""}, {2, "", "x/foo"},
        {0, "elsewhere", ""}, {1, "", "", indirectEntry},
        {0, "uses", ""}, {1, "", "", useEntry, "foo-name"},
        {0, "usesother", ""}, {1, "", "", useEntry, "other-name"},
        {0, "flipped", ""}, {1, "", "", useEntry, "^foo-name"},
        {0, "unknown", ""}, {1, "", "", useEntry, "absent-name"},
        {0, "through", ""}, {1, "", "", useEntry, "via-name"},
        {0, "part", "x/"},
        {0, "plain", "application/octet-stream"},
    };
    struct Case
    {
        const char* name;
        QByteArray bytes;
        QString tests;
    };
    const QList<Case> cases{
        {"the chains of a compiled database", compiledDatabase(tests + named, 18, quint32(named.size())),
         QStringLiteral("itself below elsewhere uses flipped unknown through part | nfoo nother nvia")},
        {"another layout version", compiledDatabase(tests, 17), QStringLiteral("none")},
        {"set counts that do not add up", compiledDatabase(tests, 18, 100), QStringLiteral("none")},
        {"a continuation first", compiledDatabase({{1, "", "x/foo"}, {0, "itself", "x/foo"}}), QStringLiteral("none")},
        {"a cut compiled file", compiledDatabase(tests).chopped(10), QStringLiteral("none")},
        {"a source file", "0 string FOO Foo data\n!:mime x/foo\n", QStringLiteral("none")},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray path = writtenFile(folder, QStringLiteral("magic-%1").arg(index++), c.bytes);
        EXPECT_EQ(testsOf(tesk::ekm::magicEntriesNaming(path, {QStringLiteral("x/foo")})), c.tests);
    }
    EXPECT_EQ(testsOf(tesk::ekm::magicEntriesNaming(QFile::encodeName(folder.path()), {QStringLiteral("x/foo")})),
              QStringLiteral("none"));
}

// The passes without the database entries may stand in for the full ones
// only where the database is known to describe every type it names; any
// database this cannot read keeps the full passes.
TEST(FileTypeEngineTest, OnlyADatabaseWhoseTypedEntriesAllDescribeLetsPassesSkipTheEntries)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    struct Case
    {
        const char* name;
        QByteArray bytes;
        bool holds;
    };
    const QList<Case> cases{
        {"a type under an entry that describes", compiledDatabase({{0, "Foo data", ""}, {1, "", "x/foo"}}), true},
        {"a type with its own description", compiledDatabase({{0, "Foo data", "x/foo"}}), true},
        {"a type on an entry that describes nothing", compiledDatabase({{0, "", "x/foo"}}), false},
        {"a type under a description of only a conversion and a backspace",
         compiledDatabase({{0, "\b%s", ""}, {1, "", "x/foo"}}), false},
        {"a type whose describing entry belongs to the chain before",
         compiledDatabase({{0, "Foo data", ""}, {0, "", ""}, {1, "", "x/bar"}}), false},
        {"a continuation that skips a level", compiledDatabase({{0, "Foo data", ""}, {2, "", "x/foo"}}), false},
        {"another layout version", compiledDatabase({{0, "Foo data", "x/foo"}}, 17), false},
        {"a cut compiled file", compiledDatabase({{0, "Foo data", "x/foo"}}).chopped(10), false},
        {"a source file of comments", "# Local magic data.\n\n   # none here\n", true},
        {"a source file with an entry", "# Local magic data.\n0 string FOO Foo data\n", false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray path = writtenFile(folder, QStringLiteral("magic-%1").arg(index++), c.bytes);
        EXPECT_EQ(tesk::ekm::magicEntriesDescribeTheirTypes(path), c.holds);
    }
    EXPECT_FALSE(tesk::ekm::magicEntriesDescribeTheirTypes(QFile::encodeName(folder.path())));
    EXPECT_FALSE(tesk::ekm::magicEntriesDescribeTheirTypes(QFile::encodeName(folder.filePath("absent"))));
}

// The bytes a regular expression of a text test cannot match without, each
// set written as its ASCII bytes in order (only ASCII text is narrowed), the
// sets joined by spaces: a text holding no byte of a set is spared the test.
struct RegexNeedsRow
{
    const char* name;
    const char* pattern;
    bool ignoreCase;
    const char* needs;
};

class RegexNeedsTest : public testing::TestWithParam<RegexNeedsRow>
{
};

QString needsText(const std::vector<std::bitset<256>>& needs)
{
    QStringList sets;
    for (const std::bitset<256>& set : needs) {
        QByteArray bytes;
        for (int byte = 0; byte < 0x80; ++byte) {
            if (set.test(size_t(byte)))
                bytes += char(byte);
        }
        sets << QString::fromLatin1(bytes);
    }
    return sets.join(QLatin1Char(' '));
}

TEST_P(RegexNeedsTest, NamesTheBytesTheExpressionCannotMatchWithout)
{
    const RegexNeedsRow& row = GetParam();
    EXPECT_EQ(needsText(tesk::ekm::regexNeeds(QByteArray(row.pattern), row.ignoreCase)), QLatin1String(row.needs));
}

const RegexNeedsRow REGEX_NEEDS_ROWS[] = {
    {"plain characters", "^SUBDIRS", false, "S U B D I R S"},
    {"either case of a letter", "^ab", true, "Aa Bb"},
    {"a quantified character", "ab?c*d+e{2}f{0,3}g{,2}h", false, "a d e h"},
    {"an escaped special character", "^\\(defn", false, "( d e f n"},
    {"an escape of a class or an anchor", "a\\w\\bb", false, "a b"},
    {"a bracket expression", "x[b-d_]y", false, "x _bcd y"},
    {"a bracket expression of either case", "[a-b]", true, "ABab"},
    {"a negated bracket expression", "x[^ab]y", false, "x y"},
    {"a bracket opening with its closing mark", "[]a]", false, "]a"},
    {"a character class in a bracket", "SU[[:space:]]=", false, "S U \t\n\v\f\r  ="},
    {"a class after other bracket members", "P[0_[:blank:]]", false, "P \t 0_"},
    {"an equivalence class and a collating element", "[[=e=]][[.-.]]", false, "e -"},
    {"a collating element of a name", "a[[.space.]]", false, "a"},
    {"a class of another name", "a[[:word:]]", false, "a"},
    {"a group", "^(ab)x", false, "a b x"},
    {"a group repeated at least once", "(\ta)+(b){2}", false, "\t a b"},
    {"an optional group", "a(bc)?(d)*(e){0,1}f", false, "a f"},
    {"alternatives in a group", "^(class|module)x", false, "cm x"},
    {"alternatives of which one needs nothing", "(a|.)x", false, "x"},
    {"alternatives outside a group, each by its narrowest need", "foo|[ \t]bar", false, "bf"},
    {"a group closed that none opened", "a)b", false, ""},
    {"a group never closed", "(ab", false, ""},
    {"a class that is never closed", "a[[:space", false, ""},
    {"a bracket that is never closed", "a[bc", false, ""},
    {"an interval with nothing before it", "{2}a", false, ""},
};

INSTANTIATE_TEST_SUITE_P(Rows, RegexNeedsTest, testing::ValuesIn(REGEX_NEEDS_ROWS),
                         testsupport::rowName<RegexNeedsRow>);

} // namespace

namespace {

// The first bytes a binary file may have for a top-level test to match
// there, written as the bytes' values in hexadecimal, or "any": a file that
// begins otherwise is spared the test's chain. The test is one record of a
// compiled database: its entry type, flags, relation, offset, value (the
// integer or string bytes, in this host's order) and mask or string flags.
struct FirstBytesRow
{
    const char* name;
    quint8 type;
    quint8 flags;
    char relation;
    qint32 offset;
    QByteArray value;
    quint64 maskOrStringFlags;
    const char* firstBytes;
};

class FirstBytesTest : public testing::TestWithParam<FirstBytesRow>
{
};

TEST_P(FirstBytesTest, NamesTheFirstBytesTheTestCanMatchAt)
{
    const FirstBytesRow& row = GetParam();
    QByteArray record(376, '\0');
    record[2] = char(row.flags);
    record[4] = row.relation;
    record[5] = char(row.value.size());
    record[6] = char(row.type);
    std::memcpy(record.data() + 12, &row.offset, sizeof(row.offset));
    std::memcpy(record.data() + 24, &row.maskOrStringFlags, sizeof(row.maskOrStringFlags));
    std::memcpy(record.data() + 32, row.value.constData(), size_t(row.value.size()));
    const std::bitset<256> bytes = tesk::ekm::binaryFirstBytes(record.constData());
    QStringList values;
    for (int byte = 0; byte < 256; ++byte) {
        if (bytes.test(size_t(byte)))
            values << QString::number(byte, 16);
    }
    EXPECT_EQ(bytes.all() ? QStringLiteral("any") : values.join(QLatin1Char(' ')), QLatin1String(row.firstBytes));
}

constexpr quint8 binaryTest = 0x20;
constexpr quint8 textTest = 0x40;
constexpr quint8 unsignedValue = 0x08;
constexpr quint8 indirectOffset = 0x01;
// String flags, in the half of the mask field they take.
constexpr quint64 ignoreLowercase = quint64(0x04) << 32;
constexpr quint64 compactWhitespace = quint64(0x01) << 32;
constexpr quint64 regexOffsetStart = quint64(0x10) << 32;
constexpr quint64 fullWordFlag = quint64(0x100) << 32;

const FirstBytesRow FIRST_BYTES_ROWS[] = {
    {"a string", 5, binaryTest, '=', 0, "MZ", 0, "4d"},
    {"a string of letters of either case", 5, binaryTest, '=', 0, "pk", ignoreLowercase, "50 70"},
    {"a string beginning with whitespace that may be compacted", 5, binaryTest, '=', 0, " x", compactWhitespace,
     "any"},
    {"a string beginning with NUL", 5, binaryTest, '=', 0, QByteArray("\0asm", 4), 0, "0"},
    {"a string with a flag that leaves its bytes alone", 5, binaryTest, '=', 0, "PK", regexOffsetStart, "50"},
    {"a string with a flag that changes what it matches", 5, binaryTest, '=', 0, "PK", fullWordFlag, "any"},
    {"a string elsewhere than at the start", 5, binaryTest, '=', 4, "PK", 0, "any"},
    {"a string at an offset read from the file", 5, binaryTest | indirectOffset, '=', 0, "PK", 0, "any"},
    {"a string also tried on text", 5, binaryTest | textTest, '=', 0, "PK", 0, "any"},
    {"a string tried on text only", 5, textTest, '=', 0, "PK", 0, "any"},
    {"a string compared otherwise", 5, binaryTest, '>', 0, "PK", 0, "any"},
    {"a byte", 1, binaryTest, '=', 0, QByteArray("\x89", 1), 0, "89"},
    {"an unsigned byte", 1, binaryTest | unsignedValue, '=', 0, QByteArray("\x89", 1), 0, "89"},
    {"a masked byte", 1, binaryTest, '=', 0, QByteArray("\x98", 1), 0xfc, "98 99 9a 9b"},
    {"a byte under a mask its value leaves", 1, binaryTest, '=', 0, QByteArray("\x03", 1), 0xfc, ""},
    {"a little-endian long", 11, binaryTest, '=', 0, QByteArray("\x04\x22\x4d\x18", 4), 0, "4"},
    {"a big-endian long", 8, binaryTest, '=', 0, QByteArray("\x50\x4b\x03\x04", 4), 0, "4"},
    {"a big-endian short", 7, binaryTest, '=', 0, QByteArray("\xd8\xff", 2), 0, "ff"},
    {"a native long", 4, binaryTest, '=', 0, QByteArray("\x7f\x45\x4c\x46", 4), 0, "7f"},
    {"a big-endian long masked below its first byte", 8, binaryTest, '=', 0, QByteArray("\0\xff\xd8\xff", 4),
     0xffffff00, "ff"},
    {"a big-endian long whose first byte is masked out", 8, binaryTest, '=', 0, QByteArray("\x0b\x01\x02\0", 4),
     0x00ffffff, "any"},
    {"a big-endian quad", 26, binaryTest, '=', 0, QByteArray("\x08\x07\x06\x05\x04\x03\x02\x01", 8), 0, "1"},
    {"a long compared otherwise", 11, binaryTest, '<', 0, QByteArray("\x03\0\0\0", 4), 0, "any"},
    {"a search", 20, binaryTest, '=', 0, "PK", 0, "any"},
};

INSTANTIATE_TEST_SUITE_P(Rows, FirstBytesTest, testing::ValuesIn(FIRST_BYTES_ROWS),
                         testsupport::rowName<FirstBytesRow>);

} // namespace
