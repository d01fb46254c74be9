#include "archiveengine.h"

#include "archivesupport.h"
#include "filetypeengine.h"
#include "resourcestore.h"
#include "ziplayout.h"

#include "common/extension/ekmwire.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <archive.h>
#include <archive_entry.h>

#include <condition_variable>
#include <deque>

#include <unistd.h>

namespace tesk::ekm {

namespace {

constexpr size_t dataBlockSize = 256 * 1024;

// A "next" that extracted a small entry goes on with the small entries after
// it, as far as these bounds, and their answers wait in the session for the
// "next" calls that follow, which then need no hand-off to a worker.
constexpr la_int64_t smallEntryBytes = 64 * 1024;
constexpr int runEntries = 64;
constexpr quint64 runBytes = 1024 * 1024;
constexpr qint64 runMs = 20;
// While a caller takes the entries extracted ahead, the next run starts in
// the background once this few are left, so that extraction goes on beside
// what the caller does with them.
constexpr size_t refillBelow = runEntries / 2;

// The first of a queue, taken out of it; the caller holds the queue's lock.
template <typename T>
std::optional<T> takeFirst(std::deque<T>& queue)
{
    if (queue.empty())
        return std::nullopt;
    std::optional<T> first(std::move(queue.front()));
    queue.pop_front();
    return first;
}

// Whether the small entries after the answer's may be extracted ahead: only
// after a small entry that was extracted whole.
bool runMayFollow(const QVariantMap& answer)
{
    const int result = answer.value(key::result()).toInt();
    return (result == extract::Ok || result == extract::FastSymlink)
        && answer.value(key::fileSize()).toULongLong() <= quint64(smallEntryBytes);
}

// Of the formats this libarchive reads, only zip's encryption can be undone,
// and only a zip has local headers to fall back on.
bool isZip(struct archive* a)
{
    return (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP;
}

// The result for a reader that failed after entriesRead entries.
int failureResult(const ArchiveReader& reader, quint64 entriesRead)
{
    if (reader.timedOut())
        return extract::Timeout;
    if (reader.passExceeded())
        return extract::ExceedMaxSize;
    struct archive* a = reader.get();
    if (entriesRead == 0 && archive_format(a) == 0)
        return extract::NotArchive;
    if (!isZip(a) && archive_read_has_encrypted_entries(a) > 0)
        return extract::UnsupportedArchive;
    return extract::CorruptedArchive;
}

QString entryText(const char* utf8, const char* local)
{
    if (utf8)
        return QString::fromUtf8(utf8);
    return local ? QString::fromLocal8Bit(local) : QString();
}

QString linkInfo(bool hardLink, const QString& target)
{
    QJsonObject object;
    object.insert(hardLink ? key::hardlink() : key::symlink(), true);
    object.insert(key::target(), target);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Reads the headers up to the entry at the index, reading the data of those
// before it through, block by block; false when that failed.
bool advanceTo(ArchiveReader& reader, quint64 index, std::vector<char>& block, struct archive_entry*& entry)
{
    for (quint64 i = 0; i <= index; ++i) {
        if (archive_read_next_header(reader.get(), &entry) < ARCHIVE_WARN)
            return false;
        if (i < index && !reader.skipData(block))
            return false;
    }
    return true;
}

enum class Trial { Fits, Wrong, Failed };

// Whether the passphrase reads the whole data of the entry at the index;
// Failed when the reader's limits stopped it (the reader tells which).
Trial tryPassword(ArchiveReader& reader, bool raw, bool seekable, const QByteArray& passphrase, quint64 index,
                  std::vector<char>& block)
{
    const auto failed = [&] { return reader.timedOut() || reader.passExceeded() ? Trial::Failed : Trial::Wrong; };
    struct archive_entry* entry = nullptr;
    if (!reader.open(raw, passphrase, seekable) || !advanceTo(reader, index, block, entry))
        return failed();
    return reader.skipData(block) ? Trial::Fits : failed();
}

} // namespace

struct ArchiveEngine::Session
{
    QString name;
    quint64 maxSize = 0;
    // Guarded by the engine's m_mutex: when it was last used and how many of
    // its requests are pending.
    SteadyClock::time_point lastUsed = SteadyClock::now();
    int pending = 0;

    std::mutex mutex; // held by the one request at work; guards everything below
    WorkLimit limit;
    int fd = -1;
    bool raw = false;
    // A zip whose central directory could not be read is read by its local
    // headers, and ends as damaged however far they lead, with the reason
    // (and the result, when that is no damage but a limit).
    bool seekable = true;
    QString directoryDamage;
    int damageResult = extract::CorruptedArchive;
    // Where the file begins for the current reader, and the headers read
    // before it.
    la_int64_t readerStart = 0;
    quint64 readerBase = 0;
    // A zip read by its directory is accounted for at its end: the local
    // headers no directory record points at are read then, one reader each.
    bool accounted = false;
    bool unnamedPhase = false;
    std::deque<qint64> unnamed;
    // The candidates of "open"; the one that fits once an entry needed one.
    QStringList passwords;
    QString password;
    std::unique_ptr<ArchiveReader> reader;
    quint64 written = 0;
    // Headers read, and entries handed out whole.
    quint64 entries = 0;
    quint64 whole = 0;
    // The current entry's data is not read to its end yet, and the bytes
    // it declares.
    bool entryOpen = false;
    quint64 declared = 0;
    bool finished = false;
    std::vector<char> block;
    // A header read ahead of its "next", with what reading it returned.
    bool headerAhead = false;
    int aheadRead = ARCHIVE_OK;
    struct archive_entry* aheadEntry = nullptr;
    ResourceStore* store = nullptr;
    // Set by "stop": a run under way ends at its next entry.
    std::atomic<bool> halted{false};

    std::mutex readyMutex; // guards what follows, taken without mutex
    std::condition_variable readyChanged;
    // Answers of entries extracted ahead, in order; their resources are the
    // session's until handed out.
    std::deque<QVariantMap> ready;
    // The last run stopped at its bounds, with more small entries maybe after.
    bool runOpen = false;
    // A run is under way in the background.
    bool refilling = false;
    // Empty resources made beside a run in the background, for its entries
    // to be written into; whether work that makes them is booked, and
    // whether it is making them now.
    std::deque<QString> spares;
    bool sparesBooked = false;
    bool sparing = false;

    // Frees the resources of the entries extracted ahead that no "next" took.
    void discardReady()
    {
        std::deque<QVariantMap> gone;
        std::deque<QString> unused;
        {
            std::lock_guard lock(readyMutex);
            gone.swap(ready);
            unused.swap(spares);
            runOpen = false;
        }
        for (const QVariantMap& answer : gone)
            unused.push_back(answer.value(key::resourceId()).toString());
        for (const QString& resourceId : unused) {
            if (store && !resourceId.isEmpty())
                store->discard(resourceId);
        }
    }

    // An empty resource made ahead, or an empty text.
    QString takeSpare()
    {
        std::lock_guard lock(readyMutex);
        return takeFirst(spares).value_or(QString());
    }

    // Makes empty resources for a run's entries until there are enough or
    // the session halts, beside the run, which then creates none itself.
    void makeSpares(const std::atomic<bool>& stop)
    {
        {
            // Checked where "stop" waits for it, so that none is made after.
            std::lock_guard lock(readyMutex);
            if (halted)
                return;
            sparing = true;
        }
        while (!stop && !halted) {
            {
                std::lock_guard lock(readyMutex);
                if (spares.size() >= size_t(runEntries) || !refilling)
                    break;
            }
            QString resourceId;
            try {
                resourceId = store->create();
            } catch (const StoreError&) {
                break; // the run creates its own, and meets the failure there
            }
            std::lock_guard lock(readyMutex);
            spares.push_back(std::move(resourceId));
        }
        {
            std::lock_guard lock(readyMutex);
            sparing = false;
        }
        readyChanged.notify_all();
    }

    void endSpares()
    {
        std::lock_guard lock(readyMutex);
        sparesBooked = false;
    }

    // Takes the first answer extracted ahead, if any.
    std::optional<QVariantMap> takeReady()
    {
        std::lock_guard lock(readyMutex);
        return takeFirst(ready);
    }

    void endRefill()
    {
        {
            std::lock_guard lock(readyMutex);
            refilling = false;
        }
        readyChanged.notify_all();
    }

    void pushReady(QVariantMap answer)
    {
        {
            std::lock_guard lock(readyMutex);
            ready.push_back(std::move(answer));
        }
        readyChanged.notify_all();
    }

    ~Session()
    {
        discardReady();
        reader.reset();
        if (fd >= 0)
            ::close(fd);
    }
};

// Marks one request of a session as pending while its work exists, whether
// the work runs or is dropped unrun.
class ArchiveEngine::Use
{
public:
    Use(ArchiveEngine& engine, std::shared_ptr<Session> session)
        : m_engine(engine)
        , m_session(std::move(session))
    {
        ++m_session->pending;
    }
    ~Use()
    {
        std::lock_guard lock(m_engine.m_mutex);
        --m_session->pending;
        m_session->lastUsed = SteadyClock::now();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

private:
    ArchiveEngine& m_engine;
    const std::shared_ptr<Session> m_session;
};

ArchiveEngine::ArchiveEngine(ResourceStore& store, const ArchiveLimits& limits)
    : m_store(store)
    , m_limits(limits)
{
}

void ArchiveEngine::expireIdle()
{
    const auto now = SteadyClock::now();
    const auto idle = std::chrono::milliseconds(qMin(m_limits.sessionIdleMs, longestTimeoutMs));
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        const Session& session = *it.value();
        if (session.pending == 0 && now - session.lastUsed >= idle)
            it = m_sessions.erase(it);
        else
            ++it;
    }
}

ArchiveEngine::~ArchiveEngine() = default;

QString ArchiveEngine::engineId()
{
    return QStringLiteral("archive_1_linux");
}

QVariantMap ArchiveEngine::statusMap()
{
    QJsonObject features;
    features.insert(status::extractionSupport(), QJsonArray::fromStringList(readableArchiveTypes()));
    return {
        {status::engineType(), 0},
        {status::engineName(), QStringLiteral("Archive extractor")},
        {status::engineVersion(), archiveLibraryVersion()},
        {status::databaseVersion(), archiveLibraryVersion()},
        {status::definitionTime(), quint64(0)},
        {status::engineFeatures(), QString::fromUtf8(QJsonDocument(features).toJson(QJsonDocument::Compact))},
        {status::engineInterfaceVersion(), engineInterfaceVersion},
        {status::active(), true},
    };
}

QString ArchiveEngine::book(const QVariantMap& input, quint64 timeoutMs, BookingPool::Work& work,
                           std::optional<QVariantMap>& answer, BookingPool::Work& ahead, BookingPool::Work& spares)
{
    const QString type = input.value(key::type()).toString();
    const QString name = input.value(key::name()).toString();
    const auto deadline = deadlineAfter(timeoutMs);
    if (name.isEmpty())
        return QStringLiteral("Cannot take archive request \"%1\": its \"name\" is empty").arg(shownId(type));

    if (type == archive::open()) {
        std::shared_ptr<Descriptor> file;
        try {
            file = std::make_shared<Descriptor>(m_store.open(input.value(key::fileId()).toString()).release());
        } catch (const StoreError& e) {
            return e.text;
        }
        auto session = std::make_shared<Session>();
        session->store = &m_store;
        session->name = name;
        session->maxSize = input.value(key::maxSize()).toULongLong();
        std::shared_ptr<Use> use;
        {
            std::lock_guard lock(m_mutex);
            expireIdle();
            if (m_sessions.contains(name))
                return QStringLiteral("Cannot open archive \"%1\": it is open already").arg(shownId(name));
            if (quint64(m_sessions.size()) >= m_limits.maxSessions)
                return QStringLiteral("Cannot open archive \"%1\": %2 archives are open already")
                    .arg(shownId(name))
                    .arg(m_sessions.size());
            m_sessions.insert(name, session);
            use = std::make_shared<Use>(*this, session);
        }
        const QStringList passwords = input.value(key::passwords()).toStringList();
        work = [this, session, file, passwords, deadline, use](const std::atomic<bool>& stop) {
            std::lock_guard lock(session->mutex);
            session->limit = {deadline, &stop};
            session->fd = file->release();
            QVariantMap answer = open(session, passwords);
            if (answer.value(key::result()).toInt() != extract::Ok)
                forget(session);
            return answer;
        };
        return QString();
    }

    std::shared_ptr<Session> session;
    std::shared_ptr<Use> use;
    {
        std::lock_guard lock(m_mutex);
        expireIdle();
        const auto found = m_sessions.constFind(name);
        if (found == m_sessions.cend())
            return QStringLiteral("Cannot find open archive \"%1\"").arg(shownId(name));
        session = found.value();
        // An entry extracted ahead answers at once, unless an earlier request
        // of the session waits or works: answers keep the order of requests.
        if (type == archive::next() && session->pending == 0) {
            std::lock_guard readyLock(session->readyMutex);
            answer = takeFirst(session->ready);
            if (answer) {
                session->lastUsed = SteadyClock::now();
                if (session->ready.size() < refillBelow && session->runOpen && !session->refilling) {
                    session->refilling = true;
                    session->runOpen = false;
                    if (!session->sparesBooked) {
                        session->sparesBooked = true;
                        const auto spared
                            = std::shared_ptr<void>(nullptr, [session](void*) { session->endSpares(); });
                        spares = [session, spared](const std::atomic<bool>& stop) {
                            session->makeSpares(stop);
                            session->endSpares();
                            return QVariantMap();
                        };
                    }
                    // Ends the run also when its work is dropped unrun.
                    const auto done = std::shared_ptr<void>(nullptr, [session](void*) { session->endRefill(); });
                    ahead = [this, session, deadline, done](const std::atomic<bool>& stop) {
                        {
                            std::lock_guard lock(session->mutex);
                            session->limit = {deadline, &stop};
                            runAhead(*session);
                        }
                        session->endRefill();
                        return QVariantMap();
                    };
                }
                return QString();
            }
        }
        if (type == archive::stop()) {
            m_sessions.remove(name);
            session->halted = true;
        } else {
            use = std::make_shared<Use>(*this, session);
        }
    }
    if (type == archive::next()) {
        work = [this, session, deadline, use](const std::atomic<bool>& stop) mutable {
            // A run in the background answers as soon as its first entry is
            // out, without waiting for the rest of the run.
            {
                std::unique_lock readyLock(session->readyMutex);
                session->readyChanged.wait(readyLock,
                                           [&] { return !session->ready.empty() || !session->refilling; });
                if (std::optional<QVariantMap> answer = takeFirst(session->ready)) {
                    readyLock.unlock();
                    use.reset();
                    return std::move(*answer);
                }
            }
            std::lock_guard lock(session->mutex);
            session->limit = {deadline, &stop};
            std::optional<QVariantMap> answer = session->takeReady();
            if (!answer) {
                answer = next(*session);
                extractAhead(*session, *answer);
            }
            // No longer pending once answered, so that the caller's next
            // "next" can take an entry extracted ahead at once.
            use.reset();
            return std::move(*answer);
        };
    } else if (type == archive::password()) {
        work = [session, use](const std::atomic<bool>&) {
            QElapsedTimer clock;
            clock.start();
            std::lock_guard lock(session->mutex);
            return taskAnswer(extract::Ok, QString(), clock, {{key::password(), session->password}});
        };
    } else if (type == archive::stop()) {
        work = [session](const std::atomic<bool>&) {
            QElapsedTimer clock;
            clock.start();
            std::lock_guard lock(session->mutex);
            session->reader.reset();
            session->headerAhead = false;
            // Spares still being made would outlast the stop's answer.
            {
                std::unique_lock readyLock(session->readyMutex);
                session->readyChanged.wait(readyLock, [&] { return !session->sparing; });
            }
            session->discardReady();
            return taskAnswer(extract::Ok, QString(), clock);
        };
    } else {
        return QStringLiteral("Cannot take archive request \"%1\": unknown type").arg(shownId(type));
    }
    return QString();
}

void ArchiveEngine::forget(const std::shared_ptr<Session>& session)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_sessions.find(session->name);
    if (found != m_sessions.end() && found.value() == session)
        m_sessions.erase(found);
}

std::unique_ptr<ArchiveReader> ArchiveEngine::newReader(Session& session) const
{
    return std::make_unique<ArchiveReader>(session.fd, &session.limit, m_limits.maxPassBytes, session.readerStart);
}

QVariantMap ArchiveEngine::open(const std::shared_ptr<Session>& session, const QStringList& passwords)
{
    QElapsedTimer clock;
    clock.start();
    session->passwords = passwords;
    session->block.resize(dataBlockSize);

    // Only the first header is read here: the entries come one by one, from
    // "next", and damage further on shows at the entry where it lies.
    auto reader = newReader(*session);
    bool opened = reader->open(false, {});
    if (!opened && !reader->timedOut() && !reader->passExceeded() && archive_format(reader->get()) == 0
        && reader->compressed()) {
        // A compressed stream of something that is no archive: one entry.
        reader = newReader(*session);
        session->raw = true;
        opened = reader->open(true, {});
    }
    if (!opened)
        return taskAnswer(failureResult(*reader, 0), reader->errorText(), clock);
    struct archive_entry* entry = nullptr;
    int read = archive_read_next_header(reader->get(), &entry);
    if (read < ARCHIVE_WARN && reader->seeking() && isZip(reader->get()) && !reader->timedOut()
        && !reader->passExceeded()) {
        // Its central directory is damaged: the local headers may still
        // lead to whole entries.
        auto streaming = newReader(*session);
        struct archive_entry* first = nullptr;
        if (streaming->open(false, {}, false)) {
            const int again = archive_read_next_header(streaming->get(), &first);
            if (again >= ARCHIVE_WARN) {
                session->directoryDamage = reader->errorText();
                reader = std::move(streaming);
                session->seekable = false;
                entry = first;
                read = again;
            }
        }
    }
    if (read < ARCHIVE_WARN)
        return taskAnswer(failureResult(*reader, 0), reader->errorText(), clock);
    session->reader = std::move(reader);
    // A directory that names nothing may still have entries in front of it.
    if (read == ARCHIVE_EOF && accountFor(*session))
        read = nextUnnamed(*session, entry);
    if ((read == ARCHIVE_OK || read == ARCHIVE_WARN) && archive_entry_is_encrypted(entry)) {
        QString error;
        const int unlocked = unlock(*session, 0, entry, error);
        if (unlocked != extract::Ok) {
            session->reader.reset();
            return taskAnswer(unlocked, error, clock);
        }
    }
    session->headerAhead = true;
    session->aheadEntry = entry;
    session->aheadRead = read;
    return taskAnswer(extract::Ok, QString(), clock);
}

int ArchiveEngine::unlock(Session& session, quint64 index, struct archive_entry*& entry, QString& error)
{
    struct archive* a = session.reader->get();
    if (!isZip(a)) {
        error = QStringLiteral("Cannot decrypt entries of format \"%1\"")
                    .arg(QString::fromLatin1(archive_format_name(a)));
        return extract::UnsupportedArchive;
    }
    for (const QString& candidate : std::as_const(session.passwords)) {
        if (candidate.isEmpty())
            continue;
        const QByteArray passphrase = candidate.toUtf8();
        const auto trial = newReader(session);
        const Trial tried = tryPassword(*trial, session.raw, session.seekable, passphrase, index, session.block);
        if (tried == Trial::Failed) {
            error = trial->errorText();
            return failureResult(*trial, index);
        }
        if (tried == Trial::Wrong)
            continue;
        // The entries before it once more, now with the password.
        auto positioned = newReader(session);
        if (!positioned->open(session.raw, passphrase, session.seekable)
            || !advanceTo(*positioned, index, session.block, entry)) {
            error = positioned->errorText();
            return failureResult(*positioned, index);
        }
        session.reader = std::move(positioned);
        session.password = candidate;
        return extract::Ok;
    }
    error = QStringLiteral("No password fits the encrypted entries");
    return extract::Password;
}

bool ArchiveEngine::readHeader(Session& session, struct archive_entry*& entry, int& read)
{
    ArchiveReader& reader = *session.reader;
    // What an earlier entry left unread is read here, block by block, as
    // the next header would otherwise skip it in one call.
    if (session.entryOpen && !reader.skipData(session.block)) {
        session.finished = true;
        return false;
    }
    session.entryOpen = false;
    read = nextHeader(session, entry);
    return true;
}

int ArchiveEngine::nextHeader(Session& session, struct archive_entry*& entry)
{
    if (!session.unnamedPhase) {
        const int read = archive_read_next_header(session.reader->get(), &entry);
        if (read != ARCHIVE_EOF || !accountFor(session))
            return read;
    }
    return nextUnnamed(session, entry);
}

bool ArchiveEngine::accountFor(Session& session)
{
    ArchiveReader& reader = *session.reader;
    if (session.accounted || session.raw || !session.seekable || !isZip(reader.get()))
        return false;
    session.accounted = true;
    if (reader.compressed()) {
        // Read by its local headers, which end at the first directory record.
        if (zipFollowsDirectory(reader))
            session.directoryDamage = QStringLiteral("Cannot read the zip joined behind the one read in the "
                                                     "compressed file");
        else if (reader.timedOut() || reader.passExceeded())
            session.directoryDamage = reader.errorText();
        if (reader.timedOut())
            session.damageResult = extract::Timeout;
        else if (reader.passExceeded())
            session.damageResult = extract::ExceedMaxSize;
        return false;
    }
    const ZipAccount account = accountZip(session.fd, session.limit);
    if (account.timedOut) {
        session.damageResult = extract::Timeout;
        session.directoryDamage = QStringLiteral("timed out");
        return false;
    }
    if (!account.error.isEmpty()) {
        session.directoryDamage = account.error;
        return false;
    }
    if (!account.directory) {
        // libarchive found no end record it takes and read the local
        // headers up to the first directory record: those after it are
        // read by nobody here.
        if (quint64(account.unnamed.size()) > session.entries)
            session.directoryDamage =
                QStringLiteral("Cannot read the zip's central directory, and %1 local headers are more than the %2 "
                               "entries read by them")
                    .arg(account.unnamed.size())
                    .arg(session.entries);
        return false;
    }
    session.unnamed.assign(account.unnamed.begin(), account.unnamed.end());
    session.unnamedPhase = !session.unnamed.empty();
    return session.unnamedPhase;
}

int ArchiveEngine::nextUnnamed(Session& session, struct archive_entry*& entry)
{
    if (session.unnamed.empty())
        return ARCHIVE_EOF;
    const qint64 offset = session.unnamed.front();
    session.unnamed.pop_front();
    session.readerStart = offset;
    session.readerBase = session.entries;
    session.seekable = false;
    auto reader = newReader(session);
    int read = ARCHIVE_FATAL;
    if (reader->open(false, session.password.toUtf8(), false))
        read = archive_read_next_header(reader->get(), &entry);
    session.reader = std::move(reader);
    if (read == ARCHIVE_OK || read == ARCHIVE_WARN || session.reader->timedOut() || session.reader->passExceeded())
        return read;
    // A reader of local headers would take it for one, and fail there too.
    session.directoryDamage = QStringLiteral("Could not read the entry at offset %1 that the zip's central directory "
                                             "does not name: %2")
                                  .arg(offset)
                                  .arg(session.reader->errorText());
    session.unnamed.clear();
    return ARCHIVE_EOF;
}

int ArchiveEngine::partly(const Session& session, int result)
{
    return result == extract::CorruptedArchive && session.whole > 0 ? extract::PartiallyExtracted : result;
}

QVariantMap ArchiveEngine::failed(Session& session, const QElapsedTimer& clock)
{
    session.finished = true;
    const ArchiveReader& reader = *session.reader;
    return taskAnswer(partly(session, failureResult(reader, session.entries)), reader.errorText(), clock);
}

void ArchiveEngine::extractAhead(Session& session, const QVariantMap& answer)
{
    if (runMayFollow(answer)) {
        runAhead(session);
        return;
    }
    std::lock_guard lock(session.readyMutex);
    session.runOpen = false;
}

void ArchiveEngine::runAhead(Session& session)
{
    QElapsedTimer clock;
    clock.start();
    quint64 bytes = 0;
    const auto isSmall = [](struct archive_entry* entry) {
        return archive_entry_size_is_set(entry) && archive_entry_size(entry) <= smallEntryBytes;
    };
    // Only while the request that does it has not been stopped.
    bool open = false;
    for (int n = 0;; ++n) {
        if (!session.reader || session.finished || session.limit.expired() || session.halted)
            break;
        // Past a folder or a link that carries much data of its own, the
        // next header is read by its own "next": the answer before it does
        // not wait for the reading through.
        if (session.entryOpen && session.declared > quint64(smallEntryBytes))
            break;
        if (n >= runEntries || bytes >= runBytes || clock.elapsed() >= runMs) {
            open = true;
            break;
        }
        struct archive_entry* entry = nullptr;
        int read = ARCHIVE_OK;
        if (!readHeader(session, entry, read)) {
            session.pushReady(failed(session, clock));
            break;
        }
        session.headerAhead = true;
        session.aheadEntry = entry;
        session.aheadRead = read;
        // A larger entry is extracted by its own "next", from this header;
        // the end or a failure is answered now, as its "next" would.
        if ((read == ARCHIVE_OK || read == ARCHIVE_WARN) && !isSmall(entry))
            break;
        QVariantMap last = next(session);
        bytes += last.value(key::fileSize()).toULongLong();
        const bool more = runMayFollow(last);
        session.pushReady(std::move(last));
        if (!more)
            break;
    }
    std::lock_guard lock(session.readyMutex);
    session.runOpen = open;
}

QVariantMap ArchiveEngine::next(Session& session)
{
    QElapsedTimer clock;
    clock.start();
    if (!session.reader)
        return taskAnswer(extract::Error, QStringLiteral("Archive \"%1\" is not open").arg(shownId(session.name)),
                          clock);
    if (session.finished)
        return taskAnswer(extract::NoMoreFile, QString(), clock);
    struct archive_entry* entry = nullptr;
    int read = ARCHIVE_OK;
    if (session.headerAhead) {
        session.headerAhead = false;
        entry = session.aheadEntry;
        read = session.aheadRead;
    } else if (!readHeader(session, entry, read)) {
        return failed(session, clock);
    }
    if (read == ARCHIVE_EOF) {
        session.finished = true;
        if (!session.directoryDamage.isEmpty())
            return taskAnswer(partly(session, session.damageResult), session.directoryDamage, clock);
        return taskAnswer(extract::NoMoreFile, QString(), clock);
    }
    if (read < ARCHIVE_WARN)
        return failed(session, clock);
    if (archive_entry_is_encrypted(entry) && session.password.isEmpty()) {
        // The first encrypted entry after plain ones.
        QString error;
        const int unlocked = unlock(session, session.entries - session.readerBase, entry, error);
        if (unlocked != extract::Ok) {
            session.finished = true;
            return taskAnswer(partly(session, unlocked), error, clock);
        }
    }
    ArchiveReader& reader = *session.reader;
    if (++session.entries > maxEntries) {
        session.finished = true;
        return taskAnswer(extract::ExceedMaxNumber,
                          QStringLiteral("The archive holds more than %1 entries").arg(maxEntries), clock);
    }

    const QString name = entryText(archive_entry_pathname_utf8(entry), archive_entry_pathname(entry));
    QVariantMap reported{{key::fileName(), name},
                         {key::fileSize(), quint64(0)},
                         {key::isDir(), false},
                         {key::resourceId(), QString()},
                         {key::extraInfo(), QString()}};
    session.entryOpen = true;
    session.declared = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
                         ? quint64(archive_entry_size(entry))
                         : 0;
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
        reported.insert(key::isDir(), true);
        ++session.whole;
        return taskAnswer(extract::Ok, QString(), clock, reported);
    }

    // The entry's bytes come block by block; a link's are its target text,
    // held here until written.
    const char* hardTarget = archive_entry_hardlink_utf8(entry);
    const char* hardLocal = archive_entry_hardlink(entry);
    const bool hardLink = hardTarget || hardLocal;
    const bool link = type == AE_IFLNK || hardLink;
    const QString target = !link    ? QString()
                         : hardLink ? entryText(hardTarget, hardLocal)
                                    : entryText(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry));
    const QByteArray targetBytes = target.toUtf8();
    bool targetWritten = false;
    const auto nextBlock = [&](const char*& data) -> la_ssize_t {
        if (link) {
            data = targetBytes.constData();
            const la_ssize_t n = targetWritten ? 0 : targetBytes.size();
            targetWritten = true;
            return n;
        }
        data = session.block.data();
        const la_ssize_t n = reader.readData(session.block);
        if (n == 0)
            session.entryOpen = false;
        return n;
    };

    const auto pastMaxSize = [&] {
        return QStringLiteral("The extracted bytes of archive \"%1\" exceed \"max_size\" %2")
            .arg(shownId(session.name))
            .arg(session.maxSize);
    };
    // An entry that declares more than is left of "max_size" is refused
    // before a byte of it is unpacked.
    if (!link && session.written + session.declared > session.maxSize)
        return taskAnswer(extract::ExceedMaxSize, pastMaxSize(), clock, reported);

    int result = link ? extract::FastSymlink : extract::Ok;
    QString error;
    quint64 size = 0;
    QString resourceId;
    try {
        resourceId = session.takeSpare();
        if (resourceId.isEmpty())
            resourceId = m_store.create();
        for (;;) {
            const char* data = nullptr;
            const la_ssize_t n = nextBlock(data);
            if (n == 0)
                break;
            if (n < 0) {
                result = reader.timedOut()                       ? extract::Timeout
                       : reader.passExceeded()                  ? extract::ExceedMaxSize
                       : archive_entry_is_data_encrypted(entry) ? extract::Password
                                                                : partly(session, extract::CorruptedArchive);
                error = reader.errorText();
                break;
            }
            if (session.written + quint64(n) > session.maxSize) {
                result = extract::ExceedMaxSize;
                error = pastMaxSize();
                break;
            }
            m_store.append(resourceId, QByteArray::fromRawData(data, n));
            session.written += quint64(n);
            size += quint64(n);
            if (session.limit.expired()) {
                result = extract::Timeout;
                error = QStringLiteral("timed out");
                break;
            }
        }
        m_store.close(resourceId);
    } catch (const StoreError& e) {
        result = extract::Error;
        error = e.text;
    }
    if (result != extract::Ok && result != extract::FastSymlink) {
        if (!resourceId.isEmpty())
            m_store.discard(resourceId);
        return taskAnswer(result, error, clock, reported);
    }
    ++session.whole;
    reported.insert(key::fileSize(), size);
    reported.insert(key::resourceId(), resourceId);
    if (link)
        reported.insert(key::extraInfo(), linkInfo(hardLink, target));
    return taskAnswer(result, QString(), clock, reported);
}

} // namespace tesk::ekm
