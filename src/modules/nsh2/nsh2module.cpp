/*
 * Serves file requests that arrive as streams of messages, storing, reading, measuring, removing
 * and quarantining files under one root folder. Callers' threads only check a message and queue a
 * task under the module's mutex. A stream belongs to one worker for its whole life, so its tasks
 * run in order, do the disk work and answer through the stream's callback, outside the mutex. An
 * upload grows in a temporary file that is renamed into place once complete; a download is sent in
 * pieces, held back when the reader lags. A watcher queues the expiry of silent streams, and
 * endings pass through endStream(), which cleans up and announces them.
 */
#include "nsh2module.h"

#include "route.h"

#include "common/extension/nsh2wire.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesk::nsh2 {

namespace {

using Clock = std::chrono::steady_clock;

// Folders directly under the root. Files move between them by rename(), which fails across file
// systems, so all three must lie on the same one.
const QString FILES = QStringLiteral("files");
const QString QUARANTINE = QStringLiteral("quarantine");
const QString TMP = QStringLiteral("tmp");

QVariantMap failure(qint16 code, const QString& error)
{
    return {{key::rc(), int(code)}, {key::error(), error}};
}

QVariantMap success(QVariantMap&& output = {})
{
    return {{key::rc(), int(rc::Ok)}, {key::output(), std::move(output)}};
}

// Takes the error number as an argument so that callers can save errno before other calls
// overwrite it.
QString reason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

bool isText(const QVariant& value)
{
    return value.typeId() == QMetaType::QString;
}

// A length as the headers carry it: a non-negative whole number or its
// decimal text; false for anything else (booleans among them).
bool lengthOf(const QVariant& value, qint64& length)
{
    bool ok = false;
    // The type is checked first because QVariant would also convert a boolean or a fraction to a
    // whole number.
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::QString:
        length = value.toLongLong(&ok);
        // An unsigned value beyond the signed range does not wrap into a valid length:
        // 18446744073709551615 converts to -1 and is refused.
        return ok && length >= 0 && !(value.typeId() == QMetaType::ULongLong && value.toULongLong() > quint64(length));
    default:
        return false;
    }
}

// Writes all of the bytes; false with errno set on failure.
bool writeAll(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        // write() may take fewer bytes than offered. With 10 to go and 4 written, the next round
        // starts 4 bytes further on with 6 left. A size of 0 succeeds without a system call.
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0) {
            // A signal interrupted the call before anything was written, so the same bytes are
            // tried again.
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

// Fills the piece from the file; the bytes read (short only at the end of
// the file), or -1 with errno set.
qint64 readFull(int fd, char* data, qint64 size)
{
    qint64 total = 0;
    while (total < size) {
        // A read may also return less than asked before the end of the file, so it goes on until
        // the piece is full or read() gives 0.
        const ssize_t got = ::read(fd, data + total, size_t(size - total));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            break;
        total += got;
    }
    return total;
}

// Syncing a file does not cover its name, which is stored in the folder; after a rename the folder
// needs an fsync of its own.
bool syncFolder(const QString& folder)
{
    const int fd = ::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// Creates the folder 0700 when it is missing; false with errno set when it
// cannot be made or is no folder.
bool ensureFolder(const QString& folder)
{
    // Tries to create first and looks only afterwards, so a folder made by someone else in between
    // is no error. EEXIST is also given for a plain file, hence the check of the type below.
    // stat() follows links, so a link to a folder is accepted.
    if (::mkdir(encoded(folder).constData(), 0700) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    struct stat info;
    if (::stat(encoded(folder).constData(), &info) != 0)
        return false;
    if (!S_ISDIR(info.st_mode)) {
        // stat() succeeded and left no error, yet the caller reports errno, so it is set by hand.
        errno = ENOTDIR;
        return false;
    }
    return true;
}

} // namespace

// A stream's state. The fields above the line are fixed at opening; the
// next group is guarded by the module's mutex; the rest belongs to the
// stream's worker (and to shutdown() once the workers are joined).
struct Stream
{
    int id = 0;
    // The index of the worker that runs this stream's tasks. The same number goes out to the
    // caller as the connection index and must come back with each later message.
    int connection = 0;
    yvo_callback callback = nullptr;
    void* context = nullptr;
    Route route;
    // An upload must carry one of the known kinds. For a download, size or removal it decides
    // whether the quarantine folder is used instead of the ordinary one.
    QString processType;
    bool hasLength = false;
    qint64 length = 0;
    // ---
    bool bodyEnded = false;
    // Set while an expiry waits in the worker's queue, so the watcher does not add another on each
    // round.
    bool expiryQueued = false;
    // Renewed when the stream is opened and by each accepted piece, end of request and taken
    // response piece.
    Clock::time_point lastHeard;
    // Response pieces sent and not taken by the reader; a piece is due
    // while the window is full.
    int untaken = 0;
    bool pieceDue = false;
    // ---
    bool ended = false;
    // The temporary file of an upload or the stored file of a download, -1 when neither is open.
    int fd = -1;
    // Set only while there is a temporary file to remove. It must be cleared once the file has
    // been renamed or was never created, since discardUpload() unlinks whatever it names.
    QString uploadPath;
    // All body bytes that arrived, including those not written to the file.
    qint64 received = 0;
    qint64 size = 0;
    qint64 sent = 0;
};

// A unit of work for a stream's worker. It shares ownership of the stream, so tasks still queued
// after the stream has left m_streams find it alive and are dropped by run(). The bytes are filled
// for Piece only.
struct StreamTask
{
    enum Kind { Acknowledge, Piece, Complete, Cancel, Expire, SendResponsePiece };
    std::shared_ptr<Stream> stream;
    Kind kind;
    QByteArray piece;
};

std::shared_ptr<Nsh2Module> Nsh2Module::create(const QVariantMap& setup, QVariantMap& result,
                                               std::chrono::milliseconds idleTime)
{
    const QVariant host = setup.value(setting::host());
    const QString root = QDir::cleanPath(host.toString());
    if (!isText(host) || !QDir::isAbsolutePath(root)) {
        result = failure(rc::InvalidSetting,
                         QStringLiteral("The network-storage root \"%1\" is not an absolute path").arg(host.toString()));
        return nullptr;
    }
    // One error number collects the outcome of three checks: the root exists, is a folder, and
    // lets this process create entries in it. The root itself is never created.
    struct stat info;
    int error = 0;
    if (::stat(encoded(root).constData(), &info) != 0)
        error = errno;
    else if (!S_ISDIR(info.st_mode))
        error = ENOTDIR;
    else if (::access(encoded(root).constData(), W_OK | X_OK) != 0)
        error = errno;
    if (error) {
        result = failure(rc::InvalidSetting, QStringLiteral("The network-storage root \"%1\" is not a writable folder: %2")
                                                 .arg(root, reason(error)));
        return nullptr;
    }
    int workers = setting::DefaultWorkerCount;
    if (setup.contains(setting::workerCount())) {
        bool ok = false;
        workers = setup.value(setting::workerCount()).toInt(&ok);
        if (!ok || workers < 1 || workers > 256) {
            result = failure(rc::InvalidSetting,
                             QStringLiteral("The setting \"%1\" must be a whole number from 1 to 256")
                                 .arg(setting::workerCount()));
            return nullptr;
        }
    }
    // Done after all settings have been checked, so a refused value leaves no folders behind.
    // Folders from an earlier set-up are kept and used again.
    for (const QString& area : {FILES, QUARANTINE, TMP}) {
        const QString folder = root + QLatin1Char('/') + area;
        if (!ensureFolder(folder)) {
            result = failure(rc::InvalidSetting,
                             QStringLiteral("Could not create folder \"%1\": %2").arg(folder, reason(errno)));
            return nullptr;
        }
    }
    result = success();
    return std::make_shared<Nsh2Module>(root, workers, idleTime);
}

Nsh2Module::Nsh2Module(QString root, int workerCount, std::chrono::milliseconds idleTime)
    : m_root(std::move(root))
    , m_idleTime(idleTime)
{
    // Held until all threads are started. Each thread takes this mutex first, so none looks at the
    // module before its workers and watcher are in place. The list of workers is complete before
    // the first thread starts.
    std::lock_guard locker(m_mutex);
    for (int i = 0; i < workerCount; ++i)
        m_workers.push_back(std::make_unique<Worker>());
    for (const std::unique_ptr<Worker>& worker : m_workers)
        worker->thread = std::thread([this, w = worker.get()] { work(*w); });
    m_watcher = std::thread([this] { watchIdleStreams(); });
}

Nsh2Module::~Nsh2Module()
{
    shutdown();
}

QString Nsh2Module::path(const QString& area, const QString& id) const
{
    return m_root + QLatin1Char('/') + area + QLatin1Char('/') + id;
}

// Two different things are booked here: an open request starts a stream that answers to this
// callback, while an end-of-stream booking hears of the end of every stream until it is cancelled.
QVariantMap Nsh2Module::book(const QVariantMap& message, yvo_callback callback, void* context)
{
    const int id = message.value(key::mid()).toInt();
    if (!callback)
        return failure(rc::InvalidInput, QStringLiteral("A booking needs a callback"));
    if (id == mid::OpenRequest)
        return openStream(message.value(key::input()).toMap(), callback, context);
    if (id == mid::EndOfStream) {
        std::lock_guard locker(m_mutex);
        if (m_stopping)
            return failure(rc::NotRunning, QStringLiteral("The nsh2 module is not set up"));
        m_endOfStreamBookings.emplace_back(callback, context);
        return success();
    }
    return failure(rc::UnknownMethod, QStringLiteral("Unknown booking %1").arg(id));
}

// Only end-of-stream bookings can be cancelled; a stream's own callback stays until the stream
// ends. All bookings of the callback go, whatever their context. endStream() works from a copy of
// the list, so an end already being announced may still reach the callback.
QVariantMap Nsh2Module::unbook(const QVariantMap& message, yvo_callback callback)
{
    if (message.value(key::mid()).toInt() != mid::EndOfStream)
        return failure(rc::UnknownMethod, QStringLiteral("Unknown booking %1").arg(message.value(key::mid()).toInt()));
    std::lock_guard locker(m_mutex);
    auto& bookings = m_endOfStreamBookings;
    bookings.erase(std::remove_if(bookings.begin(), bookings.end(),
                                  [&](const std::pair<yvo_callback, void*>& b) { return b.first == callback; }),
                   bookings.end());
    return success();
}

QVariantMap Nsh2Module::invoke(const QVariantMap& message)
{
    const int id = message.value(key::mid()).toInt();
    const QVariantMap input = message.value(key::input()).toMap();
    if (id == mid::SendBodyPiece)
        return sendPiece(input);
    if (id == mid::EndRequest)
        return endRequest(input);
    if (id == mid::TakeResponsePiece)
        return takePiece(input);
    return failure(rc::UnknownMethod, QStringLiteral("Unknown method %1").arg(id));
}

// Success means only that the stream was accepted. Its id and connection index follow in the
// worker's first answer, see acknowledge().
QVariantMap Nsh2Module::openStream(const QVariantMap& input, yvo_callback callback, void* context)
{
    const QVariant url = input.value(key::url());
    const QVariant method = input.value(key::method());
    const QVariant headersValue = input.value(key::headers());
    if (!isText(url))
        return failure(rc::InvalidInput, QStringLiteral("The input \"%1\" must be a text").arg(key::url()));
    if (!isText(method))
        return failure(rc::InvalidInput, QStringLiteral("The input \"%1\" must be a text").arg(key::method()));
    if (headersValue.isValid() && headersValue.typeId() != QMetaType::QVariantMap)
        return failure(rc::InvalidInput, QStringLiteral("The input \"%1\" must be a map").arg(key::headers()));
    const QVariantMap headers = headersValue.toMap();

    auto stream = std::make_shared<Stream>();
    stream->callback = callback;
    stream->context = context;
    stream->route = parseRoute(url.toString(), method.toString());
    stream->processType = headers.value(header::fileProcessType()).toString();
    // A length that cannot be used is treated like a missing one: other routes ignore it, and an
    // upload is refused below.
    if (headers.contains(header::contentLength()))
        stream->hasLength = lengthOf(headers.value(header::contentLength()), stream->length);
    if (stream->route.kind == RouteKind::Upload) {
        static const QStringList kinds{processType::origin(), processType::dlp(), processType::cdr(),
                                       processType::process()};
        // A body of unknown length or kind is read and then refused.
        if (!stream->hasLength || !kinds.contains(stream->processType))
            stream->route = Route{RouteKind::Refused, {}, 400};
    }

    std::lock_guard locker(m_mutex);
    if (m_stopping)
        return failure(rc::NotRunning, QStringLiteral("The nsh2 module is not set up"));
    // Ids count upwards and go from the largest int back to 1. After such a wrap an old stream may
    // still be open under the next id, so ids in use are skipped.
    while (m_streams.count(m_nextStreamId))
        m_nextStreamId = m_nextStreamId == std::numeric_limits<int>::max() ? 1 : m_nextStreamId + 1;
    stream->id = m_nextStreamId;
    m_nextStreamId = m_nextStreamId == std::numeric_limits<int>::max() ? 1 : m_nextStreamId + 1;
    // Streams are dealt to the workers in turn: with 3 workers they get 0, 1, 2, 0 and so on. The
    // remainder keeps the index within m_workers.
    stream->connection = m_nextWorker;
    m_nextWorker = (m_nextWorker + 1) % int(m_workers.size());
    stream->lastHeard = Clock::now();
    m_streams.emplace(stream->id, stream);
    // Queued under the same lock that makes the stream visible, so the acknowledgement comes
    // before any other task of the stream.
    queueLocked({stream, StreamTask::Acknowledge, {}});
    return success();
}

// The caller must hold m_mutex. On failure the answer is filled and null returned. Since it
// refuses everything once the module is stopping, no message can queue work during or after
// shutdown().
std::shared_ptr<Stream> Nsh2Module::findLocked(const QVariantMap& input, QVariantMap& answer) const
{
    if (m_stopping) {
        answer = failure(rc::NotRunning, QStringLiteral("The nsh2 module is not set up"));
        return nullptr;
    }
    bool idOk = false;
    bool connectionOk = false;
    const int id = input.value(key::streamId()).toInt(&idOk);
    const qulonglong connection = input.value(key::connectionIndex()).toULongLong(&connectionOk);
    if (!idOk || !connectionOk) {
        answer = failure(rc::InvalidInput, QStringLiteral("The inputs \"%1\" and \"%2\" must be numbers")
                                               .arg(key::streamId(), key::connectionIndex()));
        return nullptr;
    }
    const auto found = m_streams.find(id);
    // The id alone would find the stream; the connection index must match too, so a message with a
    // mixed-up pair is refused instead of reaching another stream.
    if (found == m_streams.end() || qulonglong(found->second->connection) != connection) {
        answer = failure(rc::UnknownStream, QStringLiteral("Stream %1 of connection %2 is not open").arg(id).arg(connection));
        return nullptr;
    }
    return found->second;
}

QVariantMap Nsh2Module::sendPiece(const QVariantMap& input)
{
    const QVariant chunk = input.value(key::chunk());
    // An empty byte array is a valid piece: it adds nothing to the body but is answered and renews
    // the idle time.
    if (chunk.typeId() != QMetaType::QByteArray)
        return failure(rc::InvalidInput, QStringLiteral("The input \"%1\" must be a byte array").arg(key::chunk()));
    std::lock_guard locker(m_mutex);
    QVariantMap answer;
    const std::shared_ptr<Stream> stream = findLocked(input, answer);
    if (!stream)
        return answer;
    if (stream->bodyEnded)
        return failure(rc::InvalidInput, QStringLiteral("The request body of stream %1 has ended").arg(stream->id));
    stream->lastHeard = Clock::now();
    queueLocked({stream, StreamTask::Piece, chunk.toByteArray()});
    return success();
}

QVariantMap Nsh2Module::endRequest(const QVariantMap& input)
{
    const bool cancel = input.value(key::cancel()).toBool();
    std::lock_guard locker(m_mutex);
    QVariantMap answer;
    const std::shared_ptr<Stream> stream = findLocked(input, answer);
    if (!stream)
        return answer;
    // The body can end only once, but a cancel is accepted afterwards as well, which is how a
    // running download is stopped.
    if (!cancel && stream->bodyEnded)
        return failure(rc::InvalidInput, QStringLiteral("The request body of stream %1 has ended").arg(stream->id));
    // Set at once, not by the worker, so that a piece sent after the end is refused even while the
    // end still waits in the queue.
    stream->bodyEnded = true;
    stream->lastHeard = Clock::now();
    queueLocked({stream, cancel ? StreamTask::Cancel : StreamTask::Complete, {}});
    return success();
}

QVariantMap Nsh2Module::takePiece(const QVariantMap& input)
{
    std::lock_guard locker(m_mutex);
    QVariantMap answer;
    const std::shared_ptr<Stream> stream = findLocked(input, answer);
    if (!stream)
        return answer;
    if (stream->untaken <= 0)
        return failure(rc::InvalidInput, QStringLiteral("Stream %1 has no response piece to take").arg(stream->id));
    --stream->untaken;
    stream->lastHeard = Clock::now();
    // The window was full and the download had paused with no task queued. This take made room, so
    // it has to start the next piece; clearing the mark first keeps two takes from queuing it
    // twice.
    if (stream->pieceDue) {
        stream->pieceDue = false;
        queueLocked({stream, StreamTask::SendResponsePiece, {}});
    }
    return success();
}

// The caller must hold m_mutex, which guards the queues of all workers.
void Nsh2Module::queueLocked(StreamTask&& task)
{
    Worker& worker = *m_workers[size_t(task.stream->connection)];
    worker.tasks.push_back(std::move(task));
    worker.wake.notify_one();
}

void Nsh2Module::work(Worker& worker)
{
    for (;;) {
        StreamTask task;
        {
            std::unique_lock locker(m_mutex);
            // Stopping wins over waiting tasks: they are left in the queue, and shutdown() clears
            // them and ends their streams itself.
            worker.wake.wait(locker, [&] { return m_stopping || !worker.tasks.empty(); });
            if (m_stopping)
                return;
            task = std::move(worker.tasks.front());
            worker.tasks.pop_front();
        }
        // Runs without the mutex, so slow disks and callbacks hold up only this worker's streams,
        // and a callback may send the next message from inside.
        run(task);
    }
}

void Nsh2Module::watchIdleStreams()
{
    // Looks four times per idle time, but at least every second and at most every 10 ms: an idle
    // time of 2 s gives 500 ms, 60 s gives 1 s and 20 ms gives 10 ms.
    const auto period = std::clamp<std::chrono::milliseconds>(m_idleTime / 4, std::chrono::milliseconds(10),
                                                              std::chrono::milliseconds(1000));
    std::unique_lock locker(m_mutex);
    while (!m_watchWake.wait_for(locker, period, [this] { return m_stopping; })) {
        const Clock::time_point now = Clock::now();
        for (const auto& [id, stream] : m_streams) {
            // A stream can be idle only while the module waits for the caller, either for more
            // body or for a response piece to be taken. Once the body has ended and no piece is
            // held back, the worker has the next move. The stream is ended by its worker, not
            // here, as its file belongs to that thread.
            if ((!stream->bodyEnded || stream->pieceDue) && !stream->expiryQueued
                && now - stream->lastHeard > m_idleTime) {
                stream->expiryQueued = true;
                queueLocked({stream, StreamTask::Expire, {}});
            }
        }
    }
}

void Nsh2Module::run(StreamTask& task)
{
    Stream& stream = *task.stream;
    // Tasks queued before the stream failed, expired or was cancelled may still follow; its file
    // is closed by then.
    if (stream.ended)
        return;
    switch (task.kind) {
    case StreamTask::Acknowledge:
        acknowledge(stream);
        break;
    case StreamTask::Piece:
        writePiece(stream, task.piece);
        break;
    case StreamTask::Complete:
        complete(task.stream);
        break;
    case StreamTask::Cancel:
        // The caller asked for the end, so its callback gets no last answer; the end-of-stream
        // bookings are still told.
        endStream(stream, nullptr);
        break;
    case StreamTask::Expire:
        expire(stream);
        break;
    case StreamTask::SendResponsePiece:
        sendResponsePiece(task.stream);
        break;
    }
}

void Nsh2Module::acknowledge(Stream& stream)
{
    if (stream.route.kind == RouteKind::Upload) {
        stream.uploadPath = path(TMP, newFileId());
        // O_EXCL refuses a name that already exists, so an upload cannot write into another one's
        // file.
        stream.fd = ::open(encoded(stream.uploadPath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (stream.fd < 0) {
            const int error = errno;
            // Nothing was created by this stream, so the path is cleared before fail() would
            // unlink it. The error number was saved first because later calls may change errno.
            stream.uploadPath.clear();
            fail(stream, QStringLiteral("Could not create upload file in \"%1\": %2").arg(m_root + QLatin1Char('/') + TMP, reason(error)));
            return;
        }
    }
    const QVariantMap answer{{key::rc(), int(rc::Ok)},
                             {key::mid(), mid::OpenRequest},
                             {key::output(), QVariantMap{{key::streamId(), stream.id},
                                                         {key::connectionIndex(), quint64(stream.connection)}}}};
    QVariantMap delivered = answer;
    stream.callback(&delivered, stream.context);
}

void Nsh2Module::writePiece(Stream& stream, const QByteArray& piece)
{
    // Without an open upload file, as for a refused upload or a body sent with another route, the
    // bytes are counted and dropped but still answered.
    if (stream.fd >= 0) {
        // Bytes past the announced length are counted, not kept: the upload
        // is refused at its end.
        const qint64 room = std::max<qint64>(0, stream.length - stream.received);
        // With a length of 10, 8 bytes received and a piece of 5, room is 2 and 2 bytes are
        // written. The count becomes 13, which complete() finds different from 10. The file thus
        // never grows past the announced length.
        const qint64 kept = std::min<qint64>(room, piece.size());
        if (!writeAll(stream.fd, piece.constData(), kept)) {
            fail(stream, QStringLiteral("Could not write upload file \"%1\": %2").arg(stream.uploadPath, reason(errno)));
            return;
        }
    }
    stream.received += piece.size();
    QVariantMap answer{{key::rc(), int(rc::Ok)}, {key::mid(), mid::SendBodyPiece}, {key::output(), QVariantMap()}};
    stream.callback(&answer, stream.context);
}

void Nsh2Module::complete(const std::shared_ptr<Stream>& streamPointer)
{
    Stream& stream = *streamPointer;
    const Route& route = stream.route;
    // An upload does not use this: it is stored among the ordinary files, and only the quarantine
    // route moves it on.
    const QString area = stream.processType == processType::quarantine() ? QUARANTINE : FILES;
    switch (route.kind) {
    case RouteKind::Refused:
        answerHead(stream, route.refusal, {}, false);
        return;
    case RouteKind::Upload: {
        // Catches bodies that are too short as well as too long. The temporary file is removed by
        // answerHead().
        if (stream.received != stream.length) {
            answerHead(stream, 400, {}, false);
            return;
        }
        // The contents must be on disk before the file gets its final name; otherwise a crash
        // could leave a stored file with missing data. The rename then makes it appear whole or
        // not at all.
        if (::fsync(stream.fd) != 0) {
            fail(stream, QStringLiteral("Could not sync upload file \"%1\": %2").arg(stream.uploadPath, reason(errno)));
            return;
        }
        ::close(stream.fd);
        stream.fd = -1;
        const QString id = newFileId();
        const QString stored = path(FILES, id);
        if (::rename(encoded(stream.uploadPath).constData(), encoded(stored).constData()) != 0) {
            fail(stream, QStringLiteral("Could not rename upload file \"%1\" to \"%2\": %3")
                             .arg(stream.uploadPath, stored, reason(errno)));
            return;
        }
        // The temporary name is gone, so discardUpload(), called by answerHead(), must find
        // nothing left to remove.
        stream.uploadPath.clear();
        syncFolder(m_root + QLatin1Char('/') + FILES);
        answerHead(stream, 200, {{header::fileId(), id}}, false);
        return;
    }
    case RouteKind::Download: {
        const QString file = path(area, route.fileId);
        stream.fd = ::open(encoded(file).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info;
        // A link is no file of ours: nothing outside the folder is handed out.
        if (stream.fd < 0 && (errno == ENOENT || errno == ELOOP)) {
            answerHead(stream, 404, {}, false);
            return;
        }
        if (stream.fd < 0 || ::fstat(stream.fd, &info) != 0) {
            fail(stream, QStringLiteral("Could not open stored file \"%1\": %2").arg(route.fileId, reason(errno)));
            return;
        }
        // A folder or device under this name is answered as not found. The descriptor is still
        // open here and is closed on the way through answerHead().
        if (!S_ISREG(info.st_mode)) {
            answerHead(stream, 404, {}, false);
            return;
        }
        // Fixes the size for the whole download: it is announced as the content length, and the
        // pieces are counted against it.
        stream.size = info.st_size;
        answerHead(stream, 200,
                   {{header::contentType(), route::octetStream()}, {header::contentLength(), quint64(stream.size)}},
                   true);
        // Taken only after the head was delivered, since callbacks run without the mutex. The head
        // therefore comes before the first piece.
        std::lock_guard locker(m_mutex);
        queueLocked({streamPointer, StreamTask::SendResponsePiece, {}});
        return;
    }
    case RouteKind::Size: {
        struct stat info;
        // As a read, which opens without following links.
        if (::lstat(encoded(path(area, route.fileId)).constData(), &info) != 0) {
            if (errno == ENOENT)
                answerHead(stream, 404, {}, false);
            else
                fail(stream, QStringLiteral("Could not read stored file \"%1\": %2").arg(route.fileId, reason(errno)));
            return;
        }
        if (!S_ISREG(info.st_mode)) {
            answerHead(stream, 404, {}, false);
            return;
        }
        answerHead(stream, 200, {{header::fileSize(), qint64(info.st_size)}}, false);
        return;
    }
    case RouteKind::Remove:
        // The name is removed at once, while a download that already has the file open can read on
        // to its end.
        if (::unlink(encoded(path(area, route.fileId)).constData()) != 0) {
            if (errno == ENOENT)
                answerHead(stream, 404, {}, false);
            else
                fail(stream, QStringLiteral("Could not remove stored file \"%1\": %2").arg(route.fileId, reason(errno)));
            return;
        }
        answerHead(stream, 200, {}, false);
        return;
    case RouteKind::Quarantine:
        if (::rename(encoded(path(FILES, route.fileId)).constData(),
                     encoded(path(QUARANTINE, route.fileId)).constData())
            != 0) {
            // The source is missing, for instance because the file was moved to quarantine before;
            // a repeated request gets 404.
            if (errno == ENOENT)
                answerHead(stream, 404, {}, false);
            else
                fail(stream, QStringLiteral("Could not move stored file \"%1\" into quarantine: %2")
                                 .arg(route.fileId, reason(errno)));
            return;
        }
        syncFolder(m_root + QLatin1Char('/') + QUARANTINE);
        answerHead(stream, 200, {}, false);
        return;
    }
}

void Nsh2Module::sendResponsePiece(const std::shared_ptr<Stream>& streamPointer)
{
    Stream& stream = *streamPointer;
    {
        std::lock_guard locker(m_mutex);
        // Returning here queues nothing: takePiece() resumes the download when the reader has
        // taken a piece. Test and mark happen under one lock, so a take cannot slip between them
        // and leave the download waiting.
        if (stream.untaken >= ResponseWindow) {
            // The reader's idle time runs from its last piece taken.
            stream.pieceDue = true;
            return;
        }
        // Counted before the reader can see it, so its take finds it.
        ++stream.untaken;
    }
    // An empty file gives a wanted size of 0; nothing is read, and a single empty piece goes out
    // as the last one.
    const qint64 wanted = std::min<qint64>(MaxPieceSize, stream.size - stream.sent);
    QByteArray piece(int(wanted), Qt::Uninitialized);
    const qint64 got = readFull(stream.fd, piece.data(), wanted);
    if (got < 0) {
        fail(stream, QStringLiteral("Could not read stored file \"%1\": %2").arg(stream.route.fileId, reason(errno)));
        return;
    }
    // The announced length can no longer be met, so the stream fails instead of ending short as if
    // complete.
    if (got < wanted) {
        fail(stream, QStringLiteral("Stored file \"%1\" shrank while it was read").arg(stream.route.fileId));
        return;
    }
    stream.sent += got;
    const bool last = stream.sent >= stream.size;
    // The code tells the reader whether to go on: MorePieces until the announced size is reached,
    // Ok with the last piece.
    QVariantMap answer{{key::rc(), int(last ? rc::Ok : rc::MorePieces)},
                       {key::mid(), mid::ResponsePiece},
                       {key::output(), QVariantMap{{key::chunk(), std::move(piece)}}}};
    // The last piece goes out through endStream(), so the stream is already closed to further
    // messages when the reader sees it and needs no take.
    if (last) {
        endStream(stream, &answer);
        return;
    }
    stream.callback(&answer, stream.context);
    // Back of the queue, so one long download does not hold the worker's
    // other streams up.
    std::lock_guard locker(m_mutex);
    queueLocked({streamPointer, StreamTask::SendResponsePiece, {}});
}

void Nsh2Module::expire(Stream& stream)
{
    {
        std::lock_guard locker(m_mutex);
        stream.expiryQueued = false;
        // Checked again because a message may have arrived between the watcher's decision and this
        // task. The mark was cleared above, so the watcher can queue a new expiry if the stream
        // falls silent later.
        if ((stream.bodyEnded && !stream.pieceDue) || Clock::now() - stream.lastHeard <= m_idleTime)
            return;
    }
    fail(stream, QStringLiteral("Stream %1 was ended after %2 s without a message")
                     .arg(stream.id)
                     .arg(double(m_idleTime.count()) / 1000.0));
}

void Nsh2Module::answerHead(Stream& stream, int status, const QVariantMap& headers, bool bodyFollows)
{
    // A refused upload leaves nothing behind by the time its answer is seen.
    if (!bodyFollows)
        discardUpload(stream);
    // The status and headers form an answer of their own. When a body follows, the stream stays
    // open and its file is left for sendResponsePiece().
    QVariantMap answer{{key::rc(), int(rc::Ok)},
                       {key::mid(), mid::ResponseHead},
                       {key::output(), QVariantMap{{key::httpCode(), status}, {key::headers(), headers}}}};
    stream.callback(&answer, stream.context);
    // An answer without a body still ends with its last (empty) piece, so
    // that a reader of any answer's body sees where it ends.
    if (!bodyFollows) {
        const QVariantMap end{{key::rc(), int(rc::Ok)},
                              {key::mid(), mid::ResponsePiece},
                              {key::output(), QVariantMap{{key::chunk(), QByteArray()}}}};
        endStream(stream, &end);
    }
}

// Ends the stream with an error as its last answer, at whatever stage it is. Callers must return
// right after, as the file is closed and the stream is no longer listed.
void Nsh2Module::fail(Stream& stream, const QString& error)
{
    const QVariantMap answer = failure(rc::Failed, error);
    endStream(stream, &answer);
}

// Also closes the file of a download, whose empty upload path keeps the stored file from being
// unlinked. Both fields are reset, so calling it twice does no harm.
void Nsh2Module::discardUpload(Stream& stream)
{
    if (stream.fd >= 0) {
        ::close(stream.fd);
        stream.fd = -1;
    }
    if (!stream.uploadPath.isEmpty()) {
        ::unlink(encoded(stream.uploadPath).constData());
        stream.uploadPath.clear();
    }
}

void Nsh2Module::endStream(Stream& stream, const QVariantMap* lastAnswer)
{
    // Lets only the first end count, so there is one last answer and one announcement.
    if (stream.ended)
        return;
    stream.ended = true;
    discardUpload(stream);
    std::vector<std::pair<yvo_callback, void*>> bookings;
    {
        std::lock_guard locker(m_mutex);
        // Removed before the last answer is delivered: a message the callback sends for this
        // stream in reply is answered as unknown. The bookings are copied so that they can be
        // called without the mutex.
        m_streams.erase(stream.id);
        bookings = m_endOfStreamBookings;
    }
    if (lastAnswer) {
        // Callbacks take a map they may change, so each gets its own copy.
        QVariantMap delivered = *lastAnswer;
        stream.callback(&delivered, stream.context);
    }
    const QVariantMap event{{key::streamId(), stream.id}, {key::connectionIndex(), quint64(stream.connection)}};
    for (const auto& booking : bookings) {
        QVariantMap delivered = event;
        booking.first(&delivered, stream.context);
    }
}

void Nsh2Module::shutdown()
{
    {
        std::lock_guard locker(m_mutex);
        // A later call, such as the destructor's after an explicit shutdown, finds nothing left to
        // do.
        if (m_stopping)
            return;
        m_stopping = true;
        for (const std::unique_ptr<Worker>& worker : m_workers)
            worker->wake.notify_all();
        m_watchWake.notify_all();
    }
    // The mutex is released before joining, because the threads need it to see m_stopping. A
    // worker finishes its current task first. A callback must not call this, as its worker would
    // have to join itself.
    for (const std::unique_ptr<Worker>& worker : m_workers)
        worker->thread.join();
    m_watcher.join();
    std::map<int, std::shared_ptr<Stream>> open;
    {
        std::lock_guard locker(m_mutex);
        // A copy, because ending a stream erases it from m_streams during the loop.
        open = m_streams;
        for (const std::unique_ptr<Worker>& worker : m_workers)
            worker->tasks.clear();
    }
    // The workers are gone, so their streams can be touched from this thread. Each open stream
    // gets a last answer and its unfinished upload is removed; the end-of-stream bookings are
    // cleared only afterwards, so they hear of these ends too.
    for (const auto& [id, stream] : open)
        fail(*stream, QStringLiteral("Stream %1 was ended by the teardown of the nsh2 module").arg(id));
    std::lock_guard locker(m_mutex);
    m_endOfStreamBookings.clear();
}

} // namespace tesk::nsh2
