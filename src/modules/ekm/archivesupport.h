#pragma once

// What the archive and compression engines share: the formats of this
// libarchive, reading a stored file within a time limit, and the answer maps.

#include <QtCore/QElapsedTimer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include <archive.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <vector>


namespace tesk::ekm {

using SteadyClock = std::chrono::steady_clock;

// What bounds one piece of work: its deadline and its booking's stop flag.
struct WorkLimit
{
    SteadyClock::time_point deadline = SteadyClock::time_point::max();
    const std::atomic<bool>* stop = nullptr;

    bool expired() const { return (stop && *stop) || SteadyClock::now() >= deadline; }
};

// libarchive's version, as "3.6.2".
QString archiveLibraryVersion();

// The file-type ids (of the file-type table's archive group) whose formats
// or compressions this libarchive reads itself, in table order.
QStringList readableArchiveTypes();

// A libarchive reader of every readable format over an open file (not
// owned), from its start. A compressed file (one of the stream filters this
// libarchive offers, in any number of layers) is unpacked by a reader of its
// own, whose output the archive reader reads block by block as if it were
// the file: every unpacked byte, also those libarchive skips over inside
// one call, passes a check of the limit (not owned either) and counts
// towards maxPassBytes. Past the limit reading fails and timedOut() tells
// why; past maxPassBytes, passExceeded(). Entry data is read in blocks as
// well, never skipped in one call, and held to maxPassBytes apart from the
// unpacked stream. A reader with a start reads the file from that offset
// on, as if it began there (a zip's entry by its local header alone). One
// thread at a time.
class ArchiveReader
{
public:
    ArchiveReader(int fd, const WorkLimit* limit, quint64 maxPassBytes, la_int64_t start = 0);
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // Opens the reader; a non-empty passphrase is the only one tried. raw
    // also takes a single compressed stream that holds no archive; seekable
    // false reads a file that is not compressed without seeking in it (a zip
    // then by its local headers, not its central directory). False with
    // libarchive's error when it refuses.
    bool open(bool raw, const QByteArray& passphrase, bool seekable = true);

    // The next block of the current entry's data into block: its size, 0 at
    // the entry's end, or negative on failure.
    la_ssize_t readData(std::vector<char>& block);
    // Reads the rest of the current entry's data; false on failure.
    bool skipData(std::vector<char>& block);
    // Of a compressed file, once the archive reader is done: the last few
    // unpacked blocks it was handed, which hold where it stopped, then the
    // rest of the unpacked stream, to the sink until it returns false or
    // the stream ends; within the limit and the cap of one pass (false when
    // they stopped it, or the stream failed).
    bool drainRest(const std::function<bool(const char*, size_t)>& sink);

    struct archive* get() const { return m_archive; }
    // The file is a compressed stream, read through its unpacking reader.
    bool compressed() const { return m_stream != nullptr; }
    // The archive reader seeks in the file.
    bool seeking() const { return m_seeking; }
    bool timedOut() const { return m_timedOut; }
    bool passExceeded() const { return m_passExceeded; }
    QString errorText() const;

private:
    // Whether the limit was reached; when it was, fails a with the reason.
    bool limitHit(struct archive* a);
    // Opens the unpacking reader when the file is compressed; false when it
    // is compressed but cannot be unpacked (the error is then m_archive's).
    bool openStream();
    // Fails a with the unpacking reader's failure.
    void streamFailed(struct archive* a, struct archive* stream) const;
    static la_ssize_t readBlock(struct archive* a, void* self, const void** buffer);
    static la_ssize_t readStream(struct archive* a, void* self, const void** buffer);
    static la_int64_t seekTo(struct archive* a, void* self, la_int64_t offset, int whence);
    static la_int64_t skipAhead(struct archive* a, void* self, la_int64_t request);

    struct archive* m_archive;
    // The unpacking reader of a compressed file, or null.
    struct archive* m_stream = nullptr;
    const int m_fd;
    const WorkLimit* const m_limit;
    const quint64 m_maxPassBytes;
    const la_int64_t m_start;
    quint64 m_passBytes = 0;
    quint64 m_streamBytes = 0;
    la_int64_t m_offset = 0;
    la_int64_t m_size = 0;
    bool m_seeking = false;
    bool m_timedOut = false;
    bool m_passExceeded = false;
    std::vector<char> m_buffer;
    // Copies of the last unpacked blocks handed to the archive reader.
    std::deque<std::vector<char>> m_recent;
};

// The JSON text of "error_info": {"err_category", "err_details"}.
QString errorInfo(const QString& category, const QString& details);

// The answer map of an archive or compression task: "result", "error_info"
// (empty for result 0), "duration" from the clock, and the extra keys.
QVariantMap taskAnswer(int result, const QString& errorText, const QElapsedTimer& clock,
                       const QVariantMap& extra = {});

} // namespace tesk::ekm
